"""bitframe_capture framing: the items that frame a capture, the messages
that say where framing went wrong, unknown keys, and captures read from
paths."""

import pathlib
import re
import struct
import sys

import numpy as np
import pytest

from bitframe_capture import _columns, packet_offsets, unpack_columns
from recipes import item

LENGTH = {"encoding": "unsigned", "bits": 16, "offset_bits": 32}
APID = {"encoding": "unsigned", "bits": 11, "offset_bits": 5}
BODY = [item("b", "unsigned", 8, offset_bits=48)]


def space_packet(apid, body, length=None):
    """A CCSDS space packet; `length` overrides its length field (a lie)."""
    return struct.pack(">HHH", 0x0800 | apid, 0xC000, len(body) - 1 if length is None else length) + body


def capture_of(*packets):
    return b"".join(packets)


# ---------------------------------------------------------------------------
# The framing items: what must be said, what has a default.

@pytest.mark.parametrize("what", ["length_field", "key_field"])
@pytest.mark.parametrize("missing", ["encoding", "bits", "offset_bits"])
def test_a_framing_item_without_a_required_key_is_refused_naming_it(what, missing):
    field = {k: v for k, v in (LENGTH if what == "length_field" else APID).items() if k != missing}
    framing = {"length_field": LENGTH, "length_adjust": 7, what: field}
    recipe = {1: BODY} if what == "key_field" else BODY
    with pytest.raises(ValueError, match=f"^{what} has no '{missing}': a {what} needs 'encoding', 'bits', "
                                         f"'offset_bits' \\(byte_order 'big' and reverse_bits False when not given\\)$"):
        unpack_columns(space_packet(1, b"a"), recipe, **framing)


@pytest.mark.parametrize(("extra", "expected"), [
    pytest.param({}, [0, 8], id="defaults-big-not-reversed"),
    pytest.param({"byte_order": "big", "reverse_bits": False, "name": "len"}, [0, 8], id="given"),
    # Length 1 read little-endian is 0x0100, and reversed 0x8000: past the
    # end already at the first packet, where eight bytes could be loaded.
    pytest.param({"byte_order": "little"}, "byte offset 0: its length field gives 263 bytes", id="little"),
    pytest.param({"reverse_bits": True}, "byte offset 0: its length field gives 32775 bytes", id="reversed"),
])
def test_byte_order_and_reverse_bits_default_to_big_and_false(extra, expected):
    capture = capture_of(space_packet(1, b"ab"), space_packet(1, b"cd"))
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected):
            packet_offsets(capture, length_field={**LENGTH, **extra}, length_adjust=7)
    else:
        assert packet_offsets(capture, length_field={**LENGTH, **extra}, length_adjust=7).tolist() == expected


# ---------------------------------------------------------------------------
# Where framing went wrong: the failing packet and the last ones framed.

GOOD = [space_packet(1, b"ab"), space_packet(1, b"cdef"), space_packet(1, b"g")]  # 8, 10 and 7 bytes


@pytest.mark.parametrize(("capture", "adjust", "message"), [
    pytest.param(capture_of(*GOOD, space_packet(1, b"hi", length=500)), 7,
                 "trailing partial packet at byte offset 25: its length field gives 507 bytes, past the end of the "
                 "capture (8 bytes left); the last packets framed before it: packet 0 at byte offset 0, 8 bytes; "
                 "packet 1 at byte offset 8, 10 bytes; packet 2 at byte offset 18, 7 bytes", id="lie-past-the-end"),
    # Packets of one size, the last cut short: its length field is like the
    # others', the bytes it gives are not there.
    pytest.param(capture_of(*[space_packet(1, b"ab")] * 3, space_packet(1, b"cd")[:6]), 7,
                 "trailing partial packet at byte offset 24: its length field gives 8 bytes, past the end of the "
                 "capture (6 bytes left); the last packets framed before it: packet 0 at byte offset 0, 8 bytes; "
                 "packet 1 at byte offset 8, 8 bytes; packet 2 at byte offset 16, 8 bytes", id="cut-after-its-like"),
    pytest.param(capture_of(space_packet(1, b"ab"), space_packet(1, b"hi", length=0xFFFF)), -(2**16 - 1),
                 "packet 0 at byte offset 0 gives a size of -65534 bytes; a packet has at least one byte; "
                 "it is the capture's first packet", id="first-packet"),
    # Length fields that give the whole packet's size (adjust 0): 6 bytes is
    # just the header, 3 ends inside the length field.
    pytest.param(capture_of(*(struct.pack(">HHH", 1, 0, n) + bytes(max(n - 6, 0)) for n in (8, 6, 3))), 0,
                 "packet 2 at byte offset 14 gives a size of 3 bytes, less than the 6 bytes its length field spans; "
                 "the last packets framed before it: packet 0 at byte offset 0, 8 bytes; "
                 "packet 1 at byte offset 8, 6 bytes", id="shorter-than-its-length-field"),
])
def test_a_framing_failure_names_the_last_packets_framed(capture, adjust, message):
    for call in (lambda: packet_offsets(capture, length_field=LENGTH, length_adjust=adjust),
                 lambda: unpack_columns(capture, BODY, length_field=LENGTH, length_adjust=adjust)):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == message


# Sizes at the ends of 64 bits: a length field's value plus the adjust is
# worked out without wrapping, in every walk (framing alone, framing and
# decoding, and keyed), for packets of one size and of two.
WIDE = {"encoding": "unsigned", "bits": 64, "offset_bits": 0}
WIDE_KEY = {"encoding": "unsigned", "bits": 1, "offset_bits": 0}
WIDE_BODY = [item("last", "unsigned", 8, offset_bits=56)]


def wide_packets(*values):
    return b"".join(struct.pack(">Q", v) + bytes(v - 2**63 - 8) for v in values)


@pytest.mark.parametrize("sizes", [[8, 8, 8], [8, 12, 8]], ids=["alike", "two-sizes"])
def test_sizes_near_the_top_of_64_bits_frame_exactly(sizes):
    capture = wide_packets(*(2**63 + size for size in sizes))
    assert packet_offsets(capture, length_field=WIDE, length_adjust=-2**63).tolist() == [0, 8, 8 + sizes[1]]
    # The body's byte is the length field's last: the packet's size.
    assert unpack_columns(capture, WIDE_BODY, length_field=WIDE, length_adjust=-2**63)["last"].tolist() == sizes
    keyed = unpack_columns(capture, {1: WIDE_BODY}, length_field=WIDE, length_adjust=-2**63, key_field=WIDE_KEY)
    assert keyed[1]["last"].tolist() == sizes


@pytest.mark.parametrize(("value", "adjust", "message"), [
    (2**64 - 1, 7, "its length field gives 18446744073709551622 bytes, past the end"),
    (2**64 - 1, 9, "its length field gives 18446744073709551624 bytes, past the end"),  # wrapped: 8
    (2**64 - 1, 2**63 - 1, "its length field gives 27670116110564327422 bytes, past the end"),
    (5, -2**63, "gives a size of -9223372036854775803 bytes"),
    (2**63 - 1, -2**63, "gives a size of -1 bytes"),
    (2**63 + 7, -2**63, "gives a size of 7 bytes, less than the 8 bytes its length field spans"),
])
def test_sizes_past_64_bits_or_below_zero_are_reported_as_they_are(value, adjust, message):
    # After a good packet where one can be had, so that the walks meet it as
    # a change of size.
    good = struct.pack(">Q", 8 - adjust) if 0 <= 8 - adjust < 2**64 else b""
    capture = good + struct.pack(">Q", value) + bytes(8)
    for call in (lambda: packet_offsets(capture, length_field=WIDE, length_adjust=adjust),
                 lambda: unpack_columns(capture, WIDE_BODY, length_field=WIDE, length_adjust=adjust),
                 lambda: unpack_columns(capture, {1: WIDE_BODY}, length_field=WIDE, length_adjust=adjust,
                                        key_field=WIDE_KEY)):
        with pytest.raises(ValueError, match=re.escape(message)):
            call()


def test_the_native_walk_returns_the_index_up_to_where_it_stopped():
    capture = capture_of(*GOOD, b"\0\0\0")
    field = (32, 16, _columns.encodings["unsigned_binary"], False, False, 6)
    status, offsets, sizes, offset, size = _columns.frame(capture, field, 7)
    assert (status, offsets.tolist(), sizes.tolist(), offset, size) == (1, [0, 8, 18], [8, 10, 7], 25, 0)
    del capture
    assert offsets.dtype == np.int64 and offsets.tolist() == [0, 8, 18]  # the index owns its memory
    owner = offsets.base
    references = sys.getrefcount(owner)  # the two arrays, `owner` and the call's argument
    assert owner is sizes.base and references == 4
    status, offsets, sizes, offset, size = _columns.frame(b"", field, 7)
    assert (status, offsets.tolist(), sizes.tolist(), offset, size) == (0, [], [], 0, 0)


@pytest.mark.parametrize("first", [b"ab", b"z" * 600], ids=["small-first", "large-first"])
def test_the_index_of_many_blocks_of_runs_and_mixed_sizes_stops_where_framing_fails(first):
    # Each run of one size compared rather than chained: runs longer than a
    # block, and sizes that change at every packet, then a length that lies
    # past the end. A large first packet makes the index's first guess of
    # its room too small, so that it grows in the middle of a run.
    bodies = [first] + [b"ab"] * 2500 + [b"x" * (1 + i % 5) for i in range(1500)] + [b"cdef"] * 700
    packets = [space_packet(1, body) for body in bodies]
    capture = capture_of(*packets, space_packet(1, b"hi", length=500))
    field = (32, 16, _columns.encodings["unsigned_binary"], False, False, 6)
    status, offsets, sizes, offset, size = _columns.frame(capture, field, 7)
    starts = np.cumsum([0] + [len(p) for p in packets])
    assert (status, offset, size) == (1, starts[-1], 507)
    assert offsets.tolist() == starts[:-1].tolist() and sizes.tolist() == [len(p) for p in packets]


def test_a_framing_fault_is_reported_before_a_refusal_ahead_of_it():
    # Captures are framed and read in one walk, a block of packets at a
    # time; a packet the recipe cannot read (too short for "c", in the
    # second block) stops the reading but not the framing.
    recipe = [*BODY, item("c", "unsigned", 8, offset_bits=56)]
    packets = [space_packet(1, bytes([i % 256, 1])) for i in range(600)]
    packets[300] = space_packet(1, b"x")
    with pytest.raises(ValueError) as caught:
        unpack_columns(capture_of(*packets, space_packet(1, b"ab", length=90)), recipe, length_field=LENGTH,
                       length_adjust=7)
    assert str(caught.value).startswith("trailing partial packet at byte offset 4799: its length field gives 97 bytes")
    assert str(caught.value).endswith("packet 599 at byte offset 4791, 8 bytes")
    with pytest.raises(ValueError) as caught:
        unpack_columns(capture_of(*packets), recipe, length_field=LENGTH, length_adjust=7)
    assert caught.value.__notes__[-1] == "packet 300 at byte offset 2400"
    del packets[300]
    columns = unpack_columns(capture_of(*packets, b"\0\0"), recipe, length_field=LENGTH, length_adjust=7,
                             trailing="ignore")
    assert columns["b"].tolist() == [i % 256 for i in range(600) if i != 300] and columns["c"].tolist() == [1] * 599


def test_a_packet_one_byte_short_of_a_wide_field_is_refused_among_longer_ones():
    # A 60-bit field whose last byte is the eighth from its first, in packets
    # of 14 and 15 bytes: the one 13-byte packet cannot hold it and is
    # refused, not read past its end.
    recipe = [item("w", "unsigned", 60, offset_bits=48)]
    packets = [space_packet(1, bytes([i]) * (8 + i % 2)) for i in range(100)]
    packets[50] = space_packet(1, bytes(7))
    with pytest.raises(ValueError) as caught:
        unpack_columns(capture_of(*packets), recipe, length_field=LENGTH, length_adjust=7)
    assert caught.value.__notes__[-1] == "packet 50 at byte offset 725"
    del packets[50]
    columns = unpack_columns(capture_of(*packets), recipe, length_field=LENGTH, length_adjust=7)
    assert columns["w"].tolist() == [int.from_bytes(bytes([i]) * 8) >> 4 for i in range(100) if i != 50]


def test_columns_too_large_to_reserve_fall_back_to_framing_first(monkeypatch):
    # The one walk sizes its columns for the most packets the capture could
    # hold; where that cannot be had, the capture is framed first and the
    # columns sized for the packets found.
    import bitframe_capture

    packets = [space_packet(1, bytes([i, 2])) for i in range(40)]
    columns_for = bitframe_capture._columns_for
    sizes = []

    def refuse_the_first(fields, count, given, *arrow):
        sizes.append(count)
        if len(sizes) == 1:
            raise MemoryError
        return columns_for(fields, count, given, *arrow)

    monkeypatch.setattr(bitframe_capture, "_columns_for", refuse_the_first)
    columns = unpack_columns(capture_of(*packets), BODY, length_field=LENGTH, length_adjust=7)
    assert columns["b"].tolist() == list(range(40)) and sizes == [(40 * 8) // 7, 40]


# ---------------------------------------------------------------------------
# key_field: a key that has no recipe is where a lying length shows first.

def test_a_key_without_a_recipe_is_reported_at_its_packet():
    # Packet 1's length says 3 bytes more than it holds: the walk lands
    # inside packet 2, whose bytes from there read as a 7-byte packet of
    # APID 0, then finds packet 3.
    packets = [space_packet(5, b"ab"), space_packet(9, b"c", length=3), space_packet(5, bytes(4)),
               space_packet(5, b"de")]
    capture = capture_of(*packets)
    recipes = {5: BODY, 9: BODY}
    framing = {"length_field": LENGTH, "length_adjust": 7, "key_field": {**APID, "name": "apid"}}
    with pytest.raises(ValueError) as caught:
        unpack_columns(capture, recipes, **framing)
    assert str(caught.value) == ("packet 2 at byte offset 18 has apid 0, which no recipe is given for (keys with a "
                                 "recipe: 5, 9); the last packets framed before it: packet 1 at byte offset 8, "
                                 "10 bytes; unknown_keys='skip' skips such packets")
    skipped = unpack_columns(capture, recipes, unknown_keys="skip", **framing)
    assert {key: columns["b"].tolist() for key, columns in skipped.items()} == {5: [ord("a"), ord("d")],
                                                                               9: [ord("c")]}
    with pytest.raises(ValueError, match="unknown_keys must be 'raise' or 'skip', not 'ignore'"):
        unpack_columns(capture, recipes, unknown_keys="ignore", **framing)


def test_a_packet_too_short_for_its_key_field_is_refused_at_its_packet():
    # Packet 1 is 3 bytes; its 16-bit key would end at its 4th, the next
    # packet's first, which read there would make it a key 4 packet like the
    # others (with room for it in their columns: packet 0 is long).
    # Skipping unknown keys does not skip it.
    length = {"encoding": "unsigned", "bits": 8, "offset_bits": 0}
    kind = {"encoding": "unsigned", "bits": 16, "offset_bits": 16, "name": "kind"}
    capture = bytes([8, 0, 0, 4, 0, 0, 0, 0]) + bytes([3, 0, 0]) + bytes([4, 0, 0, 4])
    with pytest.raises(ValueError) as caught:
        unpack_columns(capture, {4: [item("x", "unsigned", 8, offset_bits=8)]}, length_field=length, key_field=kind,
                       unknown_keys="skip")
    assert caught.value.__notes__[-2:] == ["the field 'kind' needs bytes 2 to 3 (16 bits from bit 16); the packet "
                                           "has 3 bytes", "key_field: packet 1 at byte offset 8"]


# ---------------------------------------------------------------------------
# Captures from files.

@pytest.mark.parametrize("framing", [{"packet_bytes": 8}, {"length_field": LENGTH, "length_adjust": 7}])
def test_a_path_is_read_mapped_and_an_empty_file_is_zero_packets(tmp_path, framing):
    capture = capture_of(space_packet(1, b"ab"), space_packet(2, b"cd"))
    path = tmp_path / "capture.bin"
    path.write_bytes(capture)
    assert unpack_columns(path, BODY, **framing)["b"].tolist() == [ord("a"), ord("c")]
    assert packet_offsets(path, **framing).tolist() == [0, 8]
    empty = tmp_path / "empty.bin"
    empty.touch()
    assert unpack_columns(empty, BODY, **framing)["b"].tolist() == []
    assert packet_offsets(empty, **framing).tolist() == []
    with pytest.raises(FileNotFoundError):
        packet_offsets(tmp_path / "missing.bin", **framing)


@pytest.mark.parametrize("call", [lambda d: unpack_columns(d, BODY, packet_bytes=8),
                                  lambda d: packet_offsets(d, packet_bytes=8)])
def test_a_str_is_refused_with_what_to_pass_instead(tmp_path, call):
    path = tmp_path / "capture.bin"
    path.write_bytes(bytes(8))
    with pytest.raises(TypeError, match=r"not a file name: pass pathlib\.Path\(\.\.\.\) to read a file, an mmap, "
                                        r"or the bytes"):
        call(str(path))
    assert len(call(pathlib.Path(path))) == 1
