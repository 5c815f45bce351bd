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
#include <type_traits>

#include "common/recipe_errors.hpp"
#include "encoder/float_families.hpp"
#include "encoder/integer_encoders.hpp"
#include "encoder/packet_builder.hpp"
#include "recipe/careful_reader.hpp"
#include "recipe/engine.hpp"
#include "recipe/internal_fault.hpp"
#include "recipe/placed_field.hpp"
#include "recipe/plain_item.hpp"
#include "recipe/recipe.hpp"
#include "py/text_functions.hpp"

namespace bitframe::py {

namespace {

// Where a field starts and where the next one without an offset goes.
// False when the field would end beyond the last possible bit.
bool field_end(std::uint64_t start, std::uint32_t bits, std::uint64_t& end) {
    return !__builtin_add_overflow(start, std::uint64_t{bits}, &end);
}

template <class T>
bool take(Result<T>&& r, T& out) {
    if (!r) return raise_encoding_error(r.error()), false;
    out = *r;
    return true;
}

// A float family's pattern: the width chosen within the family before the
// value is converted, at the precision that width takes.
bool float_pattern(const FloatFamily& family, PyObject* value, std::uint32_t bits, std::uint64_t& out) {
    const FloatWidth* width = family.width(bits);
    if (width == nullptr) return raise_encoding_error(unsupported_width(family.name, bits, family.supported)), false;
    if (width->from_single != nullptr) {
        float f;
        return to_f32(value, f) && take(width->from_single(f), out);
    }
    double d;
    return to_f64(value, d) && take(width->from_double(d), out);
}

// A Python value as an integer encoder takes it: the conversions of the
// unsigned and signed 64-bit argument kinds.
bool to_encoder_value(PyObject* value, std::uint64_t& out) { return to_u64(value, out); }
bool to_encoder_value(PyObject* value, std::int64_t& out) { return to_i64(value, out); }

// A byte order the builder does not know, reported only after the value has
// been encoded, so that a bad value is reported before a bad byte order.
struct BadOrder {
    std::string_view given;
    CallState& state;
};

bool bad_byte_order(const BadOrder* bad) {
    if (bad == nullptr) return true;
    bad->state.unknown_byte_order(bad->given);
    return raise_encoding_error(invalid_byte_order(bad->given)), false;
}

bool emit_text(const PlacedField& f, PyObject* value, TextCodec codec, MutableBytes packet, const BadOrder* bad) {
    std::string_view text;
    if (!to_text(value, text)) return false;
    Result<std::string> bytes = encode_text(codec, text);
    if (!bytes) return raise_encoding_error(bytes.error()), false;
    if (!bad_byte_order(bad)) return false;
    std::string& field = *bytes;
    if (f.order == ByteOrder::little) std::reverse(field.begin(), field.end());
    place_field_bytes(packet, f.start, f.bits, ByteView(reinterpret_cast<const unsigned char*>(field.data()), field.size()));
    return true;
}

bool emit_binary(const PlacedField& f, PyObject* value, MutableBytes packet, const BadOrder* bad) {
    ByteSequence bytes;
    if (!to_byte_sequence(value, bytes)) return false;
    if (!bad_byte_order(bad)) return false;
    if (f.order == ByteOrder::big && !f.reverse) {
        place_binary(packet, f.start, f.bits, bytes.view());
        return true;
    }
    std::string field;
    const std::uint64_t first = fit_binary(bytes.view(), f.bits, f.reverse, f.order == ByteOrder::little, field);
    place_bits(packet, f.start, ByteView(reinterpret_cast<const unsigned char*>(field.data()), field.size()), first,
               f.bits);
    return true;
}

// A plain field: at most 64 bits, big-endian, not mirrored, with a byte
// order the builder knows. Its pattern is placed as it stands.
bool plain_numeric(const PlacedField& f, const BadOrder* bad) {
    return f.bits <= 64 && f.order == ByteOrder::big && !f.reverse && bad == nullptr;
}

// Places the pattern of a numeric field, serialised; a byte order the builder
// does not know is refused first. `Plain` when the field is known to be
// plain: the steps that leave such a field as it is are left out.
template <bool Plain = false>
[[gnu::always_inline]] inline bool emit_pattern(const PlacedField& f, std::uint64_t pattern, MutableBytes packet,
                                                const BadOrder* bad) {
    // Wider fields are refused by serialise_pattern, with its message.
    if (Plain || f.bits <= 64) {
        pattern = serialise_fitting(pattern, f.bits, !Plain && f.reverse);
    } else if (!take(serialise_pattern(pattern, f.bits, f.reverse), pattern)) {
        return false;
    }
    if (!Plain) {
        if (!bad_byte_order(bad)) return false;
        if (f.order == ByteOrder::little && f.bits > 0) pattern = to_little_endian_layout(pattern, f.bits);
    }
    place_pattern(packet, f.start, f.bits, pattern);
    return true;
}

// An integer field, by the encoder E.
template <class E, bool Plain = false>
bool emit_integer(const PlacedField& f, PyObject* value, MutableBytes packet, const BadOrder* bad) {
    typename E::value_type v;
    if (!to_encoder_value(value, v)) return false;
    if constexpr (std::is_same_v<E, integer_encoders::UnsignedBinary>) {
        // The most common field, checked here without a Result to unpack.
        if (!integer_encoders::UnsignedBinary::fits(v, f.bits)) return take(E::encode(v, f.bits), v);
        return emit_pattern<Plain>(f, v, packet, bad);
    } else {
        std::uint64_t pattern;
        return take(E::encode(v, f.bits), pattern) && emit_pattern<Plain>(f, pattern, packet, bad);
    }
}

template <bool Plain = false>
bool emit_float(const PlacedField& f, PyObject* value, MutableBytes packet, const BadOrder* bad) {
    std::uint64_t pattern;
    return float_pattern(*float_family(f.encoding), value, f.bits, pattern) &&
           emit_pattern<Plain>(f, pattern, packet, bad);
}

// Converts and encodes the value, checks the byte order (`bad` when it is
// not one the builder knows), and places the field.
[[gnu::always_inline]] inline bool emit_field(const PlacedField& f, PyObject* value, MutableBytes packet,
                                              const BadOrder* bad) {
    switch (field_kind(f.encoding)) {
        case FieldKind::integer:
            return with_integer_encoder(
                f.encoding, [&](auto encoder) { return emit_integer<decltype(encoder)>(f, value, packet, bad); },
                [] {
                    BITFRAME_INTERNAL_FAULT("an integer encoding without an encoder reached the builder");
                    return false;
                });
        case FieldKind::float_family: return emit_float(f, value, packet, bad);
        case FieldKind::text: return emit_text(f, value, *text_codec(f.encoding), packet, bad);
        case FieldKind::binary: return emit_binary(f, value, packet, bad);
        case FieldKind::float_format: break;  // the parser's: not in the builder's vocabulary
    }
    BITFRAME_INTERNAL_FAULT("a float format of the parser reached the builder");
    return false;
}

// A field of an item as an engine's reader read it: the placed field, its
// byte order as matched (empty: not one the builder knows) and its value.
bool emit_item_field(Encoding encoding, std::optional<ByteOrder> order, std::string_view order_text,
                     std::uint32_t bits, bool reverse, std::uint64_t start, PyObject* value, MutableBytes packet,
                     CallState& state) {
    state.reading(Key::value);
    const BadOrder bad{order_text, state};
    return emit_field({start, bits, encoding, order.value_or(ByteOrder::big), reverse}, value, packet,
                      order ? nullptr : &bad);
}

// What the sizing walk made of one item: where its field lies, which the
// writing walk must find again, and the item as the plain reader read it
// (plain.item is nullptr when it could not), reused by the writing walk while
// no Python code has run in between.
struct SizedItem {
    PlainItem plain;
    std::uint64_t start;
    std::uint32_t bits;
};

class SizedItems {
public:
    explicit SizedItems(Py_ssize_t n)
        : heap_(n > inline_count ? new (std::nothrow) SizedItem[static_cast<std::size_t>(n)] : nullptr),
          items_(n > inline_count ? heap_ : inline_) {}
    ~SizedItems() { delete[] heap_; }
    SizedItems(const SizedItems&) = delete;
    SizedItems& operator=(const SizedItems&) = delete;
    bool ok() const noexcept { return items_ != nullptr; }
    SizedItem& operator[](Py_ssize_t i) noexcept { return items_[i]; }

private:
    static constexpr Py_ssize_t inline_count = 32;
    SizedItem inline_[inline_count];
    SizedItem* heap_;
    SizedItem* items_;  // inline_ or heap_; nullptr when the heap had no room
};

// The packet was sized for the fields as the sizing walk read them. Python
// code run by a conversion (or another thread meanwhile) may have changed an
// item's width or position since; writing it now would cut the field or move
// it past the buffer, and the packet would match neither recipe.
[[gnu::cold, gnu::noinline]] bool changed_since_sized(const SizedItem& sized, Py_ssize_t index, std::string_view name,
                                                   std::uint64_t start, std::uint32_t bits) {
    raise_encoding_error(changed_during_call(static_cast<std::uint64_t>(index), name, bits, start, sized.bits, sized.start));
    return false;
}

inline bool same_as_sized(const SizedItem& sized, Py_ssize_t index, std::string_view name, std::uint64_t start,
                          std::uint32_t bits) {
    return (sized.start == start && sized.bits == bits) || changed_since_sized(sized, index, name, start, bits);
}

// The writing walk for one item read by the plain reader; `slow` when only
// the careful reader can tell what is wrong with it.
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
    if (!field_end(start, p.bits, end)) return fail(packet_too_large(), Outcome::raise_as_is);
    if (!same_as_sized(sized, index, p.name_text, start, p.bits)) return Outcome::failed;
    // Converting the value may run code that drops it, or the byte order
    // named in a message after it, from the item: then both are held.
    PyRef hold_value, hold_order;
    if (state.before_conversion(p.value)) {
        hold_value = PyRef::borrow(p.value);
        hold_order = PyRef::borrow(p.byte_order);
    }
    // The plain reader matched the byte order: one the builder knows.
    state.reading(Key::value);
    if (!emit_field({start, p.bits, encoding, order, p.reverse}, p.value, packet, nullptr)) return Outcome::failed;
    running = end;
    return Outcome::done;
}

// The writing walk for one item, read by the careful reader.
[[gnu::noinline]] Outcome write_careful(PyObject* item, const SizedItem& sized, Py_ssize_t index,
                                        CallState& state, MutableBytes packet, std::uint64_t& running) {
    const EpochAfter epoch_after(state);
    ItemKeys k;
    PyRef value;
    if (!read_item(item, state, k) || !read_value(ItemFields(item), state, k.name, value)) return Outcome::failed;

    const std::uint64_t start = k.offset ? *k.offset : running;
    std::uint64_t end;
    if (!field_end(start, k.bits, end)) return fail(packet_too_large(), Outcome::raise_as_is);
    if (!same_as_sized(sized, index, k.name, start, k.bits)) return Outcome::failed;

    std::optional<Encoding> encoding;
    if (!state.match_encoding(k.encoding_obj.get(), k.encoding, true, encoding)) return Outcome::failed;
    if (!encoding) {
        state.unknown_encoding(k.encoding, k.bits);
        return fail(unsupported_encoding(k.encoding));
    }
    // The byte order is matched now but reported only after the value has
    // been encoded, so a bad value is reported before a bad byte order.
    std::optional<ByteOrder> order;
    if (!state.match_byte_order(k.byte_order_obj.get(), k.byte_order, order)) return Outcome::failed;
    if (!emit_item_field(*encoding, order, k.byte_order, k.bits, k.reverse, start, value.get(), packet, state))
        return Outcome::failed;
    running = end;
    return Outcome::done;
}

// The sizing walk's reading of an item the plain reader could not read.
[[gnu::noinline]] Outcome size_careful(PyObject* item, SizedItem& s, CallState& state,
                                       std::optional<std::uint64_t>& offset) {
    s.plain.item = nullptr;
    const EpochAfter epoch_after(state);
    const ItemFields fields(item);
    return read_bits(fields, state, s.bits) && read_offset_bits(fields, state, offset) ? Outcome::done
                                                                                      : Outcome::failed;
}

// The sizing walk for one item: where its field lies.
Outcome size_item(PyObject* item, SizedItem& s, CallState& state, std::uint64_t& running, std::uint64_t& extent) {
    if (!check_dict(item)) return Outcome::failed;
    std::optional<std::uint64_t> offset;
    const Outcome read = take_turn(
        read_plain_item(item, true, state, s.plain),
        [&](bool&) {
            s.bits = s.plain.bits;
            if (s.plain.has_offset) offset = s.plain.offset;
            return Outcome::done;
        },
        [&] { return size_careful(item, s, state, offset); });
    if (read != Outcome::done) return read;
    s.start = offset ? *offset : running;
    if (!field_end(s.start, s.bits, running)) return fail(packet_too_large(), Outcome::raise_as_is);
    extent = std::max(extent, running);
    return Outcome::done;
}

}  // namespace

bool write_placed_field(MutableBytes packet, const PlacedField& field, PyObject* value) {
    return emit_field(field, value, packet, nullptr);
}

namespace {
template <class E, bool Plain>
bool write_integer(MutableBytes packet, const PlacedField& field, PyObject* value) {
    return emit_integer<E, Plain>(field, value, packet, nullptr);
}
template <bool Plain>
bool write_float(MutableBytes packet, const PlacedField& field, PyObject* value) {
    return emit_float<Plain>(field, value, packet, nullptr);
}
}  // namespace

FieldWriter field_writer(const PlacedField& field) {
    const bool plain = plain_numeric(field, nullptr);
    if (float_family(field.encoding)) return plain ? write_float<true> : write_float<false>;
    return with_integer_encoder(
        field.encoding,
        [&](auto encoder) -> FieldWriter {
            using E = decltype(encoder);
            return plain ? write_integer<E, true> : write_integer<E, false>;
        },
        []() -> FieldWriter { return write_placed_field; });
}

[[gnu::flatten]] PyObject* pack_parameters(const RecipeItems& recipe) {
    const Py_ssize_t n = recipe.size();
    CallState state;
    SizedItems sized(n);
    if (!sized.ok()) return PyErr_NoMemory();

    // Sizing walk: only `bits` and `offset_bits` count.
    std::uint64_t extent = 0, running = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Outcome outcome = size_item(recipe[i], sized[i], state, running, extent);
        if (outcome != Outcome::done) return end_call(outcome, state, recipe[i], i, true);
    }

    const std::uint64_t size = extent / 8 + (extent % 8 != 0);
    if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - 64) return raise_encoding_error(packet_too_large());
    PyRef result = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!result) {
        PyErr_Clear();
        return raise_encoding_error(packet_too_large());
    }
    auto* data = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(result.get()));
    std::memset(data, 0, size);
    const MutableBytes packet(data, size);

    // Writing walk: every key read again, unless nothing can have changed.
    running = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = recipe[i];
        state.reading(Key::none);
        PlainItem& p = sized[i].plain;
        const bool fresh = p.item == item && p.epoch == state.epoch();
        const Outcome outcome = take_turn(
            fresh || (PyDict_Check(item) && read_plain_item(item, true, state, p)),
            [&](bool& slow) { return write_plain(p, sized[i], i, state, packet, running, slow); },
            [&] { return write_careful(item, sized[i], i, state, packet, running); });
        if (outcome != Outcome::done) return end_call(outcome, state, item, i, true);
    }
    return result.release();
}

}  // namespace bitframe::py
