"""Typed use of bitframe, checked by `mypy --strict` (tests/test_typing.py) and run as a script.

The lines marked `# type: ignore[code]` are mistakes the stubs must reject:
under --strict an ignore that is not needed is itself an error, so each one
proves that mypy still reports that mistake with that error code.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, NoReturn, assert_type

import bitframe

if TYPE_CHECKING:
    from bitframe import PackItem, RecipeItem


def housekeeping() -> dict[str, int | float | str]:
    layout: list[RecipeItem] = [
        {"name": "apid", "encoding": "unsigned", "bits": 11, "byte_order": "big", "reverse_bits": False},
        {"name": "temp", "encoding": "twos_complement", "bits": 12, "byte_order": "little", "reverse_bits": False},
        {"name": "status", "encoding": "us_ascii", "bits": 32, "byte_order": "big", "reverse_bits": False,
         "offset_bits": 24},
    ]  # fmt: skip
    values: dict[str, int | str] = {"apid": 0x1A5, "temp": -12, "status": "OKAY"}
    recipe: list[PackItem] = [{**item, "value": values[item["name"]]} for item in layout]
    packet = bitframe.pack_parameters(recipe)
    assert_type(packet, bytes)
    # A pack recipe is a read recipe too; a tuple is a sequence like a list.
    decoded = bitframe.unpack_parameters(packet, 0, tuple(recipe))
    assert_type(decoded, dict[str, int | float | str])
    apid = decoded["apid"]
    assert isinstance(apid, int)
    assert_type(apid + 1, int)
    return decoded


def stand_alone() -> None:
    assert_type(bitframe.encode_twos_complement(-1, 8), int)
    assert_type(bitframe.decode_twos_complement(value=255, bits=8), int)
    assert_type(bitframe.encode_packed_bcd(123, 16, signed=True), int)
    assert_type(bitframe.decode_unpacked_bcd(0x010203, 24), int)
    assert_type(bitframe.encode_ieee754_f16(1), int)
    assert_type(bitframe.decode_ieee754_f128(0x3FFF << 112), float)
    assert_type(bitframe.encode_utf16le("A"), bytes)
    assert_type(bitframe.decode_windows_1252(bytes=b"\x80"), str)


def always_refuses() -> NoReturn:
    # Without NoReturn in the stubs, --strict would report a missing return here.
    bitframe.encode_ti_f32(1.0)


def rejected() -> None:
    """Never called: each line is a mistake that mypy must report."""
    bitframe.decode_utf8(bytearray(b"a"))  # type: ignore[arg-type]
    bitframe.encode_utf8(b"a")  # type: ignore[arg-type]
    bitframe.encode_twos_complement(1.5, 8)  # type: ignore[arg-type]
    bitframe.encode_twos_complement(value=1, width=8)  # type: ignore[call-arg]
    bitframe.pack_parameters("unsigned")  # type: ignore[arg-type]
    bitframe.unpack_parameters(b"", 0, [{"name": "a", "encoding": "unsigned", "bits": 8, "byte_order": "big"}])  # type: ignore[typeddict-item]
    bitframe.pack_parameters([{"name": "a", "encoding": "unsigned", "bits": 8, "byte_order": "big", "reverse_bits": 1, "value": 1}])  # type: ignore[typeddict-item]
    bitframe.pack_parameters([{"name": "a", "encoding": "unsigned", "bits": 8, "byte_order": "big", "reverse_bits": False}])  # type: ignore[typeddict-item]
    text: str = bitframe.decode_ieee754_f64(0)  # type: ignore[assignment]
    del text
    # Last, since a call of a refusing function ends the reachable code.
    bitframe.encode_ti_f32(value=1.0)  # type: ignore[call-arg]


if __name__ == "__main__":
    assert housekeeping() == {"apid": 0x1A5, "temp": -12, "status": "OKAY"}
    stand_alone()
    try:
        always_refuses()
    except NotImplementedError:
        pass
    print("typing usage: ok")
