"""bitframe_capture: captures into columns and back, checked against the
per-packet engines (unpack_parameters, pack_parameters) as the oracle."""

import ctypes
import math
import mmap
import random
import re
import struct
import sys
import threading
import time

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import bitframe
import bitframe_capture
from bitframe_capture import _columns, pack_columns, packet_offsets, unpack_columns
from recipes import item, run_in_threads

# Parser encodings drawn by the property test, with the widths worth drawing.
INTEGER_ENCODINGS = ["unsigned", "twos_complement", "ones_complement", "sign_magnitude",
                     "bcd", "bcd_signed", "packed_bcd", "packed_bcd_signed"]
FLOAT_ENCODINGS = ["ieee754_f16", "ieee754_f32", "ieee754_f64", "ieee754_f128", "ibm_f32"]
TEXT_ENCODINGS = ["utf8", "us_ascii", "iso_8859_1", "windows_1252", "utf16le", "utf-16BE"]

# Bytes that often make valid BCD digits, signs and zones, mixed with any byte.
BYTES = st.one_of(st.integers(0, 255), st.sampled_from([0x00, 0x09, 0x12, 0x34, 0x99, 0x31, 0xF5, 0xC1, 0xD7]))


@st.composite
def unpack_recipes(draw):
    recipe = []
    for i in range(draw(st.integers(0, 6))):
        # Mostly encodings that read any pattern, so that most captures decode;
        # BCD, text and the refused float formats fail often on random bytes.
        kind = draw(st.sampled_from(["int"] * 6 + ["bcd", "float", "float", "text"]))
        if kind in ("int", "bcd"):
            encoding = draw(st.sampled_from(INTEGER_ENCODINGS[:4] if kind == "int" else INTEGER_ENCODINGS[4:]))
            bits = draw(st.one_of(st.integers(0, 64), st.integers(0, 40), st.integers(65, 90)))
        elif kind == "float":
            encoding = draw(st.sampled_from(FLOAT_ENCODINGS[:3] * 4 + FLOAT_ENCODINGS[3:]))
            bits = draw(st.sampled_from([16, 32, 64, 128, 13, 40]))
        else:
            encoding = draw(st.sampled_from(TEXT_ENCODINGS))
            bits = draw(st.sampled_from([0, 8, 16, 32, 12, 64]))
        name = draw(st.sampled_from([f"f{i}", "dup"]))  # "dup": a later item replaces an earlier one
        it = item(name, encoding, bits, byte_order=draw(st.sampled_from(["big", "little", "LITTLE"])),
                  reverse_bits=draw(st.booleans()))
        if draw(st.integers(0, 3)) == 0:
            it["offset_bits"] = draw(st.integers(0, 100))
        recipe.append(it)
    return recipe


def per_packet(packets, recipe):
    """The oracle: unpack_parameters packet by packet; the first failure as
    (index, exception)."""
    rows = []
    for i, packet in enumerate(packets):
        try:
            rows.append(bitframe.unpack_parameters(packet, 0, recipe))
        except Exception as error:
            return rows, (i, error)
    return rows, None


def same_value(element, expected):
    if isinstance(expected, float):
        got = float(element)
        return (math.isnan(got) and math.isnan(expected)) or struct.pack("<d", got) == struct.pack("<d", expected)
    if isinstance(expected, int):
        return isinstance(element, np.integer) and int(element) == expected
    return type(element) is str and element == expected


def check_against_parser(data, packets, offsets, recipe, **framing):
    rows, failure = per_packet(packets, recipe)
    if failure is not None:
        i, expected = failure
        with pytest.raises(type(expected)) as caught:
            unpack_columns(data, recipe, **framing)
        assert str(caught.value) == str(expected)
        # The parser's own notes (the item), then the packet's place.
        assert caught.value.__notes__ == [*getattr(expected, "__notes__", []), f"packet {i} at byte offset {offsets[i]}"]
        return
    columns = unpack_columns(data, recipe, **framing)
    if rows:
        assert list(columns) == list(rows[0])
    for name, column in columns.items():
        assert column.shape == (len(packets),) and not np.shares_memory(column, np.frombuffer(data, np.uint8))
        for i, row in enumerate(rows):
            assert same_value(column[i], row[name]), (name, i, column[i], row[name])


@settings(max_examples=300, deadline=None)
@given(unpack_recipes(), st.integers(1, 80), st.integers(0, 12), st.data())
def test_fixed_size_columns_equal_the_per_packet_parser(recipe, size, count, data):
    capture = bytes(data.draw(st.lists(BYTES, min_size=size * count, max_size=size * count)))
    packets = [capture[i * size:(i + 1) * size] for i in range(count)]
    check_against_parser(capture, packets, [i * size for i in range(count)], recipe, packet_bytes=size)


@settings(max_examples=150, deadline=None)
@given(unpack_recipes(), st.lists(st.lists(BYTES, min_size=0, max_size=20), max_size=10))
def test_length_framed_columns_equal_the_per_packet_parser(recipe, bodies):
    # Each packet: a 1-byte length (its size - 1), then its body.
    packets = [bytes([len(body)] + body) for body in bodies]
    offsets = np.cumsum([0] + [len(p) for p in packets])[:-1].tolist()
    capture = b"".join(packets)
    length = {"encoding": "unsigned", "bits": 8, "offset_bits": 0}
    check_against_parser(capture, packets, offsets, recipe, length_field=length, length_adjust=1)


@settings(max_examples=40, deadline=None)
@given(unpack_recipes(), st.integers(200, 900), st.integers(0, 2**32 - 1))
def test_long_length_framed_captures_equal_the_per_packet_parser(recipe, count, seed):
    # Captures of several blocks of packets, framed and read in one walk: a
    # refusal or a value in a later block lands at its own packet.
    rng = random.Random(seed)
    sizes = [rng.randrange(21) if rng.random() < 0.002 else rng.randrange(12, 40) for _ in range(count)]
    packets = [bytes([n] + [rng.choice([rng.randrange(256), 0x12, 0x99, 0x41])
                            for _ in range(n)]) for n in sizes]
    offsets = np.cumsum([0] + [len(p) for p in packets])[:-1].tolist()
    length = {"encoding": "unsigned", "bits": 8, "offset_bits": 0}
    check_against_parser(b"".join(packets), packets, offsets, recipe, length_field=length, length_adjust=1)


TURNED_FIELDS = [
    # (name, encoding, bits, byte_order, reverse_bits), back to back from bit 4
    ("current", "ieee754_f32", 32, "little", False),
    ("temp", "twos_complement", 12, "little", False),
    ("rev", "unsigned", 13, "big", True),
    ("both", "sign_magnitude", 24, "little", True),
    ("small", "unsigned", 5, "little", True),
    ("wide", "unsigned", 70, "little", False),
    ("bcd", "packed_bcd", 16, "little", False),
    ("last", "twos_complement", 16, "little", True),  # its word loaded back from the packet's end
]


@pytest.mark.parametrize(("framing", "refusal"), [("fixed", None), ("fixed", "digit"), ("framed", None),
                                                  ("framed", "digit"), ("framed", "short")])
def test_turned_fields_over_many_packets_equal_the_per_packet_parser(framing, refusal):
    # Little-endian and reversed fields are read by word loads and
    # turned around a stretch of packets at a time; over several stretches
    # and blocks, every value is the parser's, and a refusal (a bad BCD digit,
    # a packet too short for the last field) lands at its own packet, past
    # the first stretches.
    rng = np.random.default_rng(7)
    recipe = [item(name, encoding, bits, byte_order=order, reverse_bits=reverse)
              for name, encoding, bits, order, reverse in TURNED_FIELDS]
    recipe[0]["offset_bits"] = 4
    head = 48 if framing == "framed" else 0
    if head:
        recipe = [item("header", "unsigned", 48)] + [dict(r, offset_bits=r["offset_bits"] + head) if "offset_bits" in r
                                                     else r for r in recipe]
    body_bits = 4 + sum(f[2] for f in TURNED_FIELDS)
    body_bytes = -(-body_bits // 8)
    count = 3000
    bodies = [bytearray(rng.integers(0, 256, body_bytes, dtype=np.uint8).tobytes()) for _ in range(count)]
    # BCD digits that read: the field's two bytes hold digits only.
    at = (4 + sum(f[2] for f in TURNED_FIELDS[:[f[0] for f in TURNED_FIELDS].index("bcd")])) // 8
    for i, b in enumerate(bodies):
        b[at:at + 2] = bytes([0x12, 0x34]) if not (refusal == "digit" and i == 1801) else b"\x1f\x34"
    if framing == "fixed":
        packets = [bytes(b) for b in bodies]
        options = {"packet_bytes": body_bytes}
    else:
        packets = [space_packet(1, bytes(b) + bytes(i % 3)) for i, b in enumerate(bodies)]
        if refusal == "short":
            packets[2222] = space_packet(1, bytes(bodies[2222][:-1]))
        options = {"length_field": CCSDS_LENGTH, "length_adjust": 7}
    offsets = np.cumsum([0] + [len(p) for p in packets])[:-1].tolist()
    check_against_parser(b"".join(packets), packets, offsets, recipe, **options)


@pytest.fixture(params=["none", "avx2", "avx512"])
def lanes(request):
    # Each kind of lane in turn (and none: the column loops alone), so that
    # every kernel is checked on a processor that has several.
    if request.param not in _columns.runnable_lanes():
        pytest.skip(f"this processor has no {request.param} lanes")
    before = _columns.row_lanes(request.param)
    yield request.param
    _columns.row_lanes(before)


GROUPED_FIELDS = [
    # (encoding, bits, byte_order), back to back from bit 0: fields that
    # sixteen 32-bit or eight 64-bit lanes read side by side, of every kind
    # a lane decodes, on and off the byte grid, and between them fields that
    # no lane takes. Bytes 0-33: a group of sixteen 32-bit lanes (AVX2:
    # groups of eight, four in each 16-byte window).
    ("unsigned", 3, "big"), ("twos_complement", 5, "big"), ("ones_complement", 9, "big"),
    ("sign_magnitude", 7, "big"), ("unsigned", 25, "big"), ("twos_complement", 25, "big"),
    ("sign_magnitude", 1, "big"), ("ones_complement", 1, "big"), ("ieee754_f16", 16, "big"),
    ("unsigned", 4, "big"), ("ones_complement", 32, "big"), ("sign_magnitude", 32, "big"),
    ("twos_complement", 32, "little"), ("unsigned", 16, "little"), ("twos_complement", 24, "little"),
    ("ieee754_f32", 32, "little"),
    # Byte 33: a BCD byte (no lane); a second 32-bit group from byte 34.
    ("packed_bcd", 8, "big"), ("unsigned", 5, "little"), ("unsigned", 3, "big"), ("ieee754_f32", 32, "big"),
    # Bytes 39-96: eight 64-bit lanes (the 6-bit field joins the 32-bit group).
    ("twos_complement", 57, "big"), ("ones_complement", 40, "big"), ("sign_magnitude", 33, "big"),
    ("unsigned", 6, "big"), ("unsigned", 64, "big"), ("ones_complement", 64, "big"),
    ("sign_magnitude", 64, "big"), ("ieee754_f64", 64, "little"), ("twos_complement", 48, "little"),
    # A little-endian field off whole bytes (no lane); then a 32-bit window
    # that ends 65 bytes past the second group's first: a group of its own;
    # 32 bits off the grid, in a 64-bit lane.
    ("unsigned", 12, "little"), ("twos_complement", 25, "big"), ("unsigned", 32, "big"),
    # Patterns wider or narrower than their floats.
    ("ieee754_f16", 40, "big"), ("ieee754_f32", 45, "big"), ("ieee754_f16", 13, "big"),
    ("twos_complement", 20, "big"),
]
BCD_BYTE = 33


@pytest.mark.parametrize("framing", ["fixed", "framed", "framed-short"])
@pytest.mark.parametrize("count", [15, 16, 1000, 2063])
def test_grouped_fields_equal_the_per_packet_parser(framing, count, lanes):
    # Packets of bytes that make the extreme patterns (all ones: negative
    # zero; a sign bit alone) often, with the fields again 100 bytes on, in
    # groups of their own. Counts that are not a multiple of 16 leave
    # packets to the column loops at each block's end; framed, packets of
    # mixed sizes, and one cut short: refused at its own packet.
    rng = np.random.default_rng(count)
    recipe = [item(f"f{k}", encoding, bits, byte_order=order) for k, (encoding, bits, order) in enumerate(GROUPED_FIELDS)]
    body_bits = sum(bits for _, bits, _ in GROUPED_FIELDS)
    recipe[0]["offset_bits"] = 0
    recipe += [{**it, "name": it["name"] + "_far", **({"offset_bits": 800} if k == 0 else {})}
               for k, it in enumerate(recipe)]
    size = 100 + -(-body_bits // 8)
    bodies = rng.choice(np.array([0x00, 0xFF, 0x80, 0x7F, 0x01, 0x12], np.uint8), (count, size))
    bodies[rng.random((count, size)) < 0.5] = rng.integers(0, 256, dtype=np.uint8)
    bodies[:, [BCD_BYTE, 100 + BCD_BYTE]] = 0x12  # the BCD fields' bytes: digits
    if framing == "fixed":
        packets = [row.tobytes() for row in bodies]
        options = {"packet_bytes": size}
    else:
        recipe = [dict(r, offset_bits=r["offset_bits"] + 48) if "offset_bits" in r else r for r in recipe]
        packets = [space_packet(1, row.tobytes() + bytes(i % 3)) for i, row in enumerate(bodies)]
        if framing == "framed-short":
            packets[count * 2 // 3] = space_packet(1, bodies[0].tobytes()[:size - 1])
        options = {"length_field": CCSDS_LENGTH, "length_adjust": 7}
    offsets = np.cumsum([0] + [len(p) for p in packets])[:-1].tolist()
    check_against_parser(b"".join(packets), packets, offsets, recipe, **options)


@pytest.mark.parametrize("fields", [
    # AVX2 lanes fill each half of a register from 16 bytes of the packet,
    # from the first field's byte on: a 16-bit field at byte 14 ends inside
    # them, one at byte 15 ends a byte past and goes in the other half.
    pytest.param([("unsigned", 8, 0), ("twos_complement", 16, 14), ("unsigned", 8, 39)], id="16-bytes"),
    pytest.param([("unsigned", 8, 0), ("twos_complement", 16, 15), ("unsigned", 8, 39)], id="17-bytes"),
    # AVX-512 lanes load 64 bytes from the first field's byte, then 64 from
    # the first field past them (byte 70): a 32-bit field at byte 130 ends
    # inside the second load, one at byte 131 a byte past.
    pytest.param([("unsigned", 8, 0), ("unsigned", 8, 1), ("unsigned", 8, 70), ("twos_complement", 8, 71),
                  ("unsigned", 32, 130)], id="second-64-bytes"),
    pytest.param([("unsigned", 8, 0), ("unsigned", 8, 1), ("unsigned", 8, 70), ("twos_complement", 8, 71),
                  ("unsigned", 32, 131)], id="second-65-bytes"),
])
def test_fields_either_side_of_a_window_edge(fields, lanes):
    rng = np.random.default_rng(len(fields))
    recipe = [item(f"f{k}", encoding, bits, offset_bits=8 * byte) for k, (encoding, bits, byte) in enumerate(fields)]
    packets = [rng.integers(0, 256, 140, dtype=np.uint8).tobytes() for _ in range(64)]
    check_against_parser(b"".join(packets), packets, [140 * i for i in range(64)], recipe, packet_bytes=140)


@pytest.mark.parametrize("byte_order", ["big", "little"])
def test_length_fields_are_read_in_their_byte_order(byte_order):
    # A 16-bit length after a 2-byte sync word; 300 reads as 11,265 in the other order.
    fmt = ">H" if byte_order == "big" else "<H"
    packets = [b"\xab\xcd" + struct.pack(fmt, n) + bytes(n) for n in (3, 300, 0, 17)]
    offsets = np.cumsum([0] + [len(p) for p in packets])[:-1].tolist()
    length = {"encoding": "unsigned", "bits": 16, "offset_bits": 16, "byte_order": byte_order}
    assert packet_offsets(b"".join(packets), length_field=length, length_adjust=4).tolist() == offsets


# Every width's extremes: the column type must hold them.
@pytest.mark.parametrize(("start", "bits", "size"), [
    pytest.param(1, 64, 9, id="64-bits-at-bit-1"),          # spans 65 bits of a word: two loads
    pytest.param(7, 58, 9, id="58-bits-at-bit-7"),          # spans 65 bits
    pytest.param(0, 64, 9, id="64-bits-at-bit-0"),          # spans one word exactly
    pytest.param(6, 58, 8, id="58-bits-at-bit-6-8-bytes"),  # the whole packet is the word
    pytest.param(13, 51, 9, id="near-the-end"),             # the word moved back from the packet's end
])
def test_fields_at_the_edge_of_one_word(start, bits, size):
    # Whether one 8-byte load holds a field is decided once per column; a
    # field that needs one bit more must not be read from one word.
    rng = np.random.default_rng(bits * 100 + start)
    packets = [bytes(rng.integers(0, 256, size, dtype=np.uint8)) for _ in range(64)]
    recipe = [item("f", "unsigned", bits, offset_bits=start)]
    column = unpack_columns(b"".join(packets), recipe, packet_bytes=size)["f"]
    assert column.tolist() == [bitframe.unpack_parameters(p, 0, recipe)["f"] for p in packets]


@pytest.mark.parametrize(("encoding", "bits", "dtype", "values"), [
    ("unsigned", 0, np.uint8, [0]),
    ("unsigned", 11, np.uint16, [0, 2047]),
    ("unsigned", 64, np.uint64, [0, 2**64 - 1]),
    ("twos_complement", 8, np.int8, [-128, 127]),
    ("twos_complement", 24, np.int32, [-(2**23), 2**23 - 1]),
    ("twos_complement", 33, np.int64, [-(2**32), 2**32 - 1]),
    ("ones_complement", 16, np.int16, [-(2**15 - 1), 2**15 - 1]),
    ("sign_magnitude", 9, np.int16, [-255, 255]),
    ("sign_magnitude", 64, np.int64, [-(2**63 - 1), 2**63 - 1]),
    ("bcd", 16, np.uint8, [0, 99]),
    ("bcd", 40, np.uint32, [0, 99999]),
    ("bcd_signed", 24, np.int16, [-999, 999]),
    ("packed_bcd", 36, np.uint32, [0, 999999999]),
    ("packed_bcd", 64, np.uint64, [0, 10**16 - 1]),
    ("packed_bcd_signed", 40, np.int32, [-999999999, 999999999]),
])
def test_integer_columns_are_the_narrowest_type_holding_every_value(encoding, bits, dtype, values):
    packets = [bitframe.pack_parameters([item("v", encoding, bits, value=v)]) for v in values]
    size = len(packets[0]) or 1
    capture = b"".join(p.ljust(size, b"\0") for p in packets)
    column = unpack_columns(capture, [item("v", encoding, bits)], packet_bytes=size)["v"]
    assert column.dtype == dtype
    assert column.tolist() == values


def test_float_and_text_column_types():
    recipe = [item("h", "ieee754_f16", 16), item("s", "ieee754_f32", 32), item("d", "ieee754_f64", 64),
              item("t", "us_ascii", 16)]
    columns = unpack_columns(bytes(range(16)) * 2, recipe, packet_bytes=16)
    assert [c.dtype for c in columns.values()] == [np.float16, np.float32, np.float64, np.dtypes.StringDType()]


@pytest.mark.parametrize("encoding, fill", [
    pytest.param("us_ascii", b"abcdefghijklmnopqrstuvwxyz", id="ascii"),
    pytest.param("us_ascii", b"a\0b\0\0", id="ascii-with-nuls"),
    pytest.param("iso_8859_1", b"\xe9a\xff", id="latin1-grows-in-utf8"),
    pytest.param("utf8", "é€a".encode(), id="utf8"),
])
def test_texts_of_every_length_around_the_element_size(encoding, fill):
    # numpy keeps texts of up to 15 UTF-8 bytes inside the element and longer
    # ones beside it: every length on both sides, as the parser reads them,
    # and the column stays a column numpy can change and copy.
    packets = []
    for n in range(0, 21):
        raw = (fill * 21)[:n]
        if encoding == "utf8":
            raw = raw.decode("utf-8", "ignore").encode()
        packets.append(raw.ljust(20, b" ")[:20])
    capture = b"".join(packets)
    recipe = [item("t", encoding, 20 * 8)]
    column = unpack_columns(capture, recipe, packet_bytes=20)["t"]
    expected = [bitframe.unpack_parameters(p, 0, recipe)["t"] for p in packets]
    assert column.tolist() == expected
    assert np.strings.str_len(column).tolist() == [len(t) for t in expected]
    copied = column.copy()
    column[1:] = column[:-1]
    column[0] = "x" * 40
    assert column.tolist() == ["x" * 40] + expected[:-1]
    assert copied.tolist() == expected
    assert (np.sort(copied) == np.sort(np.array(expected, dtype=np.dtypes.StringDType()))).all()


@pytest.mark.parametrize("width", [16, 17, 255, 256])
@pytest.mark.parametrize("framed", [False, True], ids=["fixed", "framed"])
def test_many_long_texts_and_the_column_afterwards(width, framed):
    # Texts longer than an element live in the array's arena, which the
    # decode grows at once for the whole column: over 4 MB of them here, in
    # two columns (one with its odd packet, whose texts are not ASCII), then
    # numpy's own changes to the column: longer texts, shorter ones, copies.
    # numpy writes a new text over an old one in the arena when the old one's
    # length says it fits: texts 10 and 11 are replaced with longer ones,
    # which must not spill into texts 12 on.
    count = (4 << 20) // width + 100
    odd = count // 2 + 3
    rng = np.random.default_rng(width)
    body = rng.integers(0x20, 0x7F, (count, 2 * width), dtype=np.uint8)
    body[odd, width:width + 2] = list("é".encode())
    recipe = [item("a", "us_ascii", 8 * width), item("b", "utf8", 8 * width)]
    packets = [bytes(row) for row in body]
    framing = {"packet_bytes": 2 * width}
    if framed:
        recipe = [item("header", "unsigned", 48)] + recipe
        packets = [space_packet(1, p + bytes(i % 3)) for i, p in enumerate(packets)]
        framing = {"length_field": CCSDS_LENGTH, "length_adjust": 7}
    columns = unpack_columns(b"".join(packets), recipe, **framing)
    for name in "ab":
        expected = [bitframe.unpack_parameters(p, 0, recipe)[name] for p in packets[odd - 300:odd + 300]]
        assert columns[name][odd - 300:odd + 300].tolist() == expected
        column = columns[name]
        first, last = column[0], column[-1]
        assert [first, last] == [bitframe.unpack_parameters(packets[i], 0, recipe)[name] for i in (0, -1)]
        copied = column.copy()
        column[0] = "x" * 1000
        column[1] = "short"
        column[-1] = last + "y"
        column[2:5] = column[5:8]
        column[10] = "z" * (width + 1)
        column[11] = "w" * 120
        assert column[0] == "x" * 1000 and column[1] == "short" and column[-1] == last + "y"
        assert column[2:5].tolist() == copied[5:8].tolist()
        assert column[10:12].tolist() == ["z" * (width + 1), "w" * 120]
        assert column[12:20].tolist() == copied[12:20].tolist()
        assert copied[0] == first and copied[-1] == last
        assert (np.strings.str_len(copied) == width - (name == "b") * (np.arange(count) == odd)).all()


@pytest.mark.parametrize("width", [17, 40, 256])
@pytest.mark.parametrize("keyed", [False, True], ids=["framed", "keyed"])
def test_a_framed_packet_too_short_for_a_wide_text_is_refused(width, keyed):
    # Texts of over 16 bytes are copied a block of packets at a time too:
    # a packet in the middle of a block that ends before the text does
    # stops the column there, as the parser says, in one framing walk and
    # in the packets of a key.
    recipe = [item("header", "unsigned", 48), item("t", "us_ascii", 8 * width)]
    packets = [space_packet(1, bytes([0x41 + i % 26]) * (width if i != 200 else width // 2)) for i in range(300)]
    framing = {"length_field": CCSDS_LENGTH, "length_adjust": 7}
    if keyed:
        framing["key_field"] = APID
    reader = {1: recipe} if keyed else recipe
    with pytest.raises(ValueError, match="packet 200 at byte offset"):
        unpack_columns(b"".join(packets), reader, **framing)
    columns = unpack_columns(b"".join(packets[:200]), reader, **framing)
    assert (columns[1] if keyed else columns)["t"].tolist() == [chr(0x41 + i % 26) * width for i in range(200)]


@pytest.mark.parametrize("width", [17, 20, 24, 41])
@pytest.mark.parametrize("encoding", ["us_ascii", "iso_8859_1"])
def test_a_high_byte_only_in_a_wide_texts_last_word(width, encoding):
    # A wide text's last bytes come from a word of their own, which must be
    # checked for ASCII as the others are: US-ASCII refuses the packet,
    # ISO 8859-1 reads the byte as its character.
    packets = [bytes([0x61 + i % 26]) * (width - 1) + (b"\xe9" if i == 77 else b"z") for i in range(300)]
    recipe = [item("t", encoding, 8 * width)]
    capture = b"".join(packets)
    if encoding == "us_ascii":
        with pytest.raises(ValueError, match="packet 77 at byte offset"):
            unpack_columns(capture, recipe, packet_bytes=width)
    else:
        column = unpack_columns(capture, recipe, packet_bytes=width)["t"]
        assert column.tolist() == [bitframe.unpack_parameters(p, 0, recipe)["t"] for p in packets]
        assert column[77].endswith("é")


# Text fields of every width from 0 to 17 bytes, side by side in each packet.
SHORT_TEXT_WIDTHS = range(18)


@pytest.mark.parametrize("encoding, odd, text", [
    pytest.param("us_ascii", None, None, id="ascii"),
    pytest.param("us_ascii", 700, lambda n: b"a" * (n - 1) + b"\xe9", id="ascii-refuses-a-high-byte"),
    pytest.param("utf8", 300, lambda n: b"a" * (n % 2) + "é".encode() * (n // 2), id="utf8-two-byte-characters"),
    pytest.param("utf8", 257, lambda n: b"a" * (n - 1) + b"\xc3", id="utf8-cut-character"),
    pytest.param("iso_8859_1", 511, lambda n: b"\xe9" * n, id="latin1"),
    pytest.param("windows_1252", 256, lambda n: b"a" * (n // 2) + b"\x80" * (n - n // 2), id="windows-1252"),
    pytest.param("utf-16BE", 600, lambda n: "é€".encode("utf-16-be") * (n // 4) + b"\0a" * (n % 4 // 2),
                 id="utf16-text-by-text"),
])
@pytest.mark.parametrize("placing", ["aligned", "framed", "little", "off-byte"])
def test_short_texts_of_every_width_over_many_blocks(encoding, odd, text, placing):
    # Short whole-byte texts at byte boundaries are copied a block of packets
    # at a time and handed over together when the block is all ASCII; a block
    # with any other byte goes text by text. Every width on both sides of 8,
    # 15 and 16 bytes, over blocks on either side of an odd packet (its texts
    # not ASCII, or refused by the codec), as the parser reads each packet, or
    # the parser's exception for the first packet it refuses. Texts that start
    # inside a byte are moved up by their first bit on the way (up to 15
    # bytes); byte-swapped fields and UTF-16 (of even widths) take the
    # text-by-text way throughout.
    rng = np.random.default_rng(len(placing) * 1000 + (odd or 0))
    count = 1000
    widths = [n for n in SHORT_TEXT_WIDTHS if n % 2 == 0 or not encoding.startswith("utf-16")]
    bodies = [b"".join(text(n) if i == odd and n else bytes(rng.integers(0x20, 0x7F, n, dtype=np.uint8))
                       for n in widths) for i in range(count)]
    order = "little" if placing == "little" else "big"
    recipe = [item(f"t{n}", encoding, 8 * n, byte_order=order) for n in widths]
    if placing == "off-byte":
        # A spacer of 1 to 7 bits before each text, so that the texts start
        # at every bit of a byte; zero bits, then the texts' own.
        gaps = [w % 7 + 1 for w in widths]
        recipe = [r for g, t in zip(gaps, recipe) for r in (item(f"gap{t['name']}", "unsigned", g), t)]
        pad = -sum(gaps) % 8
        recipe.append(item("pad", "unsigned", pad or 8))
        bits = [sum(gaps) + 8 * sum(widths) + (pad or 8)]
        bodies = [int("".join("0" * g + format(int.from_bytes(b[sum(widths[:k]):sum(widths[:k + 1])], "big"),
                                               f"0{8 * n}b") if n else "0" * g
                              for k, (g, n) in enumerate(zip(gaps, widths))) + "0" * (pad or 8), 2)
                  .to_bytes(bits[0] // 8, "big") for b in bodies]
    framing = {"packet_bytes": len(bodies[0])}
    packets = bodies
    if placing == "framed":
        # Packets of several sizes, each framed by its length: the fields
        # follow the 6-byte header, with spare bytes after them.
        recipe = [item("header", "unsigned", 48)] + recipe
        packets = [space_packet(1, b + bytes(i % 5)) for i, b in enumerate(bodies)]
        framing = {"length_field": CCSDS_LENGTH, "length_adjust": 7}
    capture = b"".join(packets)
    expected = []
    for i, p in enumerate(packets):
        try:
            expected.append(bitframe.unpack_parameters(p, 0, recipe))
        except ValueError as e:
            with pytest.raises(ValueError) as caught:
                unpack_columns(capture, recipe, **framing)
            assert str(caught.value) == str(e) and caught.value.__notes__[-1].startswith(f"packet {i} at byte")
            return
    # The widest field numpy keeps inside its element.
    inside = f"t{max(n for n in widths if n <= 15)}"
    assert odd is None or any(ord(c) > 127 for c in expected[odd][inside])
    columns = unpack_columns(capture, recipe, **framing)
    for n in widths:
        assert columns[f"t{n}"].tolist() == [e[f"t{n}"] for e in expected], n
    # numpy reads, copies and changes the elements written straight.
    column = columns[inside]
    assert np.strings.str_len(column).tolist() == [len(e[inside]) for e in expected]
    column[3] = "x" * 40
    assert column.copy().tolist()[2:4] == [expected[2][inside], "x" * 40]


@settings(max_examples=150, deadline=None)
@given(st.data())
def test_pack_columns_equals_pack_parameters_row_by_row(data):
    recipe, columns = [], {}
    n = data.draw(st.integers(0, 6))
    for i in range(data.draw(st.integers(1, 5))):
        encoding, bits, values = data.draw(st.sampled_from([
            ("unsigned", 13, st.integers(0, 2**13 - 1)),
            ("twos_complement", 24, st.integers(-(2**23), 2**23 - 1)),
            ("sign_magnitude", 7, st.integers(-63, 63)),
            ("packed_bcd", 12, st.integers(0, 999)),
            ("ieee754", 32, st.floats(width=32)),
            ("ieee754", 64, st.floats()),
            ("utf8", 32, st.text("abcé", min_size=2, max_size=2)),
        ]))
        it = item(f"f{i}", encoding, bits, value=data.draw(values), byte_order=data.draw(st.sampled_from(["big", "little"])),
                  reverse_bits=data.draw(st.booleans()))
        recipe.append(it)
        if data.draw(st.booleans()):
            column = data.draw(st.lists(values, min_size=n, max_size=n))
            if encoding != "utf8" and data.draw(st.booleans()):
                column = np.array(column, dtype=np.float32 if bits == 32 and encoding == "ieee754" else None)
            columns[it["name"]] = column
    if not columns:
        columns["f0"] = [recipe[0]["value"]] * n
    expected = b"".join(
        bitframe.pack_parameters([dict(it, value=columns[it["name"]][i]) if it["name"] in columns else it
                                  for it in recipe])
        for i in range(n))
    assert pack_columns(recipe, columns) == expected


PACK_FAMILIES = [("ieee754", [16, 32, 64]), ("mil_std_1750a", [32, 48]), ("ibm", [32, 64]), ("dec", [32, 64]),
                 ("ti", [32, 40]), ("ieee754_1985", [32, 64])]
PACK_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64, np.float32,
               np.float64, ">i4", ">f8"]


def pack_outcome(function):
    try:
        return function()
    except Exception as error:
        return type(error), str(error), getattr(error, "__notes__", [])[-1:]


@settings(max_examples=200, deadline=None)
@given(st.data())
def test_pack_columns_native_loop_equals_pack_parameters(data):
    # Numeric fields fed from numpy arrays of any element type and any values
    # (some out of range, so that a row in the middle is refused), at odd
    # widths, either byte order, reversed or not, some at explicit offsets,
    # beside fields that keep their own value.
    n = data.draw(st.integers(1, 40))
    recipe, columns, at = [], {}, 0
    for i in range(data.draw(st.integers(1, 6))):
        if data.draw(st.booleans()):
            encoding = data.draw(st.sampled_from(INTEGER_ENCODINGS))
            bits = data.draw(st.integers(0, 64))
        else:
            family, widths = data.draw(st.sampled_from(PACK_FAMILIES))
            encoding, bits = family, data.draw(st.sampled_from(widths))
        dtype = np.dtype(data.draw(st.sampled_from(PACK_DTYPES)))
        if dtype.kind == "f":
            values = st.floats(width=32 if dtype.itemsize == 4 else 64)
        else:
            info = np.iinfo(dtype)
            low, high = int(info.min), int(info.max)
            values = st.one_of(st.integers(-3, 3), st.integers(0, 2**bits - 1) if 0 < bits < 64 else st.integers(0, 9),
                               st.integers(low, high)).map(lambda v, low=low, high=high: min(max(v, low), high))
        at += data.draw(st.sampled_from([0, 0, 3, 8]))
        it = item(f"f{i}", encoding, bits, value=0, byte_order=data.draw(st.sampled_from(["big", "little"])),
                  reverse_bits=data.draw(st.booleans()))
        if data.draw(st.booleans()):
            it["offset_bits"] = at
        at += bits
        recipe.append(it)
        if data.draw(st.integers(0, 3)):
            column = data.draw(st.lists(values, min_size=n, max_size=n))
            columns[it["name"]] = np.array(column, dtype=dtype)
    if not columns:
        columns["f0"] = np.zeros(n, np.uint8)
    rows = [[dict(it, value=columns[it["name"]][i]) if it["name"] in columns else it for it in recipe]
            for i in range(n)]

    def expected():
        packets = []
        for i, row in enumerate(rows):
            try:
                packets.append(bitframe.pack_parameters(row))
            except Exception as error:
                error.add_note(f"packet {i}")
                raise
        return b"".join(packets)

    assert pack_outcome(lambda: pack_columns(recipe, columns)) == pack_outcome(expected)


def test_pack_columns_takes_the_native_loop(monkeypatch):
    calls = []
    native = bitframe_capture._columns.pack
    monkeypatch.setattr(bitframe_capture._columns, "pack", lambda *a: calls.append(a) or native(*a))
    recipe = [item("a", "unsigned", 5, value=3), item("b", "twos_complement", 11, value=0),
              item("c", "ieee754", 32, value=0.0, byte_order="little")]
    b = np.arange(-1000, 1000, dtype=np.int16)
    packed = pack_columns(recipe, {"b": b, "c": b / 4})
    assert len(calls) == 1
    assert packed == b"".join(bitframe.pack_parameters([recipe[0], dict(recipe[1], value=int(v)),
                                                        dict(recipe[2], value=v / 4)]) for v in b.tolist())
    # A value the loop refuses: the builder's own exception, from that row.
    b[1500] = 1024
    with pytest.raises(ValueError) as caught:
        pack_columns(recipe, {"b": b})
    assert caught.value.__notes__[-1] == "packet 1500"


def test_pack_columns_count_and_errors():
    recipe = [item("a", "unsigned", 8, value=7), item("b", "unsigned", 8, value=1)]
    assert pack_columns(recipe, {}, count=3) == b"\x07\x01" * 3
    assert pack_columns(recipe, {"b": np.array([1, 2], np.uint8)}) == b"\x07\x01\x07\x02"
    with pytest.raises(ValueError, match="count is needed"):
        pack_columns(recipe, {})
    with pytest.raises(ValueError, match="differ in length"):
        pack_columns(recipe, {"a": [1], "b": [1, 2]})
    with pytest.raises(ValueError) as caught:
        pack_columns(recipe, {"a": [1, 300]})
    assert caught.value.__notes__ == ["recipe item 0 ('a'), key 'value'", "packet 1"]
    # From an array (the native loop), a value one bit too wide for its field.
    with pytest.raises(ValueError) as caught:
        pack_columns(recipe, {"a": np.array([1, 256], np.uint16)})
    assert caught.value.__notes__ == ["recipe item 0 ('a'), key 'value'", "packet 1"]
    # A negative value for a 64-bit unsigned field: no width check is left to refuse it.
    with pytest.raises(ValueError) as caught:
        pack_columns([item("u", "unsigned", 64, value=0)], {"u": np.array([5, -1], np.int64)})
    assert caught.value.__notes__ == ["recipe item 0 ('u'), key 'value'", "packet 1"]
    # And 2**63 from a uint64 column for a 64-bit signed field: no width check either.
    with pytest.raises(ValueError) as caught:
        pack_columns([item("s", "twos_complement", 64, value=0)], {"s": np.array([5, 2**63], np.uint64)})
    assert caught.value.__notes__ == ["recipe item 0 ('s'), key 'value'", "packet 1"]


CCSDS_LENGTH = {"encoding": "unsigned", "bits": 16, "offset_bits": 32}
APID = {"encoding": "unsigned", "bits": 11, "offset_bits": 5}


def space_packet(apid, body):
    return struct.pack(">HHH", 0x0800 | apid, 0xC000, len(body) - 1) + body


@pytest.mark.parametrize(("capture", "framing", "message"), [
    pytest.param(b"\1" * 10, {"packet_bytes": 4}, "trailing partial packet at byte offset 8: 2 bytes of a 4-byte",
                 id="fixed-trailing"),
    pytest.param(b"\1" * 8, {"packet_bytes": 0}, "packet_bytes must be positive", id="fixed-zero"),
    pytest.param(space_packet(1, b"ab") + b"\0\1\2", {"length_field": CCSDS_LENGTH, "length_adjust": 7},
                 "trailing partial packet at byte offset 8: 3 bytes, fewer than the 6", id="cut-length-field"),
    pytest.param(space_packet(1, b"ab")[:7], {"length_field": CCSDS_LENGTH, "length_adjust": 7},
                 r"byte offset 0: its length field gives 8 bytes, past the end of the capture \(7 bytes left\)",
                 id="length-past-end"),
    pytest.param(b"\0" * 12, {"length_field": CCSDS_LENGTH, "length_adjust": 0},
                 "byte offset 0 gives a size of 0 bytes", id="zero-size"),
    pytest.param(b"\0\0\0\0\0\3" + b"\0" * 6, {"length_field": CCSDS_LENGTH},
                 "gives a size of 3 bytes, less than the 6 bytes its length field spans", id="shorter-than-field"),
    pytest.param(b"\xff" * 12, {"length_field": CCSDS_LENGTH, "length_adjust": -(2**16)},
                 "gives a size of -1 bytes", id="negative-size"),
])
def test_framing_errors(capture, framing, message):
    with pytest.raises(ValueError, match=message):
        packet_offsets(capture, **framing)
    with pytest.raises(ValueError, match=message):
        unpack_columns(capture, [item("x", "unsigned", 8)], **framing)


def test_trailing_ignore_and_framing_choice():
    capture = space_packet(3, b"xyz") + space_packet(4, b"q") + b"\0\1"
    assert packet_offsets(capture, length_field=CCSDS_LENGTH, length_adjust=7, trailing="ignore").tolist() == [0, 9]
    assert packet_offsets(b"\1" * 10, packet_bytes=4, trailing="ignore").tolist() == [0, 4]
    for framing in ({}, {"packet_bytes": 4, "length_field": CCSDS_LENGTH}):
        with pytest.raises(TypeError, match="exactly one"):
            unpack_columns(b"", [], **framing)


def test_field_beyond_a_short_packet_and_decode_failure_raise_the_parsers_exception():
    recipe = [item("apid", "unsigned", 11, offset_bits=5), item("d", "packed_bcd", 8, offset_bits=48),
              item("far", "unsigned", 8, offset_bits=56)]
    capture = space_packet(1, b"\x12\x34") + space_packet(1, b"\x56") + space_packet(1, b"\x78\x9a")
    with pytest.raises(ValueError) as caught:
        unpack_columns(capture, recipe, length_field=CCSDS_LENGTH, length_adjust=7)
    assert "out of range" in str(caught.value) and caught.value.__notes__[-1] == "packet 1 at byte offset 8"
    capture = space_packet(1, b"\x12\x34") + space_packet(1, b"\x9a\x34")
    with pytest.raises(ValueError) as caught:
        unpack_columns(capture, recipe, length_field=CCSDS_LENGTH, length_adjust=7)
    with pytest.raises(ValueError) as expected:
        bitframe.unpack_parameters(capture[8:], 0, recipe)
    assert str(caught.value) == str(expected.value)
    assert caught.value.__notes__ == [*expected.value.__notes__, "packet 1 at byte offset 8"]


def test_key_field_dispatches_packets_to_their_recipes():
    packets = [space_packet(apid, bytes([n, n + 1, n + 2])[:size])
               for n, (apid, size) in enumerate([(5, 3), (9, 1), (5, 3), (7, 2), (9, 1)])]
    capture = b"".join(packets)
    recipes = {5: [item("a", "unsigned", 16, offset_bits=48), item("b", "unsigned", 8)],
               9: [item("c", "twos_complement", 8, offset_bits=48)]}
    # APID 7 has no recipe: skipped on request (tests/test_capture_framing.py: raised by default).
    result = unpack_columns(capture, recipes, length_field=CCSDS_LENGTH, length_adjust=7, key_field=APID,
                            unknown_keys="skip")
    assert list(result) == [5, 9]
    assert result[5]["a"].tolist() == [0x0001, 0x0203] and result[5]["b"].tolist() == [2, 4]
    assert result[9]["c"].tolist() == [1, 4]
    # A key that selects a recipe the packet cannot hold: the note gives its place in the capture.
    recipes[7] = [item("x", "unsigned", 32, offset_bits=48)]
    with pytest.raises(ValueError) as caught:
        unpack_columns(capture, recipes, length_field=CCSDS_LENGTH, length_adjust=7, key_field=APID)
    assert caught.value.__notes__[-1] == f"packet 3 at byte offset {sum(map(len, packets[:3]))}"


@pytest.mark.parametrize("framing", ["fixed", "framed", "framed-with-trailing-bytes"])
def test_key_field_groups_hundreds_of_keys_in_packet_order(framing):
    # Many distinct keys (the grouping's table grows several times), among
    # them 0 and the largest 64-bit value, in runs and interleaved, and one
    # key with 300,000 packets (its index outgrows the heap): each key's
    # columns hold its packets in capture order, and the keys come ascending.
    # Framed by a length byte, the packets differ in size.
    rng = np.random.default_rng(7)
    pool = np.concatenate([np.array([0, 2**64 - 1], np.uint64), rng.integers(1, 2**63, 298, dtype=np.uint64)])
    keys = np.repeat(pool[rng.integers(0, len(pool), 1500)], rng.integers(1, 4, 1500))
    keys = np.concatenate([keys[:2000], np.full(300_000, pool[5]), keys[2000:]])
    framed = framing != "fixed"
    spare = rng.integers(0, 3, len(keys)) if framed else np.zeros(len(keys), int)
    body = np.zeros((len(keys), 13), np.uint8)
    body[:, 1:9] = keys.astype(">u8").view(np.uint8).reshape(-1, 8)
    body[:, 9:13] = np.arange(len(keys), dtype=">u4").view(np.uint8).reshape(-1, 4)
    body[:, 0] = 13 - 2 + spare
    rows = body.tobytes()
    capture = b"".join(rows[13 * i:13 * i + 13] + bytes(int(spare[i])) for i in range(len(keys))) if framed \
        else rows
    recipes = {int(k): [item("n", "unsigned", 32, offset_bits=72)] for k in pool}
    key_field = item("k", "unsigned", 64, offset_bits=8)
    if framed:
        framing_args = {"length_field": item("len", "unsigned", 8, offset_bits=0), "length_adjust": 2}
        if framing == "framed-with-trailing-bytes":
            capture += b"\x09abc"
            framing_args["trailing"] = "ignore"
    else:
        framing_args = {"packet_bytes": 13}
    result = unpack_columns(capture, recipes, key_field=key_field, **framing_args)
    present = sorted(set(keys.tolist()))
    assert list(result) == present
    for k in present:
        assert result[k]["n"].tolist() == np.flatnonzero(keys == k).tolist(), k
    # Each key's packet offsets, as the walk that frames, keys and decodes
    # the packets gives them to the Dask reader (None: it fell back).
    keyed = bitframe_capture._unpack_keyed(capture, recipes, framing_args.get("packet_bytes"),
                                           framing_args.get("length_field"), framing_args.get("length_adjust", 0),
                                           key_field, framing_args.get("trailing", "raise"), "raise")
    offsets = np.concatenate([[0], np.cumsum(13 + spare)[:-1]])
    assert list(keyed) == present
    for k, (columns, got) in keyed.items():
        assert got.tolist() == offsets[keys == k].tolist()
        assert columns["n"].tolist() == np.flatnonzero(keys == k).tolist()


@pytest.mark.parametrize("trailing", ["raise", "ignore"])
def test_keyed_packets_of_one_size_are_read_in_one_walk(trailing):
    # Packets of one size split by a key byte, one key skipped, and three
    # bytes after the last packet.
    rng = np.random.default_rng(5)
    keys = rng.choice([3, 5, 6], 9000)
    body = np.zeros((9000, 12), np.uint8)
    body[:, 0] = keys
    body[:, 1:5] = np.arange(9000, dtype=">u4").view(np.uint8).reshape(-1, 4)
    capture = body.tobytes() + b"abc"
    recipes = {3: [item("k", "unsigned", 8), item("n", "unsigned", 32)],
               5: [item("k", "unsigned", 8), item("m", "unsigned", 16)]}
    key_field = item("key", "unsigned", 8, offset_bits=0)
    framing = {"packet_bytes": 12, "key_field": key_field, "unknown_keys": "skip", "trailing": trailing}
    if trailing == "raise":
        with pytest.raises(ValueError, match="trailing partial packet at byte offset 108000: 3 bytes of a 12-byte"):
            unpack_columns(capture, recipes, **framing)
        capture = capture[:-3]
    got = unpack_columns(capture, recipes, **framing)
    assert list(got) == [3, 5]
    assert got[3]["n"].tolist() == np.flatnonzero(keys == 3).tolist()
    assert got[5]["m"].tolist() == (np.flatnonzero(keys == 5) >> 16).tolist()
    keyed = bitframe_capture._unpack_keyed(capture, recipes, 12, None, 0, key_field, trailing, "skip")
    assert keyed[5][1].tolist() == (12 * np.flatnonzero(keys == 5)).tolist()
    # A key field past the packets' end is refused at the first packet.
    with pytest.raises(ValueError) as caught:
        unpack_columns(capture, recipes, **{**framing, "key_field": item("key", "unsigned", 8, offset_bits=96)})
    assert caught.value.__notes__[-1] == "key_field: packet 0 at byte offset 0"


def texts_of(column):
    """A text column as a list: numpy's StringDType, or Arrow's layout (offsets, data)."""
    if isinstance(column, tuple):
        ends, data = column
        return [bytes(data[ends[i]:ends[i + 1]]).decode() for i in range(len(ends) - 1)]
    return column.tolist()


@pytest.mark.parametrize("arrow", [False, True], ids=["numpy-texts", "arrow-texts"])
@pytest.mark.parametrize("small", [False, True], ids=["sized-for-the-capture", "grown"])
def test_keyed_columns_in_runs_and_interleaved_hold_every_packet(monkeypatch, small, arrow):
    # Three kinds of packet, each of its own size and recipe (numbers and
    # texts, one text not ASCII), in runs and interleaved over several of
    # the walk's blocks, and a fourth kind skipped. Sized small, each key's
    # columns start with room for 3 packets and are grown many times over,
    # texts and offsets with them.
    recipes = {
        3: [item("h", "unsigned", 48), item("a", "unsigned", 16), item("t", "us_ascii", 64)],
        5: [item("h", "unsigned", 48), item("b", "twos_complement", 12), item("c", "unsigned", 4),
            item("u", "utf8", 32)],
        9: [item("h", "unsigned", 48), item("d", "unsigned", 32)],
    }
    rng = np.random.default_rng(11)
    kinds = np.repeat(rng.choice([3, 5, 9, 7], 3000, p=[0.5, 0.2, 0.2, 0.1]), rng.integers(1, 12, 3000))
    bodies = {3: lambda i: struct.pack(">H", i % 65536) + bytes([0x41 + i % 26]) * 8,
              5: lambda i: struct.pack(">H", i % 65536) + ("é" if i % 7 == 0 else "xy").encode() + b"zz",
              9: lambda i: struct.pack(">I", i) + b"pad",
              7: lambda i: b"?"}
    packets = [space_packet(int(k), bodies[int(k)](i)) for i, k in enumerate(kinds)]
    capture = b"".join(packets)
    starts = np.concatenate([[0], np.cumsum([len(p) for p in packets])[:-1]])
    grown = []
    if small:
        monkeypatch.setattr(bitframe_capture, "_KEYED_SLACK", -(1 << 62))
        monkeypatch.setattr(bitframe_capture, "_KEYED_START", 3)
        keyed_grow = _columns.keyed_grow
        monkeypatch.setattr(_columns, "keyed_grow", lambda *args: grown.append(args[1]) or keyed_grow(*args))
    keyed = bitframe_capture._unpack_keyed(capture, recipes, None, CCSDS_LENGTH, 7, APID, "raise", "skip", arrow)
    assert list(keyed) == [3, 5, 9]
    for k, (columns, offsets) in keyed.items():
        mine = np.flatnonzero(kinds == k)
        assert offsets.tolist() == starts[mine].tolist()
        for name in columns:
            assert texts_of(columns[name]) == [bitframe.unpack_parameters(packets[i], 0, recipes[k])[name]
                                               for i in mine], (k, name)
    assert unpack_columns(capture, recipes, length_field=CCSDS_LENGTH, length_adjust=7, key_field=APID,
                          unknown_keys="skip")[5]["u"].tolist() == texts_of(keyed[5][0]["u"])
    if small:
        assert sorted(set(grown)) == [3, 5, 9] and len(grown) > 12


@pytest.mark.parametrize("framing", ["framed", "fixed"])
def test_keyed_packets_of_one_size_keep_their_keys_sixteen_at_a_time(framing, before_a_wall):
    # Packets of one size under two keys at random, which the walk reads
    # sixteen at a time where the processor has the lanes: a new key inside
    # the first sixteen after a run of one key, a third and a fourth key now
    # and then, packets of another size among them (framed by length), and
    # an end short of sixteen. Each packet's value is its number.
    rng = np.random.default_rng(5)
    n = 20011
    kinds = rng.choice([3, 5], n)
    kinds[:40] = 3
    kinds[20] = 0
    kinds[rng.choice(np.arange(40, n), 60, replace=False)] = rng.choice([0, 9], 60)
    recipe = [item("h", "unsigned", 48), item("v", "unsigned", 32)]
    recipes = {0: recipe, 3: recipe, 5: recipe, 9: recipe}
    longer = set(rng.choice(np.arange(40, n), 30, replace=False).tolist()) if framing == "framed" else set()
    packets = [space_packet(int(k), struct.pack(">I", i) + (b"xy" if i in longer else b""))
               for i, k in enumerate(kinds)]
    capture = b"".join(packets)
    starts = np.concatenate([[0], np.cumsum([len(p) for p in packets])[:-1]])
    keywords = ({"length_field": CCSDS_LENGTH, "length_adjust": 7} if framing == "framed"
                else {"packet_bytes": len(packets[0])})
    got = unpack_columns(capture, recipes, key_field=APID, **keywords)
    keyed = bitframe_capture._unpack_keyed(capture, recipes, keywords.get("packet_bytes"),
                                           keywords.get("length_field"), keywords.get("length_adjust", 0), APID,
                                           "raise", "raise")
    assert sorted(got) == sorted(keyed) == [0, 3, 5, 9]
    for k in got:
        mine = np.flatnonzero(kinds == k)
        assert got[k]["v"].tolist() == mine.tolist(), k
        assert keyed[k][1].tolist() == starts[mine].tolist(), k
    # The last sixteen end where nothing may be read after them: a word
    # load at the last one's length field would reach past its end.
    last = before_a_wall(b"".join(space_packet(3, struct.pack(">I", i)) for i in range(48)))
    assert unpack_columns(last, {3: recipe}, key_field=APID, **keywords)[3]["v"].tolist() == list(range(48))


@pytest.fixture
def before_a_wall():
    """Puts bytes at the very end of a readable page, with a page after it
    that no read may touch: a read past their end is a crash."""
    if not hasattr(mmap, "PROT_READ"):
        pytest.skip("no mprotect here")
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    page = mmap.PAGESIZE
    region = mmap.mmap(-1, 4 * page)
    base = ctypes.addressof(ctypes.c_char.from_buffer(region))
    views = []

    def place(data):
        assert len(data) <= 3 * page
        start = 3 * page - len(data)
        region[start:3 * page] = data
        views.append(memoryview(region)[start:3 * page])
        return views[-1]

    assert libc.mprotect(base + 3 * page, page, 0) == 0, ctypes.get_errno()
    yield place
    assert libc.mprotect(base + 3 * page, page, mmap.PROT_READ | mmap.PROT_WRITE) == 0
    for view in views:
        view.release()
    region.close()


@pytest.mark.parametrize("size", [7, 12, 20, 70])
@pytest.mark.parametrize("framing", ["fixed", "framed", "two sizes"])
def test_a_capture_that_ends_at_a_page_is_read_inside_it(size, framing, lanes, before_a_wall):
    # Fields in the last bytes of each packet, side by side in lanes where
    # the processor has them (which take packets 16 at a time, so all 96
    # here), and a little-endian one off the byte grid that the column loops
    # read turned around: no load reaches past the last packet. Framed
    # packets of two sizes (every other one a byte longer, the last one of
    # the shorter size) are read by their index, not as a run of one size.
    rng = np.random.default_rng(size)
    packets = [rng.integers(0, 256, size + (framing == "two sizes" and i % 2 == 0), dtype=np.uint8)
               for i in range(96)]
    recipe = [item("a", "unsigned", 3, offset_bits=8 * size - 20), item("b", "twos_complement", 9),
              item("c", "unsigned", 8), item("d", "sign_magnitude", 5, offset_bits=8 * size - 45),
              item("e", "unsigned", 16, byte_order="little", offset_bits=8 * size - 17)]
    options = {"packet_bytes": size}
    if framing != "fixed":
        for p in packets:
            p[0] = len(p)  # a length field: the packet's size
        options = {"length_field": {"encoding": "unsigned", "bits": 8, "offset_bits": 0}}
    data = b"".join(p.tobytes() for p in packets)
    expected = unpack_columns(data, recipe, **options)
    columns = unpack_columns(before_a_wall(data), recipe, **options)
    assert {k: v.tolist() for k, v in columns.items()} == {k: v.tolist() for k, v in expected.items()}


def test_every_buffer_type_is_read_in_place_and_columns_own_their_memory(tmp_path):
    capture = bytearray(range(200))
    recipe = [item("a", "unsigned", 12, offset_bits=3), item("t", "latin1", 8)]
    expected = unpack_columns(bytes(capture), recipe, packet_bytes=10)
    path = tmp_path / "capture.bin"
    path.write_bytes(capture)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        sources = [capture, memoryview(capture), np.frombuffer(capture, np.uint8), m,
                   memoryview(bytes(capture)).cast("B", (20, 10))]
        for source in sources:
            columns = unpack_columns(source, recipe, packet_bytes=10)
            assert {k: v.tolist() for k, v in columns.items()} == {k: v.tolist() for k, v in expected.items()}
    capture[:] = bytes(200)  # the input may change after the call
    assert columns["a"].tolist() == expected["a"].tolist()
    with pytest.raises((TypeError, ValueError, BufferError)):
        unpack_columns(np.arange(20, dtype=np.uint8)[::2], recipe, packet_bytes=2)


def test_a_recipe_changed_between_calls_is_read_as_it_stands():
    # Placed fields are kept by what a recipe compiles to: a dict changed in
    # place, or a recipe of the same items in another order, is read anew.
    recipe = [item("a", "unsigned", 12), item("b", "twos_complement", 4), item("t", "us_ascii", 16)]
    capture = bytes(0x30 + i % 0x40 for i in range(32 * 6))
    seen = []
    for change in (None, ("b", "bits", 12), ("a", "encoding", "ones_complement"), ("t", "name", "u"), None):
        if change:
            next(it for it in recipe if it["name"] == change[0])[change[1]] = change[2]
        for order in (recipe, recipe[::-1]):
            columns = unpack_columns(capture, order, packet_bytes=6)
            expected = [bitframe.unpack_parameters(capture[i:i + 6], 0, order) for i in range(0, len(capture), 6)]
            assert {k: v.tolist() for k, v in columns.items()} == \
                {k: [row[k] for row in expected] for k in expected[0]}
            seen.append(columns)
    assert len({tuple(c) for c in seen}) > 1


@pytest.mark.parametrize("compiled", [False, True], ids=["recipe", "layout"])
def test_out_arrays_are_filled_in_place_chunk_after_chunk(compiled):
    # A Layout keeps its placed fields and its last call's column places:
    # chunks of different sizes, with and without out=, each read afresh.
    recipe = [item("a", "unsigned", 12), item("b", "twos_complement", 20), item("t", "iso_8859_1", 8),
              item("a", "sign_magnitude", 8)]  # the later "a" replaces the earlier one
    reader = bitframe_capture.Layout(recipe) if compiled else recipe
    capture = bytes(range(256)) * 6
    out = {"a": np.full(70, 99, np.int8), "b": np.empty(70, np.int32)}
    for chunk in (capture[:6 * 50], capture[6 * 50:6 * 120], capture[6 * 3:6 * 53]):
        expected = unpack_columns(chunk, recipe, packet_bytes=6)
        alone = unpack_columns(chunk, reader, packet_bytes=6)
        assert {k: v.tolist() for k, v in alone.items()} == {k: v.tolist() for k, v in expected.items()}
        columns = unpack_columns(chunk, reader, packet_bytes=6, out=out)
        assert {k: v.tolist() for k, v in columns.items()} == {k: v.tolist() for k, v in expected.items()}
        assert {k: v.dtype for k, v in columns.items()} == {k: v.dtype for k, v in expected.items()}
        for name, array in out.items():
            assert np.shares_memory(columns[name], array) and columns[name].base is array
        if chunk == capture[:6 * 50]:
            assert (out["a"][50:] == 99).all()  # nothing past the chunk's packets is written


@pytest.mark.parametrize("bad", [3, 40, 95])
@pytest.mark.parametrize("size", [7, 16])
def test_out_arrays_after_a_refusal_hold_only_the_packets_before_it(bad, size, lanes):
    # Columns read after the refusing one are written up to the refused
    # packet, whichever loop reads them (these three, side by side in vector
    # lanes where the processor has them: AVX2 lanes in packets of 16 bytes
    # or more, which their 16-byte loads fit).
    recipe = [item("d", "packed_bcd", 8), item("v", "unsigned", 16), item("w", "twos_complement", 24),
              item("x", "unsigned", 8)]
    packets = [bytes([0x12 if i != bad else 0x1F, i, i, 0xFF, 0, i, 0xA5]) + bytes(size - 7) for i in range(100)]
    out = {"v": np.full(100, 7, np.uint16), "w": np.full(100, 7, np.int32), "x": np.full(100, 7, np.uint8)}
    with pytest.raises(ValueError, match="Invalid BCD digit"):
        unpack_columns(b"".join(packets), recipe, packet_bytes=size, out=out)
    assert out["v"][:bad].tolist() == [i << 8 | i for i in range(bad)] and (out["v"][bad:] == 7).all()
    assert out["w"][:bad].tolist() == [-0x10000 + i for i in range(bad)] and (out["w"][bad:] == 7).all()
    assert out["x"][:bad].tolist() == [0xA5] * bad and (out["x"][bad:] == 7).all()


def test_out_arrays_of_a_framed_capture_hold_every_packet_before_a_short_one(lanes):
    # A packet too short for a field, in a later block: the columns before
    # it are the packets' own, whatever the block with the short packet
    # could and could not read.
    recipe = [item("v", "unsigned", 16, offset_bits=48), item("w", "twos_complement", 24), item("x", "unsigned", 8)]
    packets = [space_packet(1, bytes([i % 256, 1, 0xFF, 2, i % 7, 0xA5]) + bytes(10)) for i in range(5000)]
    packets[4000] = space_packet(1, bytes(5))
    out = {"v": np.zeros(5000, np.uint16), "w": np.zeros(5000, np.int32), "x": np.zeros(5000, np.uint8)}
    with pytest.raises(ValueError) as caught:
        unpack_columns(b"".join(packets), recipe, length_field=CCSDS_LENGTH, length_adjust=7, out=out)
    assert caught.value.__notes__[-1] == f"packet 4000 at byte offset {4000 * 22}"
    assert out["v"][:4000].tolist() == [(i % 256) << 8 | 1 for i in range(4000)]
    assert out["w"][:4000].tolist() == [-0xFDFF + i % 7 - 1 for i in range(4000)]
    assert out["x"][:4000].tolist() == [0xA5] * 4000


def test_columns_too_large_for_the_cache_equal_those_of_small_calls():
    # Past a few MiB of columns the loops write around the cache: the values
    # are those that calls over short stretches of the capture give, framed
    # either way, into fresh arrays or into out= arrays that do not start on
    # a cache line; a refusal deep in the capture is the parser's.
    size, count, step = 5, 1_300_000, 200_000
    packets = np.random.default_rng(7).integers(0, 256, (count, size), dtype=np.uint8)
    packets[:, 4] = 0  # a length field: every packet is 0 + 5 bytes
    packets[:, 0] &= 0x77  # two decimal digits
    capture = packets.tobytes()
    # "f", little-endian off whole bytes, is read by its own loop wherever
    # the others are read side by side in vector lanes.
    recipe = [item("a", "unsigned", 12, offset_bits=3), item("b", "twos_complement", 20, offset_bits=15),
              item("c", "unsigned", 3, offset_bits=37), item("d", "sign_magnitude", 33, offset_bits=7),
              item("f", "unsigned", 13, byte_order="little", offset_bits=20)]
    length = {"encoding": "unsigned", "bits": 8, "offset_bits": 32}
    parts = [unpack_columns(capture[i * size:(i + step) * size], recipe, packet_bytes=size)
             for i in range(0, count, step)]
    expected = {name: np.concatenate([part[name] for part in parts]) for name in parts[0]}
    assert sum(column.nbytes for column in expected.values()) > 16 << 20
    out = {name: np.zeros(count + 1, column.dtype)[1:] for name, column in expected.items()}
    for columns in (unpack_columns(capture, recipe, packet_bytes=size),
                    unpack_columns(capture, recipe, length_field=length, length_adjust=size),
                    unpack_columns(capture, recipe, packet_bytes=size, out=out)):
        for name, column in expected.items():
            assert np.array_equal(columns[name], column), name
    packets[count - 5, 0] = 0x0A  # not a decimal digit
    with pytest.raises(ValueError) as caught:
        unpack_columns(packets.tobytes(), [*recipe, item("e", "packed_bcd", 8, offset_bits=0)], packet_bytes=size)
    assert caught.value.__notes__[-1] == f"packet {count - 5} at byte offset {(count - 5) * size}"


def test_a_large_call_reuses_memory_only_once_no_column_uses_it():
    # The block of a dropped result is written again by a later call: never
    # while a slice, a view or an array made from a column's buffer is alive.
    from bitframe_capture import _memory
    count = 1_200_000  # 9.6 MB of columns: a block kept for later calls
    recipe = [item("a", "unsigned", 32), item("b", "twos_complement", 32)]
    captures = [np.arange(count * 2, dtype=">u4").tobytes(), bytes(count * 8)]
    first = unpack_columns(captures[0], recipe, packet_bytes=8)
    kept = {"slice": first["a"][5:10], "view": first["b"].view(np.uint8)[::4],
            "frombuffer": np.frombuffer(memoryview(first["a"]), np.uint32), "base": first["b"].base}
    expected = {name: array.copy() for name, array in kept.items()}
    address = first["a"].__array_interface__["data"][0]
    del first
    for capture in captures[::-1] * 2:
        columns = unpack_columns(capture, recipe, packet_bytes=8)
        assert columns["a"].__array_interface__["data"][0] != address
        assert columns["a"][1] == (0 if capture is captures[1] else 2)
        del columns
    for name, array in kept.items():
        assert np.array_equal(array, expected[name]), name
    del kept, array
    # Nothing uses the first block now: a call of its size may take it.
    if _memory._REUSABLE:
        reused = [unpack_columns(captures[0], recipe, packet_bytes=8) for _ in range(3)]
        assert address in {c["a"].__array_interface__["data"][0] for c in reused}
        assert all(np.array_equal(c["b"], np.arange(1, count * 2, 2)) for c in reused)


def test_threads_decoding_large_calls_at_once_keep_their_own_columns():
    count = 700_000
    recipe = [item("a", "unsigned", 32), item("b", "unsigned", 16)]
    captures = [(np.arange(count * 3) + k).astype(">u2").tobytes() for k in range(4)]
    failures = []

    def work(k):
        for _ in range(6):
            columns = unpack_columns(captures[k], recipe, packet_bytes=6)
            if columns["b"][0] != (2 + k) % 65536 or columns["b"][-1] != (count * 3 - 1 + k) % 65536:
                failures.append(k)

    run_in_threads(work, 4)
    assert not failures


def test_a_keyed_walk_gives_its_capture_back_while_its_frame_is_kept(tmp_path):
    # A profiler (Dask's samples every worker's frames) or a traceback may
    # keep the frame that held the walk alive after the call: the capture
    # must be given back all the same, or a mapped file cannot be closed.
    kept = []

    class Recipes(dict):
        def __getitem__(self, key):
            kept.append(sys._getframe(1))
            return dict.__getitem__(self, key)

    path = tmp_path / "capture.bin"
    path.write_bytes(b"".join(space_packet(1 + i % 2, bytes([i])) for i in range(10)))
    recipes = Recipes({1: [item("h", "unsigned", 48), item("x", "unsigned", 8)]})
    columns = unpack_columns(path, recipes, length_field=CCSDS_LENGTH, length_adjust=7, key_field=APID,
                             unknown_keys="skip")
    assert kept and columns[1]["x"].tolist() == [0, 2, 4, 6, 8]


def test_threads_walking_keyed_captures_at_once_keep_their_own_columns():
    # Each thread's walk holds its keys' columns, texts among them, between
    # the calls that run it; four at once must not mix them.
    recipes = {1: [item("h", "unsigned", 48), item("n", "unsigned", 32), item("t", "us_ascii", 24)],
               2: [item("h", "unsigned", 48), item("m", "unsigned", 16)]}
    captures = [b"".join(space_packet(1, struct.pack(">I", i + k) + b"k%d%d" % (k, i % 10)) if i % 3 else
                         space_packet(2, struct.pack(">H", i % 65536)) for i in range(30_000))
                for k in range(4)]
    failures = []

    def work(k):
        for _ in range(4):
            got = unpack_columns(captures[k], recipes, length_field=CCSDS_LENGTH, length_adjust=7, key_field=APID)
            ones = [i for i in range(30_000) if i % 3]
            if (got[1]["n"].tolist() != [i + k for i in ones] or got[1]["t"][-1] != f"k{k}{ones[-1] % 10}" or
                    got[2]["m"].tolist() != list(range(0, 30_000, 3))):
                failures.append(k)

    run_in_threads(work, 4)
    assert not failures


@pytest.mark.parametrize(("out", "message"), [
    ({"c": np.empty(4, np.uint16)}, "out names 'c', which is not a column"),
    ({"t": np.empty(4, np.uint8)}, "a text column"),
    ({"a": np.empty(4, np.uint32)}, "out['a'] must be a writable, contiguous, one-dimensional uint16 array"),
    ({"a": np.empty(8, np.uint16)[::2]}, "contiguous"),
    ({"a": np.empty((4, 1), np.uint16)}, "one-dimensional"),
    ({"a": np.empty(4, np.dtype(np.uint16).newbyteorder())}, "uint16 array"),
    ({"a": np.frombuffer(bytes(8), np.uint16)}, "writable"),
    ({"a": [0] * 4}, "uint16 array"),
    ({"a": np.empty(3, np.uint16)}, "out['a'] has 3 elements; the capture has 4 packets"),
])
def test_out_arrays_that_cannot_take_a_column_are_refused(out, message):
    recipe = [item("a", "unsigned", 12), item("t", "us_ascii", 8)]
    with pytest.raises(ValueError, match=re.escape(message)):
        unpack_columns(bytes(12), recipe, packet_bytes=3, out=out)
    with pytest.raises(TypeError, match="not taken with key_field"):
        unpack_columns(bytes(12), {0: recipe}, packet_bytes=3, out={},
                       key_field=item("k", "unsigned", 4, offset_bits=0))


def test_numeric_columns_release_the_interpreter_lock():
    # One column over a large capture: a thread that only counts keeps
    # running while it is decoded.
    capture = np.random.default_rng(0).integers(0, 256, 64 * 1_000_000, dtype=np.uint8)
    recipe = [item(f"f{i}", "twos_complement", 24, offset_bits=8 * i) for i in range(20)]
    ticks, stop = [], threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    thread = threading.Thread(target=count)
    thread.start()
    time.sleep(0.01)
    start = time.perf_counter()
    unpack_columns(capture, recipe, packet_bytes=64)
    end = time.perf_counter()
    stop.set()
    thread.join()
    during = [t for t in ticks if start < t < end]
    gaps = np.diff([start] + during + [end])
    assert gaps.max() < 0.5 * (end - start), (gaps.max(), end - start)


def test_bitframe_does_not_import_numpy():
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", "import sys, bitframe; print('numpy' in sys.modules)"],
                         capture_output=True, text=True, check=True).stdout
    assert out.strip() == "False"


def test_native_loops_refuse_what_they_cannot_hold():
    # The native half checks what it is handed, whoever calls it: a column
    # too narrow for the field, and an index shorter than its packet count
    # (a count whose size in bytes wraps).
    from bitframe_capture import _columns
    capture = bitframe.pack_parameters([item("v", "unsigned", 16, value=300)])
    field = (0, 16, _columns.encodings["unsigned_binary"], False, False, 2)
    narrow = np.zeros(1, np.int8)
    with pytest.raises(ValueError, match="cannot hold"):
        _columns.decode(capture, None, None, 2, 1, [(field, 0, narrow)], 1)
    wide = np.zeros(1, np.int32)
    assert _columns.decode(capture, None, None, 2, 1, [(field, 2, wide)], 1) == 1 and wide[0] == 300
    one = np.zeros(1, np.int64)
    for count in (2, 2**61 + 1):
        with pytest.raises(ValueError, match="aligned int64 buffers"):
            _columns.decode(capture, one, one, 0, count, [], count)


@pytest.mark.parametrize("encoding, width, text", [
    ("us_ascii", 3, lambda i: "NOM SAFDIA"[i % 8:i % 8 + 3]), ("us_ascii", 24, lambda i: f"{i:>24}"),
    ("windows_1252", 5, lambda i: "€ab" + chr(0x41 + i % 26) + "\x00"), ("utf16be", 8, lambda i: "zé€" + chr(0x61 + i % 26)),
    ("utf8", 6, lambda i: "ok" + "é" * (i % 3) + "x" * (2 - i % 3)),
])
def test_texts_in_arrows_layout_are_the_texts_of_every_route(encoding, width, text):
    # Arrow's layout of texts (the Dask reader's) holds what numpy's strings
    # hold, on each route: packets of one size, framed by length in one walk,
    # keyed, and the careful route an index takes.
    n = 3000
    recipe = [item("n", "unsigned", 16), item("t", encoding, 8 * width)]
    packets = [bitframe.pack_parameters([{**recipe[0], "value": i % 65536}, {**recipe[1], "value": text(i)}])
               for i in range(n)]
    fixed = b"".join(packets)
    want = unpack_columns(fixed, recipe, packet_bytes=2 + width)["t"].tolist()
    assert want == [bitframe.unpack_parameters(p, 0, recipe)["t"] for p in packets[:50]] + want[50:]
    arrow = bitframe_capture._unpack_columns(fixed, recipe, 2 + width, None, 0, None, "raise", "raise", None, True)
    assert texts_of(arrow["t"]) == want
    framed = b"".join(space_packet(i % 2, p) for i, p in enumerate(packets))
    header = [item("h", "unsigned", 48)] + [{**f, "offset_bits": None} for f in recipe]
    header = [{k: v for k, v in f.items() if v is not None} for f in header]
    routes = {
        "framed": lambda arrow: bitframe_capture._unpack_columns(framed, header, None, CCSDS_LENGTH, 7, None, "raise",
                                                                 "raise", None, arrow)["t"],
        "keyed": lambda arrow: bitframe_capture._unpack_columns(framed, {0: header, 1: header}, None, CCSDS_LENGTH, 7,
                                                                APID, "raise", "raise", None, arrow)[1]["t"],
        "index": lambda arrow: bitframe_capture._decode(memoryview(fixed), recipe, bitframe_capture._Index(
            n, 0, np.arange(0, n * (2 + width), 2 + width), np.full(n, 2 + width)), arrow=arrow)["t"],
    }
    for name, route in routes.items():
        assert texts_of(route(True)) == texts_of(route(False)), name
    # A byte that may not be text in packet 7: refused alike, or read alike.
    bad = bytearray(fixed)
    bad[7 * (2 + width) + 2] = 0xFF
    outcomes = []
    for arrow in (False, True):
        try:
            got = bitframe_capture._unpack_columns(bytes(bad), recipe, 2 + width, None, 0, None, "raise", "raise",
                                                   None, arrow)
            outcomes.append(texts_of(got["t"]))
        except ValueError as error:
            outcomes.append(str(error))
    assert outcomes[0] == outcomes[1]


def test_texts_in_arrows_layout_never_run_past_their_buffers():
    # Each text is written where the offset before it says, if it fits:
    # offsets too few, or a text that would not fit in the bytes given
    # (whatever the offsets hold), are refused, and nothing is written past
    # the buffers.
    from bitframe_capture import _columns
    (letters,) = bitframe_capture._place([item("t", "us_ascii", 24)])
    capture = b"abcdefghi"

    def decode(ends, data):
        return _columns.decode(capture, None, None, 3, 3, [], 3, [(letters.descriptor(), (ends, data))])

    ends, data = np.zeros(4, np.int64), np.zeros(12, np.uint8)
    assert decode(ends, data) == 3 and ends.tolist() == [0, 3, 6, 9] and bytes(data[:9]) == capture
    with pytest.raises(ValueError, match="count \\+ 1"):
        decode(np.zeros(3, np.int64), data)
    for first, size in [(0, 8), (4, 12), (-1, 12), (2**62, 12)]:
        ends, data = np.zeros(4, np.int64), np.zeros(size + 8, np.uint8)
        ends[0] = first
        with pytest.raises(MemoryError):
            decode(ends, data[:size])
        assert not data[size:].any()


def test_prepared_columns_are_checked_against_their_buffer_at_every_call():
    # Columns read once by prepare are then placed by offsets into one
    # buffer: each column must lie inside it, on its element size, and the
    # offsets be one a column; anything else is refused, not written.
    from bitframe_capture import _columns
    capture = bitframe.pack_parameters([item("a", "unsigned", 16, value=300), item("b", "unsigned", 8, value=7)]) * 4
    a = (0, 16, _columns.encodings["unsigned_binary"], False, False, 2)
    b = (16, 8, _columns.encodings["unsigned_binary"], False, False, 3)
    prepared = _columns.prepare([(a, 6), (b, 4)])  # uint32, uint8
    buffer = np.zeros(64, np.uint8)
    assert _columns.decode(capture, None, None, 3, 4, (prepared, buffer, (0, 40)), 4) == 4
    assert buffer[:16].view(np.uint32).tolist() == [300] * 4 and buffer[40:44].tolist() == [7] * 4
    for offsets, error in [((0,), "one offset a column"), ((0, 40, 50), "one offset a column"),
                           ((2, 40), "misaligned"), ((0, 61), "too small"), ((-8, 40), "too small"),
                           ((2**62, 40), "too small")]:
        with pytest.raises(ValueError, match=error):
            _columns.decode(capture, None, None, 3, 4, (prepared, buffer, offsets), 4)
    for columns, error in [((prepared, buffer, (0, "40")), TypeError), ((prepared, buffer, (0, 2**64)), OverflowError),
                           ((object(), buffer, (0, 40)), ValueError), ((prepared, bytes(64), (0, 40)), BufferError),
                           ((prepared, buffer), TypeError), ((0, 16, 4), TypeError)]:
        with pytest.raises(error):
            _columns.decode(capture, None, None, 3, 4, columns, 4)
    with pytest.raises(ValueError, match="cannot hold"):
        _columns.prepare([(a, 0)])
    # The walk that frames as it decodes takes them too.
    framed = bytes(x for i in range(4) for x in (3, 0, 0, 1, 0, i))
    length = (24, 8, _columns.encodings["unsigned_binary"], False, False, 4)  # 1, and 5 more: 6 bytes
    one = _columns.prepare([((40, 8, _columns.encodings["unsigned_binary"], False, False, 6), 4)])
    out = np.zeros(8, np.uint8)
    assert _columns.decode_framed(framed, length, 5, (one, out, (0,)), 4)[1] == 4 and out[:4].tolist() == [0, 1, 2, 3]


def test_a_keyed_walk_takes_larger_columns_only_for_the_same_fields_and_types():
    # The lanes that read a key's columns were planned for its first ones:
    # columns of other element sizes or fields in their place are refused
    # (written by the old lanes, they would have overrun their buffers).
    from bitframe_capture import _columns
    packets = bytes(range(8)) * 40  # 40 packets of 8 bytes, all of key 0
    key = (0, 8, _columns.encodings["unsigned_binary"], False, False, 1)

    def byte(k):
        return (8 * k, 8, _columns.encodings["unsigned_binary"], False, False, k + 1)

    def columns(type_, dtype, room, fields=range(8)):
        return [(byte(k), type_, np.zeros(room, dtype)) for k in fields]

    walk = _columns.keyed_walk(packets, None, 8, key)
    try:
        assert _columns.keyed_run(walk)[0] == 1  # a new key
        _columns.keyed_add(walk, columns(6, np.uint32, 4), [], 4, None)
        for other in (columns(4, np.uint8, 40), columns(6, np.uint32, 40, [0, 1, 2, 3, 4, 5, 7, 6])):
            with pytest.raises(ValueError, match="not theirs"):
                _columns.keyed_grow(walk, 0, other, [], 40, None)
        larger = columns(6, np.uint32, 40)
        _columns.keyed_grow(walk, 0, larger, [], 40, None)
        while _columns.keyed_run(walk)[0] != 0:  # until done
            pass
        assert dict(_columns.keyed_filled(walk)) == {0: 40}
        assert all(out.tolist() == [k] * 40 for k, (_, _, out) in enumerate(larger))
    finally:
        _columns.keyed_close(walk)


@pytest.mark.parametrize("width", [5, 17, 40])
def test_an_indexed_packet_shorter_than_its_text_stops_the_column_there(width):
    # The bytes past the short packet are ASCII text too: only its size
    # says that the text does not fit in it.
    count = 300
    capture = bytes(0x41 + i % 26 for i in range(count * width))
    offsets = np.arange(0, count * width, width, dtype=np.int64)
    sizes = np.full(count, width, np.int64)
    sizes[200] = width - 1
    (letters,) = bitframe_capture._place([item("t", "us_ascii", 8 * width)])
    column = np.empty(count, np.dtypes.StringDType())
    assert _columns.decode(capture, offsets, sizes, 0, count, [], count, [(letters.descriptor(), column)]) == 200
    assert column[:200].tolist() == [capture[i * width:(i + 1) * width].decode() for i in range(200)]


@pytest.mark.parametrize("at", [0, 4000, 9999])
@pytest.mark.parametrize(("offset", "size"), [(-1, 2), (19_999, 2), (20_000, 1), (2**63 - 1, 2), (0, -1), (0, 2**63 - 1)])
@pytest.mark.parametrize("text", [False, True])
def test_an_index_with_a_packet_outside_the_capture_is_refused(at, offset, size, text):
    # An index from outside is checked a block at a time as the loops reach
    # it: a packet anywhere outside the buffer stops the call with an error,
    # before any column reads that packet's block.
    count = 10_000
    capture = bytes(range(0x20, 0x70)) * 250  # 20,000 bytes of ASCII, 2 a packet
    offsets = np.arange(0, 2 * count, 2, dtype=np.int64)
    sizes = np.full(count, 2, np.int64)
    offsets[at], sizes[at] = offset, size
    number, letters = bitframe_capture._place([item("v", "unsigned", 16), item("t", "us_ascii", 16, offset_bits=0)])
    numeric = [] if text else [(number.descriptor(), number.type, np.zeros(count, np.uint16))]
    texts = [(letters.descriptor(), np.empty(count, np.dtypes.StringDType()))]
    with pytest.raises(ValueError, match="a packet of the index lies outside the buffer"):
        _columns.decode(capture, offsets, sizes, 0, count, numeric, count, texts if text else [])
    # Packets past the call's limit are not read, nor checked.
    assert _columns.decode(capture, offsets, sizes, 0, count, numeric, at, texts if text else []) == at
