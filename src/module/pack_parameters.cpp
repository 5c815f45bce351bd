// pack_parameters(recipe): builds one packet from a recipe.
//
// Two walks over the items. The sizing walk reads only `bits` and
// `offset_bits` to fix the packet's length, so a bad width anywhere is
// reported before anything else; the result bytes object is then allocated
// once, zero-filled, and the writing walk reads every key again, encodes each
// value and places its field straight into it. Integer and float fields never
// leave a 64-bit register on their way into the packet.
#include <Python.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/format.hpp"
#include "encoder/bcd.hpp"
#include "encoder/ieee754.hpp"
#include "encoder/other_float.hpp"
#include "encoder/packet_builder.hpp"
#include "encoder/signed_integer.hpp"
#include "module/recipe.hpp"
#include "module/recipe_items.hpp"
#include "module/text_functions.hpp"

namespace bitframe::py {

namespace {

// A field that ends past bit 2^64 - 1 describes a packet that cannot exist,
// reported like one that cannot be allocated.
constexpr const char* packet_too_large = "Packet too large to allocate";

PyObject* raise_too_large() {
    PyErr_SetString(PyExc_MemoryError, packet_too_large);
    return nullptr;
}

// Where a field starts and where the next one without an offset goes.
// False when the field would end beyond the last possible bit.
bool field_end(std::uint64_t start, std::uint32_t bits, std::uint64_t& end) {
    return !__builtin_add_overflow(start, std::uint64_t{bits}, &end);
}

template <class T>
bool take(Result<T>&& r, T& out) {
    if (!r) {
        raise_encoding_error(r.error());
        return false;
    }
    out = *r;
    return true;
}

bool width_error(const char* family, const char* supported, std::uint32_t bits) {
    raise_encoding_error(value_error(concat("Unsupported ", family, " bit width: ", bits, " (supported: ", supported, ")")));
    return false;
}

// A float family that refuses every width it has: check the width, convert
// the value as the width needs, then pass on the encoder's refusal.
bool refuse_float(PyObject* value, std::uint32_t bits, const char* family, const char* supported,
                  std::uint32_t single_width, Result<std::uint64_t> (*single)(float),
                  std::uint32_t double_width_a, Result<std::uint64_t> (*double_a)(double),
                  std::uint32_t double_width_b, Result<std::uint64_t> (*double_b)(double)) {
    std::uint64_t unused;
    if (bits == single_width) {
        float f;
        return to_f32(value, f) && take(single(f), unused);
    }
    if (bits == double_width_a || (double_b != nullptr && bits == double_width_b)) {
        double d;
        return to_f64(value, d) && take((bits == double_width_a ? double_a : double_b)(d), unused);
    }
    return width_error(family, supported, bits);
}

// The pattern of an integer or float field, before serialisation.
bool numeric_pattern(Encoding encoding, PyObject* value, std::uint32_t bits, std::uint64_t& out) {
    std::int64_t i;
    switch (encoding) {
        case Encoding::unsigned_binary: {
            std::uint64_t u;
            if (!to_u64(value, u)) return false;
            if (bits < 64 && (u >> bits) != 0) {
                raise_encoding_error(value_error(concat("Value ", u, " is too large for ", bits, " bits")));
                return false;
            }
            out = u;
            return true;
        }
        case Encoding::twos_complement: return to_i64(value, i) && take(encode_twos_complement(i, bits), out);
        case Encoding::ones_complement: return to_i64(value, i) && take(encode_ones_complement(i, bits), out);
        case Encoding::sign_magnitude: return to_i64(value, i) && take(encode_sign_magnitude(i, bits), out);
        case Encoding::bcd: return to_i64(value, i) && take(encode_unpacked_bcd(i, bits, false), out);
        case Encoding::bcd_signed: return to_i64(value, i) && take(encode_unpacked_bcd(i, bits, true), out);
        case Encoding::packed_bcd: return to_i64(value, i) && take(encode_packed_bcd(i, bits, false), out);
        case Encoding::packed_bcd_signed: return to_i64(value, i) && take(encode_packed_bcd(i, bits, true), out);
        case Encoding::ieee754: {
            if (bits != 16 && bits != 32 && bits != 64 && bits != 128)
                return width_error("IEEE 754", "16, 32, 64, 128", bits);
            if (bits == 16 || bits == 32) {
                float f;
                if (!to_f32(value, f)) return false;
                out = bits == 16 ? encode_ieee754_f16(f) : encode_ieee754_f32(f);
                return true;
            }
            double d;
            if (!to_f64(value, d)) return false;
            if (bits == 64) {
                out = encode_ieee754_f64(d);
                return true;
            }
            u128 unused;
            return take(encode_ieee754_f128(d), unused);  // refuses
        }
        case Encoding::ieee754_1985:
            return refuse_float(value, bits, "IEEE 754-1985", "32, 64, 80", 32, encode_ieee754_1985_f32, 64,
                                encode_ieee754_1985_f64, 80, encode_ieee754_1985_f80);
        case Encoding::mil_std_1750a:
            return refuse_float(value, bits, "MIL-STD-1750A", "32, 48", 32, encode_mil_std_1750a_f32, 48,
                                encode_mil_std_1750a_f48, 0, nullptr);
        case Encoding::ibm:
            return refuse_float(value, bits, "IBM float", "32, 64", 32, encode_ibm_f32, 64, encode_ibm_f64, 0, nullptr);
        case Encoding::dec:
            return refuse_float(value, bits, "DEC float", "32, 64", 32, encode_dec_f32, 64, encode_dec_f64, 0, nullptr);
        case Encoding::ti:
            return refuse_float(value, bits, "TI float", "32, 40", 32, encode_ti_f32, 40, encode_ti_f40, 0, nullptr);
        default: return false;  // not numeric: the caller never asks
    }
}

// What the writing walk needs of an item, however it was read.
struct Field {
    Encoding encoding;
    std::optional<ByteOrder> order;  // empty: invalid, reported after the value
    std::string_view order_text;
    std::uint32_t bits;
    bool reverse;
    std::uint64_t start;
    PyObject* value;
};

// Converts and encodes the value, checks the byte order, and places the field.
bool emit_field(const Field& f, MutableBytes packet) {
    if (const auto codec = text_codec(f.encoding)) {
        std::string_view text;
        if (!to_text(f.value, text)) return false;
        Result<std::string> bytes = encode_text(*codec, text);
        if (!bytes) return raise_encoding_error(bytes.error()), false;
        if (!f.order) return raise_invalid_byte_order(f.order_text), false;
        std::string& field = *bytes;
        if (*f.order == ByteOrder::little) std::reverse(field.begin(), field.end());
        place_field_bytes(packet, f.start, f.bits,
                          ByteView(reinterpret_cast<const unsigned char*>(field.data()), field.size()));
    } else if (f.encoding == Encoding::binary) {
        ByteSequence bytes;
        if (!to_byte_sequence(f.value, bytes)) return false;
        if (!f.order) return raise_invalid_byte_order(f.order_text), false;
        if (*f.order == ByteOrder::big && !f.reverse) {
            place_binary(packet, f.start, f.bits, bytes.view());
            return true;
        }
        std::string field;
        const std::uint64_t first = fit_binary(bytes.view(), f.bits, f.reverse, *f.order == ByteOrder::little, field);
        place_bits(packet, f.start, ByteView(reinterpret_cast<const unsigned char*>(field.data()), field.size()),
                   first, f.bits);
    } else {
        std::uint64_t pattern = 0;
        if (!numeric_pattern(f.encoding, f.value, f.bits, pattern)) return false;
        if (!take(serialise_pattern(pattern, f.bits, f.reverse), pattern)) return false;
        if (!f.order) return raise_invalid_byte_order(f.order_text), false;
        if (*f.order == ByteOrder::little && f.bits > 0) pattern = to_little_endian_layout(pattern, f.bits);
        place_pattern(packet, f.start, f.bits, pattern);
    }
    return true;
}

// What the sizing walk made of one item: where its field lies, which the
// writing walk must find again, and the item as the fast path read it
// (plain.item is nullptr when it could not), reused by the writing walk while
// no Python code has run in between.
struct SizedItem {
    PlainItem plain;
    std::uint64_t start;
    std::uint32_t bits;
};

class SizedItems {
public:
    explicit SizedItems(Py_ssize_t n) : n_(n) {
        if (n_ > inline_count) heap_ = new (std::nothrow) SizedItem[static_cast<std::size_t>(n_)];
    }
    ~SizedItems() { delete[] heap_; }
    SizedItems(const SizedItems&) = delete;
    SizedItems& operator=(const SizedItems&) = delete;
    bool ok() const noexcept { return n_ <= inline_count || heap_ != nullptr; }
    SizedItem& operator[](Py_ssize_t i) noexcept { return heap_ ? heap_[i] : inline_[i]; }

private:
    static constexpr Py_ssize_t inline_count = 32;
    Py_ssize_t n_;
    SizedItem inline_[inline_count];
    SizedItem* heap_ = nullptr;
};

// The packet was sized for the fields as the sizing walk read them. Python
// code run by a conversion (or another thread meanwhile) may have changed an
// item's width or position since; writing it now would cut the field or move
// it past the buffer, and the packet would match neither recipe.
bool same_as_sized(const SizedItem& sized, Py_ssize_t index, std::string_view name, std::uint64_t start,
                   std::uint32_t bits) {
    if (sized.start == start && sized.bits == bits) return true;
    const std::string text = concat("Recipe item ", index, " ('", name, "') changed during the call: it is ", bits,
                                    " bits at bit ", start, " but was ", sized.bits, " bits at bit ", sized.start,
                                    " when the packet was sized");
    PyRef message =
        PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
    return false;
}

enum class Outcome { done, failed, final };  // final: raise as it is, not as ValueError

// The writing walk for one item read by the fast path; `slow` when only the
// careful reader can tell what is wrong with it.
Outcome write_plain(PlainItem& p, const SizedItem& sized, Py_ssize_t index, CallState& state, MutableBytes packet,
                    std::uint64_t& running, bool& slow) {
    Encoding encoding;
    ByteOrder order;
    if (!match_plain(p, state, true, encoding, order)) {
        slow = true;
        return Outcome::failed;
    }
    const std::uint64_t start = p.has_offset ? p.offset : running;
    std::uint64_t end;
    if (!field_end(start, p.bits, end)) return raise_too_large(), Outcome::final;
    if (!same_as_sized(sized, index, p.name_text, start, p.bits)) return Outcome::failed;
    // Converting the value may run code that drops it, or the byte order
    // named in a message after it, from the item.
    PyRef hold_value = PyRef::borrow(p.value);
    PyRef hold_order = PyRef::borrow(p.byte_order);
    state.before_conversion(p.value);
    if (!emit_field({encoding, order, p.byte_order_text, p.bits, p.reverse, start, p.value}, packet))
        return Outcome::failed;
    running = end;
    return Outcome::done;
}

// The writing walk for one item, read key by key.
Outcome write_careful(PyObject* item, const SizedItem& sized, Py_ssize_t index, CallState& state,
                      MutableBytes packet, std::uint64_t& running) {
    const EpochAfter epoch_after(state);
    if (!check_dict(item)) return Outcome::failed;
    const ItemFields fields(item);
    ItemKeys k;
    PyRef value;
    if (!read_item_keys(fields, state, k) || !read_value(fields, state, k.name, value)) return Outcome::failed;

    const std::uint64_t start = k.offset ? *k.offset : running;
    std::uint64_t end;
    if (!field_end(start, k.bits, end)) return raise_too_large(), Outcome::final;
    if (!same_as_sized(sized, index, k.name, start, k.bits)) return Outcome::failed;

    std::optional<Encoding> encoding;
    if (!state.match_encoding(k.encoding_obj.get(), k.encoding, true, encoding)) return Outcome::failed;
    if (!encoding) return raise_unsupported_encoding(k.encoding), Outcome::failed;
    // The byte order is matched now but reported only after the value has
    // been encoded, so a bad value is reported before a bad byte order.
    std::optional<ByteOrder> order;
    if (!state.match_byte_order(k.byte_order_obj.get(), k.byte_order, order)) return Outcome::failed;
    if (!emit_field({*encoding, order, k.byte_order, k.bits, k.reverse, start, value.get()}, packet))
        return Outcome::failed;
    running = end;
    return Outcome::done;
}

}  // namespace

PyObject* pack_parameters(const RecipeItems& recipe) {
    const Py_ssize_t n = recipe.size();
    CallState state;
    SizedItems sized(n);
    if (!sized.ok()) return PyErr_NoMemory();

    // Sizing walk: only `bits` and `offset_bits` count.
    std::uint64_t extent = 0, running = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = recipe[i];
        if (!check_dict(item)) return reraise_as_value_error();
        SizedItem& s = sized[i];
        std::optional<std::uint64_t> offset;
        if (read_plain_item(item, true, state, s.plain)) {
            s.bits = s.plain.bits;
            if (s.plain.has_offset) offset = s.plain.offset;
        } else {
            s.plain.item = nullptr;
            const EpochAfter epoch_after(state);
            const ItemFields fields(item);
            if (!read_bits(fields, state, s.bits) || !read_offset_bits(fields, state, offset))
                return reraise_as_value_error();
        }
        s.start = offset ? *offset : running;
        if (!field_end(s.start, s.bits, running)) return raise_too_large();
        if (running > extent) extent = running;
    }

    const std::uint64_t size = extent / 8 + (extent % 8 != 0);
    if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - 64) return raise_too_large();
    PyRef result = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!result) {
        PyErr_Clear();
        return raise_too_large();
    }
    auto* data = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(result.get()));
    std::memset(data, 0, size);
    const MutableBytes packet(data, size);

    // Writing walk: every key read again, unless nothing can have changed.
    running = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = recipe[i];
        PlainItem& p = sized[i].plain;
        const bool fresh = p.item == item && p.epoch == state.epoch();
        bool slow = false;
        Outcome outcome = Outcome::failed;
        if (fresh || (PyDict_Check(item) && read_plain_item(item, true, state, p)))
            outcome = write_plain(p, sized[i], i, state, packet, running, slow);
        else
            slow = true;
        if (slow) outcome = write_careful(item, sized[i], i, state, packet, running);
        if (outcome == Outcome::final) return nullptr;
        if (outcome == Outcome::failed) return reraise_as_value_error();
    }
    return result.release();
}

}  // namespace bitframe::py
