"""Packet definitions kept as CSV files, one field a row, as ccsdspy users
keep them:

    name,       data_type, bit_length, bit_offset, byte_order
    voltage,    uint,      12
    temp,       int,       12
    spare,      fill,      8
    current,    float,     32,         ,           little
    label,      str,       64,         96

`recipe_from_csv(path)` turns one into a recipe for CCSDS space packets: the
primary header's seven fields first, then the CSV's fields where the format
places them.

- Columns: `name`, `data_type` and `bit_length` are required; `bit_offset`
  and `byte_order` are optional (a column, or a cell, left empty). Column
  names and cells are stripped of spaces; a UTF-8 byte-order mark is ignored.
- `bit_offset` counts bits from the packet's first bit, primary header
  included; a field without one follows the field before it, and the first
  field starts at bit 48, after the header.
- `data_type`: `uint` (unsigned), `int` (two's complement), `float` (IEEE 754
  binary16, binary32 or binary64: a bit_length of 16, 32 or 64), `str` (text
  of whole bytes, read as ISO 8859-1: every byte is the character of the same
  number, so no byte fails to decode and ``text.encode("latin-1")`` gives back
  the raw bytes), `fill` (bits that are skipped: no column, but the next field
  without a bit_offset follows them).
- `byte_order`: `big` (the default) or `little`; anything else written as a
  permutation of the field's bytes in digits (`2143`, `3412`, `78563412`) is
  passed into the recipe as it stands, for the recipe reader to accept or
  refuse.

A row the reader cannot take raises ValueError naming the file and line.
"""

from __future__ import annotations

import csv
import os
from typing import Any

__all__ = ["CCSDS_PRIMARY_HEADER", "recipe_from_csv"]

# The CCSDS space packet primary header, 48 bits, all unsigned big-endian,
# named as ccsdspy names them (load(..., include_primary_header=True)).
CCSDS_PRIMARY_HEADER = (
    ("CCSDS_VERSION_NUMBER", 3),
    ("CCSDS_PACKET_TYPE", 1),
    ("CCSDS_SECONDARY_FLAG", 1),
    ("CCSDS_APID", 11),
    ("CCSDS_SEQUENCE_FLAG", 2),
    ("CCSDS_SEQUENCE_COUNT", 14),
    ("CCSDS_PACKET_LENGTH", 16),
)
_HEADER_BITS = 48

_REQUIRED = ("name", "data_type", "bit_length")
_OPTIONAL = ("bit_offset", "byte_order")
_FLOATS = {16: "ieee754_f16", 32: "ieee754_f32", 64: "ieee754_f64"}
_TEXT = "iso_8859_1"


def _item(name: str, encoding: str, bits: int, offset: int, byte_order: str = "big") -> dict[str, Any]:
    return {"name": name, "encoding": encoding, "bits": bits, "byte_order": byte_order, "reverse_bits": False,
            "offset_bits": offset}


class _Row:
    """One CSV row's cells by column name, and the line it started on."""

    def __init__(self, where: str, cells: dict[str, str]) -> None:
        self.where, self.cells = where, cells

    def error(self, message: str) -> ValueError:
        return ValueError(f"{self.where}: {message}")

    def count(self, column: str, lowest: int) -> int | None:
        text = self.cells.get(column, "")
        if text == "":
            return None
        # Plain decimal digits only: int() would also take "+8", "8_0" and "٨".
        value = int(text) if text.isascii() and text.isdigit() else None
        if value is None or value < lowest:
            raise self.error(f"{column} {text!r} is not a whole number of {lowest} or more")
        return value


def _encoding(row: _Row, data_type: str, bits: int) -> str | None:
    """The recipe encoding of a data type, None for fill."""
    if data_type == "uint":
        return "unsigned"
    if data_type == "int":
        return "twos_complement"
    if data_type == "float":
        if bits not in _FLOATS:
            raise row.error(f"a float field has a bit_length of 16, 32 or 64, not {bits}")
        return _FLOATS[bits]
    if data_type == "str":
        if bits % 8:
            raise row.error(f"a str field is whole bytes: its bit_length is a multiple of 8, not {bits}")
        return _TEXT
    if data_type == "fill":
        return None
    if "(" in data_type:
        raise row.error(f"array fields (data_type {data_type!r}) are not supported; write one row per element")
    raise row.error(f"data_type {data_type!r} is not one of uint, int, float, str, fill")


def _byte_order(row: _Row, bits: int) -> str:
    text = row.cells.get("byte_order", "")
    lowered = text.lower()
    if lowered in ("", "big"):
        return "big"
    if lowered == "little":
        return "little"
    width = bits // 8
    if text.isdigit() and bits % 8 == 0 and sorted(text) == [str(d) for d in range(1, width + 1)]:
        return text  # a permutation of the field's bytes: the recipe reader decides
    raise row.error(f"byte_order {text!r} is not big, little or a permutation of the field's "
                    f"{width if bits % 8 == 0 else bits / 8:g} bytes such as '2143'")


def recipe_from_csv(path: str | os.PathLike[str]) -> list[dict[str, Any]]:
    """The recipe of the CCSDS space packets a CSV definition describes
    (see the module's docstring for the format)."""
    name = os.fspath(path)
    recipe = [_item(field, "unsigned", bits, offset) for field, bits, offset in _header_items()]
    used: dict[str, str] = {field: "the primary header" for field, _ in CCSDS_PRIMARY_HEADER}
    with open(name, newline="", encoding="utf-8-sig") as file:
        reader = csv.reader(file)
        header: list[str] | None = None
        running = _HEADER_BITS
        for cells in reader:
            line = reader.line_num
            if not any(cell.strip() for cell in cells):
                continue  # blank lines
            if header is None:
                header = [cell.strip() for cell in cells]
                missing = [column for column in _REQUIRED if column not in header]
                if missing:
                    raise ValueError(f"{name}, line {line}: the header has no {', '.join(missing)} column "
                                     f"(columns: {', '.join(_REQUIRED)}, and optionally {', '.join(_OPTIONAL)})")
                continue
            row = _Row(f"{name}, line {line}", {})
            if len(cells) > len(header):
                raise row.error(f"{len(cells)} cells, more than the header's {len(header)} columns")
            row.cells = {column: cell.strip() for column, cell in zip(header, cells)}
            data_type = row.cells.get("data_type", "").lower()
            bits = row.count("bit_length", 1)
            if bits is None:
                raise row.error("the bit_length is empty")
            encoding = _encoding(row, data_type, bits)
            offset = row.count("bit_offset", 0)
            start = running if offset is None else offset
            running = start + bits
            if encoding is None:
                continue  # fill: no column (its name is free), but the next field follows it
            field = row.cells.get("name", "")
            if not field:
                raise row.error("the name is empty")
            if field in used:
                raise row.error(f"the name {field!r} is already used by {used[field]}")
            used[field] = f"line {line}"
            recipe.append(_item(field, encoding, bits, start, _byte_order(row, bits)))
        if header is None:
            raise ValueError(f"{name}: the file is empty; a definition starts with a header line "
                             f"({', '.join(_REQUIRED)}, ...)")
    return recipe


def _header_items() -> list[tuple[str, int, int]]:
    offset = 0
    items = []
    for field, bits in CCSDS_PRIMARY_HEADER:
        items.append((field, bits, offset))
        offset += bits
    return items
