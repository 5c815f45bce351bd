// unpack_parameters(packet_bytes, offset_bits, recipe): reads the fields of a
// recipe out of a packet into a new dict.
//
// One walk over the items. The packet is read in place: integer and float
// fields are taken out a word at a time into a 64-bit field value; text
// fields are decoded from the packet bytes directly when they are whole,
// big-endian bytes, and from a copy otherwise. The only objects made are the
// result dict, its values, and a key for any name that is not an exact str.
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "common/recipe_errors.hpp"
#include "common/byte_shuffle.hpp"
#include "decoder/column_types.hpp"
#include "decoder/numeric_decoders.hpp"
#include "decoder/packet_parser.hpp"
#include "recipe/careful_reader.hpp"
#include "recipe/engine.hpp"
#include "recipe/internal_fault.hpp"
#include "recipe/item_memo.hpp"
#include "recipe/placed_field.hpp"
#include "recipe/plain_item.hpp"
#include "recipe/recipe.hpp"
#include "py/text_functions.hpp"

namespace bitframe::py {

namespace {

// The field's bytes (for an empty field, the byte it would start in) lie in
// the packet: its end, rounded up to a byte, for a field with bits.
bool inside(u128 start, std::uint32_t bits, std::uint64_t length) {
    return (start + bits + (bits != 0 ? 7 : 0)) / 8 <= length;
}

// The Python value of a numeric field: an int for the integer encodings, a
// float for the others, or the decoder's refusal raised.
template <class T>
struct AsNumber;
template <>
struct AsNumber<std::uint64_t> : AsU64 {};
template <>
struct AsNumber<std::int64_t> : AsI64 {};
template <>
struct AsNumber<double> : AsFloat {};

// A numeric field read by the decoder D. `Plain` for a field of at most 64
// bits, big-endian and not mirrored, whose field value is its bits as they
// stand: field_value gives extract_pattern for it.
template <class D, bool Plain>
PyObject* numeric_field(ByteView packet, const PlacedField& f) {
    const std::uint64_t v = Plain ? extract_pattern(packet, f.start, f.bits)
                                  : field_value(packet, f.start, f.bits, f.order == ByteOrder::little, f.reverse);
    return to_python<AsNumber<typename D::value_type>>(D::decode(v, f.bits));
}

bool plain_numeric(const PlacedField& f) { return f.bits <= 64 && f.order == ByteOrder::big && !f.reverse; }

// Room for the field bytes of a long text field, kept by each thread from one
// call to the next.
//
// A fresh buffer of a megabyte costs more than the shift that fills it: the
// allocator returns freed memory of that size to the system (more so when
// the decoder's own allocations sit beside it), so every call takes a page
// fault per 4 KiB touched, which for UTF-8 that is not ASCII was a third of
// the whole read. A kept buffer is already mapped.
//
// Each FieldScratch takes the thread's buffer out while in use and gives it back
// afterwards: a call that starts during the decode (a finalizer that unpacks
// a packet, say) finds none there and makes its own, so no two reads ever
// share one. The larger of the two is kept; beyond `keep_limit` bytes none is.
class FieldScratch {
  public:
    // Room for n bytes; data() is nullptr when there is no memory for them.
    explicit FieldScratch(std::size_t n) noexcept {
        if (kept_size >= n) {
            buffer_ = std::move(kept);
            size_ = kept_size;
            kept_size = 0;
        } else {
            buffer_.reset(new (std::nothrow) unsigned char[n]);
            size_ = buffer_ ? n : 0;
        }
    }
    ~FieldScratch() {
        if (size_ > kept_size && size_ <= keep_limit) {
            kept = std::move(buffer_);
            kept_size = size_;
        }
    }
    FieldScratch(const FieldScratch&) = delete;
    FieldScratch& operator=(const FieldScratch&) = delete;

    unsigned char* data() const noexcept { return buffer_.get(); }

  private:
    // 8 MiB: a field of two million UTF-32 characters. Larger fields are
    // rare enough that holding their room for the thread's life costs more
    // than their page faults.
    static constexpr std::size_t keep_limit = std::size_t{8} << 20;
    static inline thread_local std::unique_ptr<unsigned char[]> kept;
    static inline thread_local std::size_t kept_size = 0;

    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t size_ = 0;
};

// Whether the field bytes are all ASCII, looked at piece by piece: the first
// 64 bytes, then 16 KiB at a time, stopping at the first piece that is not.
// Text that is not ASCII usually shows it early, and a long field of it then
// costs no pass of its own before it is taken out.
bool field_bytes_ascii(ByteView packet, std::uint64_t start, std::uint32_t bits) noexcept {
    constexpr std::uint64_t head_bytes = 64, piece_bytes = 16384;
    const std::uint64_t n = (std::uint64_t{bits} + 7) / 8;
    // The first field byte holds what is left over from whole bytes; every
    // later one is a whole byte. (One call in a loop: the compiler inlines it.)
    std::uint64_t at = start, look = bits, seen = n;
    if (n > head_bytes) {
        look = bits - 8 * (n - head_bytes);
        seen = head_bytes;
    }
    for (;;) {
        if (field_bytes_or(packet, at, look) >= 0x80) return false;
        if (seen == n) return true;
        at += look;
        const std::uint64_t more = std::min(n - seen, piece_bytes);
        look = 8 * more;
        seen += more;
    }
}

// Decodes the field from its field bytes, taken out into `buf` (room for all of them).
PyObject* decode_copy(TextCodec codec, ByteView packet, std::uint64_t start, std::uint32_t bits, bool little,
                      unsigned char* buf) {
    const std::size_t n = (std::size_t{bits} + 7) / 8;
    extract_field_bytes(packet, start, bits, buf);
    if (little) std::reverse(buf, buf + n);
    return decode_text(codec, ByteView(buf, n));
}

// The Python value of a text field: decoded from all of its field bytes.
//
// Fields that are whole bytes at a byte boundary, big-endian, are decoded in
// place. Any other field's bytes are first taken out of the packet, a word at
// a time, into a buffer, and decoded from there.
//
// Where the field bytes are a str's own characters they are taken straight
// into a new str instead: ISO-8859-1 always, and UTF-8, US-ASCII and
// windows-1252 when the bytes are ASCII (nearly all text in telemetry), which
// is the same characters in all four. A read-only pass first finds out whether
// they are, so that the str can be made of the right kind (or, for the other
// three, that they go the general way).
PyObject* text_value(TextCodec codec, ByteView packet, std::uint64_t start, std::uint32_t bits, bool little) {
    const std::uint64_t n = (std::uint64_t{bits} + 7) / 8;
    if (!little && start % 8 == 0 && bits % 8 == 0) return decode_text(codec, packet.subspan(start / 8, n));
    const bool single_byte_units = codec == TextCodec::utf8 || codec == TextCodec::us_ascii ||
                                   codec == TextCodec::iso_8859_1 || codec == TextCodec::windows_1252;
    if (single_byte_units && n > 0) {
        const bool ascii = field_bytes_ascii(packet, start, bits);
        if (ascii || codec == TextCodec::iso_8859_1) {
            PyRef text = PyRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(n), ascii ? 127 : 255));
            if (!text) return nullptr;
            auto* data = PyUnicode_1BYTE_DATA(text.get());
            extract_field_bytes(packet, start, bits, data);
            if (little) std::reverse(data, data + n);
            return text.release();
        }
    }
    constexpr std::size_t stack_size = 256;
    if (n <= stack_size) {
        unsigned char stack[stack_size];
        return decode_copy(codec, packet, start, bits, little, stack);
    }
    const FieldScratch scratch(n);
    if (scratch.data() == nullptr) return PyErr_NoMemory();
    return decode_copy(codec, packet, start, bits, little, scratch.data());
}

PyObject* text_field(ByteView packet, const PlacedField& f) {
    return text_value(*text_codec(f.encoding), packet, f.start, f.bits, f.order == ByteOrder::little);
}

// The value of a field inside the packet.
[[gnu::always_inline]] inline PyObject* field_object(ByteView packet, const PlacedField& f) {
    if (text_codec(f.encoding)) return text_field(packet, f);
    return with_numeric_decoder(
        f.encoding, [&](auto decoder) { return numeric_field<decltype(decoder), false>(packet, f); },
        []() -> PyObject* {
            return BITFRAME_INTERNAL_FAULT("a field that is not numeric reached the numeric decoder");
        });
}

// Reads one field whose item has been read, checked and placed. The key is
// the name str itself when it is an exact str. Inlined: passing its
// arguments cost a tenth of a small field.
[[gnu::always_inline]] inline Outcome read_field(PyObject* result, ByteView packet, const PlacedField& field,
                                                 PyObject* name, std::string_view name_text, u128& running) {
    PyRef value = PyRef::steal(field_object(packet, field));
    if (!value) return Outcome::failed;
    PyObject* key = name;
    PyRef made;
    if (!PyUnicode_CheckExact(name)) {
        made = PyRef::steal(PyUnicode_FromStringAndSize(name_text.data(), static_cast<Py_ssize_t>(name_text.size())));
        if (!made) return Outcome::raise_as_is;
        key = made.get();
    }
    if (PyDict_SetItem(result, key, value.get()) < 0) return Outcome::raise_as_is;
    running = u128{field.start} + field.bits;
    return Outcome::done;
}

// A field that does not lie inside the packet: ordinary bad input (a short or
// truncated packet), raised as ValueError and not wrapped like the others.
Outcome out_of_range(u128 start, std::uint32_t bits, ByteView packet, CallState& state) {
    state.beyond_packet(start, bits, packet.size());
    return fail(beyond_packet(start, bits, packet.size()), Outcome::raise_as_is);
}

// One item read by the plain reader; `slow` when only the careful reader can
// tell what is wrong with it.
Outcome read_plain(PlainItem& p, PyObject* result, ByteView packet, std::uint64_t base, u128& running,
                   CallState& state, bool& slow) {
    const u128 start = p.has_offset ? u128{base} + p.offset : running;
    if (!inside(start, p.bits, packet.size())) return out_of_range(start, p.bits, packet, state);
    ByteOrder order;
    Encoding encoding;
    if (!match_plain(p, state, false, encoding, order)) {
        slow = true;
        return Outcome::failed;
    }
    return read_field(result, packet, {static_cast<std::uint64_t>(start), p.bits, encoding, order, p.reverse}, p.name,
                      p.name_text, running);
}

// The parser's encoding an item names, or the engine's failure for a name it
// does not know.
Outcome parser_encoding_of(const ItemKeys& k, CallState& state, std::optional<Encoding>& encoding) {
    if (!state.match_encoding(k.encoding_obj.get(), k.encoding, false, encoding)) return Outcome::failed;
    if (!encoding) {
        state.unknown_encoding(k.encoding, k.bits);
        return fail(unsupported_encoding(k.encoding));
    }
    return Outcome::done;
}

// One item, read key by key.
Outcome read_careful(PyObject* item, PyObject* result, ByteView packet, std::uint64_t base, u128& running,
                     CallState& state) {
    const EpochAfter epoch_after(state);
    ItemKeys k;
    if (!read_item(item, state, k)) return Outcome::failed;
    state.reading(Key::none);

    // Positions are kept exact: a start or end past 2^64 lies beyond any packet.
    const u128 start = k.offset ? u128{base} + *k.offset : running;
    if (!inside(start, k.bits, packet.size())) return out_of_range(start, k.bits, packet, state);

    std::optional<ByteOrder> order;
    if (!state.match_byte_order(k.byte_order_obj.get(), k.byte_order, order)) return Outcome::failed;
    if (!order) {
        state.unknown_byte_order(k.byte_order);
        return fail(invalid_byte_order(k.byte_order));
    }
    std::optional<Encoding> encoding;
    if (const Outcome o = parser_encoding_of(k, state, encoding); o != Outcome::done) return o;
    return read_field(result, packet, {static_cast<std::uint64_t>(start), k.bits, *encoding, *order, k.reverse},
                      k.name_obj.get(), k.name, running);
}

// One item placed without a packet: read key by key as read_careful reads
// it, with no range check, into a (name, start, bits, encoding, little,
// reverse, need, column type, shuffle) tuple. With `shuffles`, a byte order
// given as digits is taken too, for integer and float fields.
Outcome place_careful(PyObject* item, u128& running, CallState& state, bool shuffles, PyRef& out) {
    const EpochAfter epoch_after(state);
    ItemKeys k;
    if (!read_item(item, state, k)) return Outcome::failed;
    state.reading(Key::none);
    const u128 start = k.offset ? u128{*k.offset} : running;
    std::optional<ByteOrder> order;
    if (!state.match_byte_order(k.byte_order_obj.get(), k.byte_order, order)) return Outcome::failed;
    const bool digits = shuffles && !k.byte_order.empty() &&
                        k.byte_order.find_first_not_of("0123456789") == std::string_view::npos;
    std::optional<ByteShuffle> shuffle;
    if (!order && digits) {
        shuffle = parse_byte_shuffle(k.byte_order, k.bits);
        if (!shuffle) {
            state.reading(Key::byte_order);
            PyErr_Format(PyExc_ValueError,
                         "Byte order %R is not a byte order of a %u-bit field: given as digits, it names each of "
                         "the field's whole bytes once (2 to 8 bytes)",
                         k.byte_order_obj.get(), static_cast<unsigned>(k.bits));
            return Outcome::failed;
        }
    }
    if (!order && !shuffle) {
        state.unknown_byte_order(k.byte_order);
        return fail(invalid_byte_order(k.byte_order));
    }
    std::optional<Encoding> encoding;
    if (const Outcome o = parser_encoding_of(k, state, encoding); o != Outcome::done) return o;
    if (shuffle && text_codec(*encoding)) {
        state.reading(Key::byte_order);
        PyErr_Format(PyExc_ValueError, "Byte order %R applies to integer and float fields, not to text",
                     k.byte_order_obj.get());
        return Outcome::failed;
    }
    running = start + k.bits;
    // The packet size that holds the field: the end of its last byte, or for
    // an empty field the byte it would start in.
    const u128 need = k.bits == 0 ? start / 8 : (start + k.bits + 7) / 8;
    PyRef name = PyUnicode_CheckExact(k.name_obj.get())
                     ? PyRef::borrow(k.name_obj.get())
                     : PyRef::steal(PyUnicode_FromStringAndSize(k.name.data(), static_cast<Py_ssize_t>(k.name.size())));
    PyRef start_obj = PyRef::steal(PyLong_FromNativeBytes(&start, sizeof start, -1));
    PyRef need_obj = PyRef::steal(PyLong_FromNativeBytes(&need, sizeof need, -1));
    if (!name || !start_obj || !need_obj) return Outcome::raise_as_is;
    const auto type = column_type(*encoding, k.bits);
    PyRef type_obj = type ? PyRef::steal(PyLong_FromLong(static_cast<long>(*type))) : PyRef::borrow(Py_None);
    PyRef shuffle_obj =
        shuffle ? PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(shuffle->source), shuffle->count))
                : PyRef::borrow(Py_None);
    if (!type_obj || !shuffle_obj) return Outcome::raise_as_is;
    out = PyRef::steal(Py_BuildValue("(OOIiNNOOO)", name.get(), start_obj.get(), k.bits, static_cast<int>(*encoding),
                                     PyBool_FromLong(order == ByteOrder::little), PyBool_FromLong(k.reverse),
                                     need_obj.get(), type_obj.get(), shuffle_obj.get()));
    return out ? Outcome::done : Outcome::raise_as_is;
}

}  // namespace

PyObject* read_placed_field(ByteView packet, const PlacedField& field) { return field_object(packet, field); }

FieldReader field_reader(const PlacedField& field) {
    if (text_codec(field.encoding)) return text_field;
    return with_numeric_decoder(
        field.encoding,
        [&](auto decoder) -> FieldReader {
            using D = decltype(decoder);
            return plain_numeric(field) ? numeric_field<D, true> : numeric_field<D, false>;
        },
        []() -> FieldReader { return read_placed_field; });
}

PyObject* parser_layout(const RecipeItems& recipe, bool shuffles) {
    return careful_list(recipe, [shuffles](PyObject* item, u128& running, CallState& state, PyRef& out) {
        return place_careful(item, running, state, shuffles, out);
    });
}

PyObject* unpack_parameters(ByteView packet, std::uint64_t offset_bits, const RecipeItems& recipe) {
    // Sized for the recipe up front, so that filling it never rebuilds its
    // table (capped: a long recipe may reuse a few names).
    PyRef result = PyRef::steal(_PyDict_NewPresized(std::min<Py_ssize_t>(recipe.size(), 256)));
    if (!result) return nullptr;
    CallState state;
    u128 running = offset_bits;
    for (Py_ssize_t i = 0; i < recipe.size(); ++i) {
        PyObject* item = recipe[i];
        state.reading(Key::none);
        // An item from the memo is read in place: reading a field runs no
        // Python code and remembers nothing.
        PlainItem* remembered = PyDict_CheckExact(item) ? item_memo::peek(item) : nullptr;
        PlainItem plain;
        PlainItem* p = remembered != nullptr                                          ? remembered
                       : PyDict_Check(item) && read_plain_dict(item, false, state, plain) ? &plain
                                                                                      : nullptr;
        const Outcome outcome = take_turn(
            p != nullptr,
            [&](bool& slow) { return read_plain(*p, result.get(), packet, offset_bits, running, state, slow); },
            [&] { return read_careful(item, result.get(), packet, offset_bits, running, state); });
        if (outcome != Outcome::done) return end_call(outcome, state, item, i, false);
    }
    return result.release();
}

}  // namespace bitframe::py
