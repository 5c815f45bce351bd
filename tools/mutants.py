"""Hand-made mutants for tools/mutate.py: single, realistic slips in the C++
sources that the test suite must notice.

Each mutant names a file, a text that occurs exactly once in it, and what
that text becomes. Keep the texts short and distinctive, so that when the
code around them moves the mutant still finds its place (or fails loudly
and is re-targeted). `tests` lists the test files most likely to kill it;
they run first, then the whole suite if they did not. A mutant that Python
cannot reach gives the reason in `unreachable`; it may survive.

Add mutants when you add code paths: one per branch or constant a slip in
which would give a wrong packet, a wrong value, a wrong message or a crash.
"""

from dataclasses import dataclass


@dataclass(frozen=True)
class Mutant:
    name: str
    path: str
    original: str
    replacement: str
    tests: tuple[str, ...] = ()
    unreachable: str | None = None


BUILDER = "src/encoder/packet_builder.cpp"
PLACEMENT = "src/encoder/placement.hpp"  # the builder's word writes, inlined into the column encoder too
PARSER = "src/decoder/packet_parser.cpp"
DECODE_TABLE = "src/decoder/numeric_decoders.hpp"  # each numeric encoding's decoder: parser and columns
ENCODE_TABLE = "src/encoder/integer_encoders.hpp"  # each integer encoding's encoder: builder and columns
COLUMNS = "src/decoder/column_decoder.cpp"
COLUMN_ENCODER = "src/encoder/column_encoder.cpp"
CAPTURE_TESTS = ("tests/test_capture.py",)
DEFINITION = "src/decoder/definition_decoder.cpp"
DEFINITION_BINDING = "src/capture/definition_decoder.cpp"
XTCE_TESTS = ("tests/test_xtce.py",)
LAYOUT_OBJECT = "src/capture/layout_object.cpp"
LAYOUT_OBJECT_TESTS = ("tests/test_capture_layout.py",)
LAYOUT_TESTS = ("tests/test_layouts.py", "tests/test_pack_parameters.py", "tests/test_unpack_parameters.py")

MUTANTS = [
    # The packet builder.
    Mutant("builder: ninth source byte read only when ten are left", BUILDER,
           "left > 8 ? p[8] : 0", "left > 9 ? p[8] : 0", LAYOUT_TESTS),
    Mutant("builder: reversed binary carry shifted by pad, not 8 - pad", BUILDER,
           "(p[i - 1] << (8 - pad))", "(p[i - 1] << pad)", LAYOUT_TESTS),
    Mutant("builder: little-endian top bits one place too far", BUILDER,
           "(low << rest) | (pattern >> (8 * whole))", "(low << rest) | (pattern >> (8 * whole + 1))", LAYOUT_TESTS),
    Mutant("builder: one-word write allowed one bit past the word", PLACEMENT,
           "if (shift + count > 64 || packet.size() < 8) return false;",
           "if (shift + count > 65 || packet.size() < 8) return false;", LAYOUT_TESTS),
    Mutant("builder: a field across two of the packet's words written as if inside one", PLACEMENT,
           "    if (at + count <= 64) {", "    if (at + count <= 65) {", LAYOUT_TESTS),
    Mutant("builder: a field's bits in the packet's next word shifted one place short", PLACEMENT,
           "count - first, word << first);", "count - first, word << (first - 1));", LAYOUT_TESTS),
    Mutant("builder: dropped byte swap when storing a word", PLACEMENT,
           "if constexpr (std::endian::native == std::endian::little) v = bswap64(v);", "", LAYOUT_TESTS),
    Mutant("builder: little-endian binary top chunk one place short of the left", BUILDER,
           "static_cast<unsigned char>(top << pad)", "static_cast<unsigned char>(top << (pad - 1))", LAYOUT_TESTS),
    Mutant("builder: a 65-bit integer field let through", BUILDER,
           "if (bits > 64) return value_error(", "if (bits > 65) return value_error(", LAYOUT_TESTS),
    Mutant("builder: short binary value's leading zeros miscounted", BUILDER,
           "(n - value.size()) * 8 - pad;", "(n - value.size()) * 8;", LAYOUT_TESTS),
    # The packet parser.
    Mutant("parser: wide reversed field rotated by bits - 1", PARSER,
           "rotate_left(reverse64(v), bits % 64)", "rotate_left(reverse64(v), (bits - 1) % 64)", LAYOUT_TESTS),
    Mutant("parser: little-endian partial chunk not shifted off", PARSER,
           "swap_low_bytes(field >> rest, whole)", "swap_low_bytes(field, whole)", LAYOUT_TESTS),
    Mutant("parser: ninth byte shifted one place too few", PARSER,
           "(p[8] >> (8 - shift))", "(p[8] >> (7 - shift))", LAYOUT_TESTS),
    Mutant("parser: shifted field bytes keep the next byte's stray bits", PARSER,
           "((b0 >> (8 - sh)) & low2)", "(b0 >> (8 - sh))", LAYOUT_TESTS),
    Mutant("parser: the ASCII test of shifted text misses its last byte", PARSER,
           "((middle | q[m]) >> (8 - sh))", "(middle >> (8 - sh))", ("tests/test_unpack_parameters.py",),
           unreachable="q[m] gives only the low bits of a shifted byte, and the engines test only the high bit; "
                       "fuzz_packet checks the whole OR"),
    Mutant("parser: wide little-endian top chunk one bit short", PARSER,
           "extract_pattern(packet, start + 8 * q, 8 - pad)", "extract_pattern(packet, start + 8 * q, 7 - pad)",
           LAYOUT_TESTS),
    Mutant("parser: aligned field bytes keep the bit above the field", PARSER,
           "out[0] &= static_cast<unsigned char>(0xFF >> pad);", "out[0] &= static_cast<unsigned char>(0x1FF >> pad);",
           LAYOUT_TESTS),
    Mutant("parser: sign-magnitude sign bit one place too high", PARSER,
           "const std::uint32_t sign = (bits - 1) % 64;", "const std::uint32_t sign = bits % 64;", LAYOUT_TESTS),
    Mutant("unpack: a field ending in the last byte called outside", "src/recipe/unpack_parameters.cpp",
           "(bits != 0 ? 7 : 0)) / 8 <= length", "(bits != 0 ? 7 : 0)) / 8 < length", LAYOUT_TESTS),
    # Integer codecs.
    Mutant("ones' complement: upper limit 2^(n-1)", "src/encoder/signed_integer.cpp",
           "(std::uint64_t{1} << (bits - 1)) - 1;", "(std::uint64_t{1} << (bits - 1));",
           ("tests/test_signed_integer.py", "tests/test_pack_parameters.py")),
    Mutant("two's complement: maximum plus one accepted", "src/encoder/signed_integer.cpp",
           "value < min || value > max)", "value < min || value > max + 1)",
           ("tests/test_signed_integer.py", "tests/test_pack_parameters.py")),
    Mutant("sign-magnitude: magnitude checked against the full width", "src/encoder/signed_integer.cpp",
           "if ((m >> sign) != 0)", "if ((m >> bits) != 0)", ("tests/test_signed_integer.py",)),
    Mutant("ones' complement decode: negative read as two's complement", "src/decoder/signed_integer.cpp",
           "static_cast<std::int64_t>(value - low_mask(bits));", "static_cast<std::int64_t>(value - low_mask(bits) - 1);",
           ("tests/test_signed_integer.py", "tests/test_unpack_parameters.py")),
    Mutant("packed BCD: negative sign nibble 0xB", "src/encoder/bcd.cpp",
           "(value < 0 ? 0xD : 0xC)", "(value < 0 ? 0xB : 0xC)", ("tests/test_bcd.py",)),
    Mutant("packed BCD decode: 0xB read as positive", "src/decoder/bcd.cpp",
           "negative = sign == 0xB || sign == 0xD;", "negative = sign == 0xD;", ("tests/test_bcd.py",)),
    Mutant("zoned decimal: positive sign zone 0xF0", "src/encoder/bcd.cpp",
           "(value < 0 ? 0xD0 : 0xC0)", "(value < 0 ? 0xD0 : 0xF0)", ("tests/test_bcd.py",)),
    # IEEE 754.
    Mutant("f16 encode: NaN loses its quiet bit", "src/encoder/ieee754.cpp",
           "(fraction ? 0x200 | (fraction >> 13) : 0)", "(fraction ? (fraction >> 13) : 0)", ("tests/test_ieee754.py",),
           unreachable="every float reaches the binary16 encoder narrowed to binary32 first, which quiets a NaN: "
                       "bit 22 is set, and becomes the quiet bit 0x200 anyway"),
    Mutant("f16 encode: NaN payload one bit short", "src/encoder/ieee754.cpp",
           "0x200 | (fraction >> 13)", "0x200 | (fraction >> 14)", ("tests/test_ieee754.py",)),
    Mutant("f32 narrowing: NaN loses its quiet bit", "src/encoder/ieee754.cpp",
           "0x7F800000u | 0x400000u | fraction", "0x7F800000u | fraction", ("tests/test_ieee754.py",)),
    Mutant("f16 encode: ties rounded up, not to even", "src/encoder/ieee754.cpp",
           "(fraction & 0x2FFF)", "(fraction & 0x3FFF)", ("tests/test_ieee754.py",),
           unreachable="on a processor with F16C (checked at run time) the instruction converts every number that "
                       "is not a NaN; tools/check_f16.sh compares this routine with it over every pattern"),
    Mutant("f16 decode: NaN payload one bit short", "src/decoder/ieee754.cpp",
           "0x400000 | (fraction << 13)", "0x400000 | (fraction << 12)", ("tests/test_ieee754.py",)),
    # Text codecs.
    Mutant("UTF-8 decode: a surrogate's lead ED accepted up to A0", "src/decoder/unicode.cpp",
           "if (b == 0xED) return {3, 0x80, 0x9F};", "if (b == 0xED) return {3, 0x80, 0xA0};", ("tests/test_unicode.py",)),
    Mutant("UTF-16 decode: DC00 taken for a high surrogate", "src/decoder/unicode.cpp",
           "if (u > 0xDBFF ||", "if (u > 0xDC00 ||", ("tests/test_unicode.py",)),
    # Recipe items, conversions and the memo.
    Mutant("items: bits read before encoding", "src/recipe/careful_reader.cpp",
           "read_text(item, Key::encoding, state, k.encoding, k.encoding_obj) && read_bits(item, state, k.bits)",
           "read_bits(item, state, k.bits) && read_text(item, Key::encoding, state, k.encoding, k.encoding_obj)",
           ("tests/test_pack_parameters.py", "tests/test_unpack_parameters.py", "tests/test_recipe_items.py")),
    Mutant("items: missing-value message", "src/common/recipe_errors.cpp",
           "\"' missing required field: 'value'\"", "\"' missing field: 'value'\"",
           ("tests/test_pack_parameters.py", "tests/test_recipe_items.py")),
    Mutant("items: fast path takes any int for reverse_bits", "src/recipe/plain_item.cpp",
           "(reverse != Py_True && reverse != Py_False))", "(reverse == nullptr || !PyLong_Check(reverse)))",
           ("tests/test_pack_parameters.py", "tests/test_unpack_parameters.py", "tests/test_recipe_items.py")),
    Mutant("conversion: -1 taken for an unsigned 64-bit value", "src/py/conversions.hpp",
           "if (small_int(obj, v) && v >= 0) {", "if (small_int(obj, v) && v >= -1) {",
           ("tests/test_pack_parameters.py", "tests/test_unpack_parameters.py", "tests/test_binding.py")),
    Mutant("conversion: general bits bound at 2^31 - 1", "src/py/conversions.cpp",
           "v > std::numeric_limits<std::uint32_t>::max()", "v > std::numeric_limits<std::int32_t>::max()",
           ("tests/test_binding.py", "tests/test_recipe_items.py")),
    Mutant("memo: a changed item not forgotten", "src/recipe/item_memo.cpp",
           "    erase(e);\n    return 0;\n}", "    return 0;\n}", ("tests/test_item_memo.py",)),
    Mutant("memo: a new value not followed", "src/recipe/item_memo.cpp",
           "e->item.value = nullptr;", "", ("tests/test_item_memo.py",)),
    # The reading rule, and what the engines say when a recipe fails.
    Mutant("rule: a careful lookup starts no epoch", "src/recipe/careful_reader.cpp",
           "    state.python_may_run();\n    state.reading(key);", "    state.reading(key);",
           ("tests/test_regressions.py",)),
    Mutant("builder: an item resized during the call written anyway", "src/recipe/pack_parameters.cpp",
           "return (sized.start == start && sized.bits == bits) || changed_since_sized(",
           "return true || changed_since_sized(",
           ("tests/test_regressions.py", "tests/test_recipe_items.py")),
    Mutant("notes: the item counted from 1", "src/recipe/engine.cpp",
           "concat(\"recipe item \", static_cast<std::int64_t>(index))",
           "concat(\"recipe item \", static_cast<std::int64_t>(index + 1))", ("tests/test_recipe_notes.py",)),
    Mutant("notes: the other engine's names not offered", "src/common/suggest.cpp",
           "if (auto other = builder ? parser_encoding(name) : builder_encoding(name))",
           "if (auto other = builder ? builder_encoding(name) : parser_encoding(name))", ("tests/test_recipe_notes.py",)),
    # The capture column decoder.
    Mutant("columns: a field one bit past the word read in one word", COLUMNS,
           "return at + f.bits <= 64;", "return at + f.bits <= 65;", CAPTURE_TESTS),
    Mutant("columns: a short packet of a length-framed capture not refused", COLUMNS,
           "        if (size < f.need) return i;\n", "", CAPTURE_TESTS),
    Mutant("columns: the multi-column reader skips the type check", COLUMNS,
           "if (!numeric_column_supported(jobs[k].field.encoding, jobs[k].field.bits, jobs[k].type)) return 0;",
           "if (false) return 0;", ("tests/test_capture_recipes.py", *CAPTURE_TESTS),
           unreachable="_columns.decode checks every column's type before it calls the loop; fuzz_columns checks "
                       "the loop's own check"),
    Mutant("columns: the walk into the cache reads one byte past each packet", COLUMNS,
           "seen |= p[n - 1];", "seen |= p[n];", CAPTURE_TESTS,
           unreachable="the byte read is only OR-ed into a value nothing uses; scripts/sanitize (ASan) and "
                       "fuzz_columns under ASan catch the read past the capture"),
    Mutant("columns: a streamed stretch's last partial cache line not copied", COLUMNS,
           "std::memcpy(to + at, from + at, n - at);", "(void)at;", CAPTURE_TESTS),
    Mutant("columns: a streamed line's last quarter taken from its third", COLUMNS,
           "_mm_stream_si128(dst + 3, d);", "_mm_stream_si128(dst + 3, c);", CAPTURE_TESTS),
    Mutant("columns: a refusal while streaming does not stop the later columns", COLUMNS,
           "end = decode_streamed(index, job, first, end, stage);", "decode_streamed(index, job, first, end, stage);",
           CAPTURE_TESTS),
    Mutant("columns: a streamed stretch placed by packet, not by byte", COLUMNS,
           "copy_streaming(out + at * size, stage, done * size);", "copy_streaming(out + at, stage, done * size);",
           CAPTURE_TESTS),
    Mutant("text columns: a few bytes copied one short", "src/decoder/column_decoder.hpp",
           "std::memcpy(&b, from + n - w, w);", "std::memcpy(&b, from + n - w - (n > w), w);", CAPTURE_TESTS),
    Mutant("text columns: a short text written without its length", "src/capture/columns_module.cpp",
           "packed[most] = static_cast<unsigned char>(flags | n);", "packed[most] = flags;", CAPTURE_TESTS,
           unreachable="the probe compares every short element it would write with numpy's own packing and, "
                       "when they differ, packs every text through numpy: the texts stay right, only slower"),
    Mutant("text columns: a 16-byte text written inside its element",
           "src/capture/columns_module.cpp",
           "utf8.size() <= ShortTexts::most", "utf8.size() <= ShortTexts::element", CAPTURE_TESTS),
    # The capture column encoder (pack_columns).
    Mutant("pack columns: an unsigned 64-bit value above 2^63 taken for a signed field", COLUMN_ENCODER,
           "        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;\n", "",
           CAPTURE_TESTS),
    Mutant("pack columns: a negative value taken for an unsigned field", COLUMN_ENCODER,
           "        if (v < 0) return false;\n", "", CAPTURE_TESTS),
    Mutant("pack columns: a little-endian field stored big-endian", COLUMN_ENCODER,
           "if (c.little && c.bits > 0) pattern", "if (false && c.little && c.bits > 0) pattern", CAPTURE_TESTS),
    # Shared bit helpers.
    Mutant("bits: zero-width reversal not special-cased", "src/common/bits.hpp",
           "if (bits == 0) return 0;\n    return reverse64(x)", "return reverse64(x)", LAYOUT_TESTS,
           unreachable="a zero-width field's pattern is always 0, and 0 reversed by any amount is 0"),
    # Framing by length fields: src/decoder/framing.cpp, one walk that returns the index.
    Mutant("framing walk: a length as long as the length field refused", "src/decoder/framing.cpp",
           "if (size < static_cast<__int128>(f.need))",
           "if (size <= static_cast<__int128>(f.need))",
           ("tests/test_capture_framing.py", "tests/test_capture.py")),
    Mutant("framing walk: a packet that ends with the capture taken as partial", "src/decoder/framing.cpp",
           "if (size > static_cast<__int128>(rest.size()))",
           "if (size >= static_cast<__int128>(rest.size()))",
           ("tests/test_capture_framing.py", "tests/test_capture.py")),
    Mutant("framing walk: the adjustment subtracted", "src/decoder/framing.cpp",
           "static_cast<__int128>(value) + adjust",
           "static_cast<__int128>(value) - adjust",
           ("tests/test_capture_framing.py", "tests/test_capture.py")),
    Mutant("framing walk: a little-endian length read in one big-endian load", "src/decoder/framing.cpp",
           "const bool one_load = !f.little && !f.reverse",
           "const bool one_load = !f.reverse",
           ("tests/test_capture_framing.py", "tests/test_capture.py")),
    Mutant("framing walk: a cut length field reported with the previous packet's size", "src/decoder/framing.cpp",
           "                r.size = 0;\n                return r;",
           "                return r;",
           ("tests/test_capture_framing.py", "tests/test_capture.py")),
    Mutant("framing walk: a failing packet reported at the previous one's offset", "src/decoder/framing.cpp",
           "r.offset = at;\n            if (rest.size() < f.need)",
           "if (rest.size() < f.need)",
           ("tests/test_capture_framing.py", "tests/test_capture.py")),
    # Column element types, the index check, byte orders given as digits and
    # the capture package's recipe reader.
    Mutant("columns: a column type too narrow for the field accepted", COLUMNS,
           "return holds(type, D::range(bits));", "return holds(type, ValueRange{0, 0});",
           ("tests/test_capture_recipes.py", *CAPTURE_TESTS)),
    Mutant("columns: the index's size check multiplies and wraps", "src/capture/columns_module.cpp",
           "if (out.offsets.size() / most < out.index.count || out.sizes.size() / most < out.index.count ||",
           "if (out.offsets.size() < out.index.count * most || out.sizes.size() < out.index.count * most ||",
           ("tests/test_capture_recipes.py", *CAPTURE_TESTS)),
    Mutant("columns: a shuffled field read in one word, unshuffled", COLUMNS,
           "if (f.little || f.reverse || f.shuffle.count != 0 ||", "if (f.little || f.reverse ||",
           ("tests/test_capture_byte_orders.py",)),
    Mutant("columns: a shuffled and reversed field not mirrored", COLUMNS,
           "return f.reverse ? reverse_low_bits(v, f.bits) : v;", "return v;",
           ("tests/test_capture_byte_orders.py",)),
    Mutant("recipe reader: byte orders given as digits refused", "src/recipe/unpack_parameters.cpp",
           "const bool digits = shuffles && !k.byte_order.empty() &&", "const bool digits = false && !k.byte_order.empty() &&",
           ("tests/test_capture_byte_orders.py",)),
    Mutant("recipe reader: a shuffled text field accepted", "src/recipe/unpack_parameters.cpp",
           "if (shuffle && text_codec(*encoding)) {", "if (false && shuffle && text_codec(*encoding)) {",
           ("tests/test_capture_byte_orders.py",)),
    Mutant("recipe snapshot: a field without an offset placed at bit 0", "src/recipe/recipe_snapshot.cpp",
           "const u128 start = k.offset ? u128{*k.offset} : running;", "const u128 start = k.offset ? u128{*k.offset} : 0;",
           ("tests/test_capture_recipes.py",)),
    # Definitions decoded natively: src/decoder/definition_decoder.cpp places the packets,
    # src/capture/definition_decoder.cpp moves the fields after a dynamic size.
    Mutant("definition: a restriction decided by its last test alone", DEFINITION,
           "all = test_holds(test, *value) && all;", "all = test_holds(test, *value);", XTCE_TESTS),
    Mutant("definition: < tested as <=", DEFINITION,
           "case TestOperator::less: return a < b;", "case TestOperator::less: return a <= b;", XTCE_TESTS),
    Mutant("definition: a two's complement test value read unsigned", DEFINITION,
           "case Encoding::twos_complement: return decode_twos_complement(v, f.bits);",
           "case Encoding::twos_complement: return __int128{v};", XTCE_TESTS),
    Mutant("definition: a dynamic size that is not whole bytes taken", DEFINITION,
           " || std::fmod(bits, 8.0) != 0) return std::nullopt;", ") return std::nullopt;", XTCE_TESTS),
    Mutant("definition: a negative dynamic size taken", DEFINITION,
           "if (!(bits >= 0) || bits != std::floor(bits)", "if (bits != std::floor(bits)", XTCE_TESTS,
           unreachable="a negative size of whole bytes wraps to a shift past any packet, which the check that "
                       "every packet holds its segment refuses; the capture is then decoded in Python"),
    Mutant("definition: fields after a dynamic size not moved by it", DEFINITION_BINDING,
           "seg_offsets[i] = offsets[i] + shift[i];", "seg_offsets[i] = offsets[i] + before[i];", XTCE_TESTS),
    Mutant("definition: a dynamic field read after its own size", DEFINITION_BINDING,
           "at[i] = offsets[i] + before[i];", "at[i] = offsets[i] + shift[i];", XTCE_TESTS),
    Mutant("definition: packets as long as their container counted as longer", DEFINITION_BINDING,
           "longer += sizes[i] - shift[i] > need;", "longer += sizes[i] - shift[i] >= need;", XTCE_TESTS),
    Mutant("definition: a later field of a name not replacing an earlier one", DEFINITION_BINDING,
           "if (PyDict_SetItem(columns.get(), fields[j].name.get(), arrays[j].get()) < 0) return Outcome::error;",
           "if (!PyDict_Contains(columns.get(), fields[j].name.get()) &&\n"
           "            PyDict_SetItem(columns.get(), fields[j].name.get(), arrays[j].get()) < 0)\n"
           "            return Outcome::error;", XTCE_TESTS),
    Mutant("definition: a segment after a dynamic size given the jobs of every field before it", DEFINITION_BINDING,
           "const std::size_t first_job = node.jobs_before[k];", "const std::size_t first_job = node.jobs_before[0];",
           XTCE_TESTS),
    Mutant("definition: packet numbers counted from one", DEFINITION_BINDING,
           "if (owner[i] == node) *row++ = static_cast<std::int64_t>(i);",
           "if (owner[i] == node) *row++ = static_cast<std::int64_t>(i + 1);", XTCE_TESTS),
    Mutant("definition: unaligned binary fields cut on the byte grid", DEFINITION_BINDING,
           "if (start % 8 == 0 && bits % 8 == 0)", "if (true)", XTCE_TESTS),
    Mutant("definition: the prefix before each packet left on it", DEFINITION_BINDING,
           "framed.offsets[i] += static_cast<std::int64_t>(skip);", "", XTCE_TESTS),
    # The numeric decode table, which the parser and the column decoder share.
    Mutant("decode table: ones' complement read as two's complement", DECODE_TABLE,
           "case Encoding::ones_complement: return f(d::OnesComplement{});",
           "case Encoding::ones_complement: return f(d::TwosComplement{});", (*LAYOUT_TESTS, *CAPTURE_TESTS)),
    Mutant("decode table: signed packed BCD read as unsigned", DECODE_TABLE,
           "case Encoding::packed_bcd_signed: return f(d::PackedBcd<true>{});",
           "case Encoding::packed_bcd_signed: return f(d::PackedBcd<false>{});", ("tests/test_unpack_parameters.py",)),
    Mutant("decode table: a binary32 column given binary16 patterns", DECODE_TABLE,
           "f(d::Ieee754<std::uint32_t, decode_ieee754_f32>{})", "f(d::Ieee754<std::uint16_t, decode_ieee754_f32>{})",
           CAPTURE_TESTS),
    Mutant("decode table: an unsigned range one bit short (a 9-bit field in uint8)", DECODE_TABLE,
           "return {0, ranges::pow2(std::min<std::uint32_t>(bits, 64)) - 1};",
           "return {0, ranges::pow2(std::min<std::uint32_t>(bits, 64) - 1) - 1};",
           ("tests/test_capture_recipes.py", *CAPTURE_TESTS)),
    Mutant("decode table: signed packed BCD range as wide as unsigned", DECODE_TABLE,
           "const __int128 top = ranges::largest_bcd(nibbles == 0 ? 0 : nibbles - 1);",
           "const __int128 top = ranges::largest_bcd(nibbles);", ("tests/test_capture_recipes.py", *CAPTURE_TESTS)),
    Mutant("unpack: unsigned values made as signed ints", "src/recipe/unpack_parameters.cpp",
           "struct AsNumber<std::uint64_t> : AsU64 {};", "struct AsNumber<std::uint64_t> : AsI64 {};", LAYOUT_TESTS),
    # The integer-encoder table, which the builder and the column encoder share.
    Mutant("encode table: an unsigned value one bit too wide for its field accepted", ENCODE_TABLE,
           "if (bits < 64 && (v >> bits) != 0)", "if (bits < 64 && (v >> bits) > 1)", (*LAYOUT_TESTS, *CAPTURE_TESTS)),
    Mutant("encode table: sign-magnitude written as ones' complement", ENCODE_TABLE,
           "SignedInteger<encode_sign_magnitude>", "SignedInteger<encode_ones_complement>",
           (*LAYOUT_TESTS, *CAPTURE_TESTS)),
    Mutant("encode table: signed zoned decimal written as unsigned", ENCODE_TABLE,
           "case Encoding::bcd_signed: return f(i::UnpackedBcd<true>{});",
           "case Encoding::bcd_signed: return f(i::UnpackedBcd<false>{});", ("tests/test_pack_parameters.py",)),
    # The compiled layout (the native half of bitframe_capture.Layout).
    Mutant("layout: a packet one byte short read natively", LAYOUT_OBJECT,
           "+ c->unpack_end) / 8 <= view.size()", "+ c->unpack_end) / 8 <= view.size() + 1", LAYOUT_OBJECT_TESTS),
    Mutant("layout: the offset not added to a field's start", LAYOUT_OBJECT, "at.start += base;", "", LAYOUT_OBJECT_TESTS),
    Mutant("layout: an encoding the parser does not know read as unsigned", LAYOUT_OBJECT,
           "reads = reads && parser && byte_order;", "reads = reads && byte_order;", LAYOUT_OBJECT_TESTS),
    Mutant("layout: an encoding the builder does not know written as unsigned", LAYOUT_OBJECT,
           "writes = writes && builder && byte_order;", "writes = writes && byte_order;", LAYOUT_OBJECT_TESTS),
    Mutant("layout: a name no item has ignored", LAYOUT_OBJECT,
           "if (slot < 0) return false;  // a name no item has", "if (slot < 0) continue;", LAYOUT_OBJECT_TESTS),
    Mutant("layout: an item without a value packed as zero", LAYOUT_OBJECT,
           "if (picked[f.slot] == nullptr && f.value == nullptr) return nullptr;", "", LAYOUT_OBJECT_TESTS),
    Mutant("layout: a value given for a name replaces only its first item", LAYOUT_OBJECT,
           "const auto same = std::find(distinct.begin(), distinct.end(), at.name);",
           "const auto same = distinct.end();", LAYOUT_OBJECT_TESTS),
    Mutant("layout: a value the encoder refuses leaves the packet as it is", LAYOUT_OBJECT,
           "if (!f.writer(bytes, f.write, value)) {", "if (!f.writer(bytes, f.write, value) && PyErr_ExceptionMatches(PyExc_TypeError)) {",
           LAYOUT_OBJECT_TESTS),
    Mutant("layout: a little-endian field read by the big-endian routine", "src/recipe/unpack_parameters.cpp",
           "return f.bits <= 64 && f.order == ByteOrder::big && !f.reverse;", "return f.bits <= 64 && !f.reverse;",
           LAYOUT_OBJECT_TESTS),
    Mutant("builder: a mirrored field written by the routine for plain ones", "src/recipe/pack_parameters.cpp",
           "f.order == ByteOrder::big && !f.reverse && bad == nullptr;", "f.order == ByteOrder::big && bad == nullptr;",
           LAYOUT_TESTS),
    Mutant("layout: the packet sized one byte short", LAYOUT_OBJECT,
           "const std::uint64_t size = extent / 8 + (extent % 8 != 0);", "const std::uint64_t size = extent / 8;",
           LAYOUT_OBJECT_TESTS),
]
