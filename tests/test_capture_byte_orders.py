"""Byte orders given as digits ("2143", "3412", "78563412"): digit k names
the field byte that holds the value's k-th most significant byte. Checked
against captures laid out by numpy."""

import numpy as np
import pytest

import bitframe
from bitframe_capture import Layout, pack_columns, unpack_columns
from recipes import item

ORDERS = [
    ("2143", "unsigned", 32, np.uint32), ("3412", "twos_complement", 32, np.int32),
    ("4321", "unsigned", 32, np.uint32), ("21", "twos_complement", 16, np.int16),
    ("78563412", "unsigned", 64, np.uint64), ("2314", "unsigned", 32, np.uint32),
    ("2143", "ieee754_f32", 32, np.float32), ("78563412", "ieee754_f64", 64, np.float64),
]
PACK_NAMES = {"ieee754_f32": "ieee754", "ieee754_f64": "ieee754"}


def stored_bytes(values, order):
    """The field bytes of each value: value byte k (big-endian) at field byte order[k] - 1."""
    big = values.astype(values.dtype.newbyteorder(">")).view(np.uint8).reshape(len(values), -1)
    stored = np.empty_like(big)
    stored[:, [int(d) - 1 for d in order]] = big
    return stored


@pytest.mark.parametrize(("order", "encoding", "bits", "dtype"), ORDERS)
@pytest.mark.parametrize("lead_bits", [8, 3])
def test_shuffled_fields_against_numpy(order, encoding, bits, dtype, lead_bits):
    rng = np.random.default_rng(bits)
    if dtype().dtype.kind == "f":
        values = rng.normal(0, 1e6, 700).astype(dtype)
    else:
        info = np.iinfo(dtype)
        values = rng.integers(info.min, info.max, 700, dtype=dtype, endpoint=True)
    field = stored_bytes(values, order)
    n = len(values)
    # A lead field of 8 bits puts the field on the byte grid; of 3 bits, off it.
    lead = rng.integers(0, 2**lead_bits, n)
    width = lead_bits + bits
    whole = [(int(a) << bits | int.from_bytes(f.tobytes(), "big")) << (-width % 8) for a, f in zip(lead, field)]
    size = -(-width // 8)
    capture = b"".join(w.to_bytes(size, "big") for w in whole)
    recipe = [item("lead", "unsigned", lead_bits), item("v", encoding, bits, byte_order=order)]
    columns = unpack_columns(capture, recipe, packet_bytes=size)
    assert columns["v"].dtype == dtype
    assert columns["v"].tobytes() == values.tobytes() and columns["lead"].tolist() == lead.tolist()
    layout = Layout(recipe)
    assert layout.unpack(capture[:size]) == {"lead": int(lead[0]), "v": values[0].item()}
    # Packing puts the bytes back where they were.
    pack_recipe = [item("lead", "unsigned", lead_bits, value=0),
                   item("v", PACK_NAMES.get(encoding, encoding), bits, value=0, byte_order=order)]
    assert pack_columns(pack_recipe, {"lead": lead, "v": values}) == capture
    assert Layout(pack_recipe).pack({"lead": int(lead[1]), "v": values[1].item()}) == capture[size:2 * size]


@pytest.mark.parametrize(("order", "encoding", "bits", "message"), [
    ("2143", "unsigned", 24, "not a byte order of a 24-bit field"),
    ("1123", "unsigned", 32, "not a byte order of a 32-bit field"),
    ("2143", "us_ascii", 32, "applies to integer and float fields"),
])
def test_shuffles_that_do_not_fit_are_refused(order, encoding, bits, message):
    with pytest.raises(ValueError, match=message):
        unpack_columns(b"", [item("v", encoding, bits, byte_order=order)], packet_bytes=4)


def test_the_bitframe_module_keeps_its_byte_orders():
    with pytest.raises(ValueError, match="Invalid byte_order .2143."):
        bitframe.unpack_parameters(b"\0" * 4, 0, [item("v", "unsigned", 32, byte_order="2143")])


@pytest.mark.parametrize("order", ["2143", "3412", "2314"])
def test_shuffled_and_reversed_fields_read_back(order):
    # reverse_bits mirrors the value within the field before its bytes move.
    values = np.random.default_rng(1).integers(0, 2**32, 20, dtype=np.uint32)
    recipe = [item("v", "unsigned", 32, byte_order=order, reverse_bits=True)]
    capture = pack_columns([{**recipe[0], "value": 0}], {"v": values})
    plain = unpack_columns(capture, [item("v", "unsigned", 32, byte_order="big")], packet_bytes=4)["v"]
    assert plain.tolist() != values.tolist()
    assert unpack_columns(capture, recipe, packet_bytes=4)["v"].tolist() == values.tolist()
    mirrored = [int(f"{v:032b}"[::-1], 2) for v in values]
    assert unpack_columns(capture, [item("v", "unsigned", 32, byte_order=order)], packet_bytes=4)["v"].tolist() \
        == mirrored
