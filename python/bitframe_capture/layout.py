"""Layout: a recipe read once, for packing and unpacking it many times."""

from __future__ import annotations

import operator
from collections.abc import Mapping
from typing import Any

import bitframe

from . import _columns


def recipe_items(recipe: Any) -> list[Any]:
    """The items of a recipe, or of a Layout's snapshot, as a new list."""
    if isinstance(recipe, Layout):
        return list(recipe._items)
    if isinstance(recipe, (list, tuple)):
        return list(recipe)
    if isinstance(recipe, (str, Mapping)) or not hasattr(type(recipe), "__getitem__"):
        # Not a sequence of items: the parser's own TypeError.
        bitframe.unpack_parameters(b"", 0, recipe)
    return list(recipe)


_NO_VALUE = object()


class Layout(_columns.CompiledLayout):
    """A recipe read once: every item's keys are read, in the engines' order,
    when the Layout is made, and later changes to the recipe's dicts do not
    apply to it.

    ``layout.unpack(packet, offset_bits)`` gives what
    ``bitframe.unpack_parameters(packet, offset_bits, recipe)`` gives, and
    ``layout.pack(values)`` what ``bitframe.pack_parameters(recipe)`` gives
    with the values of the items named in `values` replaced. A Layout is
    accepted wherever the capture functions take a recipe.

    A recipe one of whose keys cannot be read (missing, or of the wrong
    kind) raises when the Layout is made, with the exception the engines
    raise for it; an encoding or byte order the engine does not know raises
    when packing or unpacking, as the functions do.
    """

    # `unpack` and `pack` are the native type's: its fields are placed once,
    # and whatever it does not take on itself (an error to report, a byte
    # order given as digits, a mapping that is not a dict) it passes to
    # `_unpack_careful` and `_pack_careful` below, which call the functions.
    __slots__ = ("_names", "_known", "_values", "_spare", "_shuffles", "_packed", "_fields")

    def __new__(cls, recipe: Any) -> Layout:
        return super().__new__(cls, recipe_items(recipe))

    def __init__(self, recipe: Any) -> None:
        from . import _shuffle_plan
        # Byte orders given as digits: unpacked through the column decoder,
        # packed big-endian and then moved; `_packed` is the recipe packed.
        packed, self._shuffles = _shuffle_plan(self._items)
        self._packed: list[Any] = packed if self._shuffles else self._items
        self._names: list[str] = [item["name"] for item in self._items]
        self._known = frozenset(self._names)
        self._values: list[Any] = [item.get("value", _NO_VALUE) for item in self._items]
        # Copies of the items whose values pack() replaces, one per call in
        # progress, so that threads and re-entrant calls never share one.
        self._spare: list[list[Any]] = []
        # The capture functions' placed fields, made at their first call.
        self._fields: Any = None

    @property
    def recipe(self) -> list[dict[str, Any]]:
        """The recipe as read: new dicts, each with its `offset_bits`."""
        return [dict(item) for item in self._items]

    @property
    def names(self) -> list[str]:
        return list(self._names)

    def __len__(self) -> int:
        return len(self._items)

    def __repr__(self) -> str:
        names = ", ".join(self._names[:8]) + (", ..." if len(self._items) > 8 else "")
        return f"Layout([{names}])"

    def __reduce__(self) -> tuple[type[Layout], tuple[list[Any]]]:
        return Layout, (self._items,)

    def _unpack_careful(self, packet: Any, offset_bits: int = 0) -> dict[str, Any]:
        if self._shuffles:
            return self._unpack_one(packet, offset_bits)
        return bitframe.unpack_parameters(packet, offset_bits, self._items)

    def _unpack_one(self, packet: Any, offset_bits: int) -> dict[str, Any]:
        from . import unpack_columns
        data = bytes(packet)
        at = operator.index(offset_bits)
        recipe = [{**item, "offset_bits": item["offset_bits"] + at} for item in self._items]
        columns = unpack_columns(data or b"\0", recipe, packet_bytes=len(data) or 1)
        return {name: column[0].item() if column.dtype.kind != "T" else str(column[0])
                for name, column in columns.items()}

    def _pack_careful(self, values: Mapping[str, Any] | None = None) -> bytes:
        packet = self._pack(values)
        if self._shuffles:
            from . import _shuffle_packets
            packet = _shuffle_packets(packet, self._packed, self._shuffles)
        return packet

    def _pack(self, values: Mapping[str, Any] | None) -> bytes:
        if not values:
            return bitframe.pack_parameters(self._packed)
        for name in values:
            if name not in self._known:
                raise ValueError(f"no item of the layout is named {name!r}")
        items: list[Any]
        try:
            items = self._spare.pop()
        except IndexError:
            items = [dict(item) for item in self._packed]
        try:
            for copy, name, own in zip(items, self._names, self._values):
                value = values.get(name, own)
                if value is _NO_VALUE:
                    copy.pop("value", None)
                else:
                    copy["value"] = value
            return bitframe.pack_parameters(items)
        finally:
            self._spare.append(items)

    def unpack_columns(self, data: Any, **framing: Any) -> dict[Any, Any]:
        """unpack_columns(data, recipe, **framing)."""
        from . import unpack_columns
        return unpack_columns(data, self, **framing)

    def pack_columns(self, columns: Mapping[str, Any], *, count: int | None = None) -> bytes:
        """pack_columns(recipe, columns, count=count)."""
        from . import pack_columns
        return pack_columns(self, columns, count=count)
