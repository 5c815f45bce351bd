"""Mission packet definitions (XTCE documents) in, columns out.

    from bitframe_capture import xtce
    definition = xtce.load("geolocation.xml")
    columns = definition.unpack_columns(open("capture.bin", "rb").read())
    columns["JPSS_ATT_EPHEM"]["ADGPSPOSX"]        # one numpy array per parameter

`load` reads a document once into plain data (parameter types, parameters,
sequence containers, which container inherits from which); each container is
compiled on first use into a flat list of fields with their bit positions: a
recipe, the same list of dicts that `unpack_columns` and `pack_columns` take.

Decoding is one native call (`_columns.definition_decode`) over a plan made
once per root: the container tree with each restriction's tests, and every
concrete container's fields placed by the parser's reader. It frames the
capture, sends each packet down the tree and decodes every field of every
container with the capture package's column loops. A capture it does not take
is decoded here instead, container by container (numpy over the header
columns to sort the packets, the column decoder for the fields), which is
also what says what is wrong with a bad one. Nothing in this module decodes
a field itself; every packet is packed by the packet builder.

Packets are CCSDS space packets, framed by their 16-bit length field at bit
32 (packet size = field + 7), optionally each preceded by `skip_header_bytes`
bytes that belong to no packet.

What a document may use, and what it may not, is listed in docs/xtce.md. A
refused construct is reported when a container uses it, by a
`DefinitionError` that names the element, its name and its line; parts of
a document that no container uses are never looked at.
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable, Mapping
from typing import Any, Literal

import numpy as np

from . import _columns, _decode, _frame, _Held, _Index, _place, _TEXT
from . import pack_columns as _pack_columns
from ._xtce_reader import (_OPERATORS, Comparison, Container, DefinitionError, DynamicSize, Field, _Entry, _Reader,
                           _Type)
from ._xtce_xml import XMLRefused, parse

__all__ = ["Comparison", "Container", "Definition", "DefinitionError", "DynamicSize", "Field", "load"]
for _public in (Comparison, Container, DefinitionError, DynamicSize, Field):
    _public.__module__ = __name__  # where users find them

# CCSDS framing: the packet data length, 16 bits at bit 32, is the packet's size minus 7.
_LENGTH_OFFSET_BITS = 32
_LENGTH_BITS = 16
_LENGTH_ADJUST = 7

# The native decoder's field kinds and comparison operators, numbered as it numbers them.
_NUMERIC, _TEXT_FIELD, _BINARY, _DYNAMIC_BINARY = range(4)
_OPERATOR_NUMBERS = {"==": 0, "eq": 0, "!=": 1, "neq": 1, "<": 2, "lt": 2, "<=": 3, "leq": 3,
                     ">": 4, "gt": 4, ">=": 5, "geq": 5}


def _read_source(source: Any) -> bytes | str:
    if isinstance(source, (bytes, bytearray, memoryview)):
        return bytes(source)
    if isinstance(source, str) and source.lstrip().startswith("<"):
        return source
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as f:
            return f.read()
    read = getattr(source, "read", None)
    if read is None:
        raise TypeError(f"load takes a path, a file object or XML text, not {type(source).__name__}")
    data = read()
    if not isinstance(data, (bytes, str)):
        raise TypeError(f"the file object's read() gave {type(data).__name__}, not bytes or str")
    return data


def load(source: Any) -> Definition:
    """A definition from a path, a file object, or XML text (str or bytes).

    Raises DefinitionError (a ValueError) for a document that is not
    well-formed, that declares entities, or whose containers use anything
    not supported; the message names the element, its name and its line."""
    data = _read_source(source)
    try:
        root = parse(data)
    except XMLRefused as error:
        raise DefinitionError(str(error)) from None
    reader = _Reader(root)
    if not reader.elements:
        raise DefinitionError("the document defines no <SequenceContainer>")
    reader.tree()
    return Definition(reader)


# ---------------------------------------------------------------------------
# Decoding


def _item(entry: _Entry, offset: int) -> dict[str, Any]:
    return {"name": entry.name, "encoding": entry.type.unpack, "bits": entry.bits,
            "byte_order": entry.type.byte_order, "reverse_bits": False, "offset_bits": offset}


class _Capture:
    """A framed capture: the buffer and its packets (offsets past any prefix)."""

    def __init__(self, view: memoryview, index: _Index) -> None:
        self.view = view
        self.index = index
        self.offsets = index.all_offsets()
        self.sizes = np.asarray(index.sizes)
        self.smallest = int(self.sizes.min()) if len(self.sizes) else 0
        # Header fields read for every packet while matching, by field and position.
        self.header: dict[tuple[Any, ...], np.ndarray] = {}

    def where(self, packet: int) -> str:
        return f"packet {packet} at byte offset {int(self.offsets[packet])}"

    def columns(self, items: list[dict[str, Any]], rows: np.ndarray) -> dict[str, np.ndarray]:
        if len(rows) == self.index.count:  # every packet, in order
            return _decode(self.view, items, self.index)
        return _decode(self.view, items, self.index.subset(rows), rows)


def _header_columns(capture: _Capture, entries: list[_Entry], wanted: set[str],
                    rows: np.ndarray) -> dict[str, np.ndarray] | None:
    """The fields a restriction tests, over `rows`, each read once for every packet of the
    capture and kept; None when a field's position is not fixed or some packet is too short
    to hold it (then the caller reads the fields for `rows` alone, with its checks)."""
    placed: dict[str, tuple[_Entry, int]] = {}
    position = 0
    for entry in entries:
        if entry.bits is None:
            if any(e.name in wanted for e in entries[entries.index(entry):]):
                return None
            break
        placed[entry.name] = (entry, position)
        position += entry.bits
    keys = {}
    for name in wanted:
        entry, at = placed[name]
        if -(-(at + entry.bits) // 8) > capture.smallest:  # type: ignore[operator]
            return None
        keys[name] = (name, at, entry.bits, entry.type.unpack, entry.type.byte_order)
    missing = [name for name in wanted if keys[name] not in capture.header]
    if missing:
        every = np.arange(capture.index.count, dtype=np.int64)
        try:
            read = capture.columns([_item(*placed[name]) for name in missing], every)
        except ValueError:  # a value refused in some packet, perhaps not one of `rows`
            return None
        for name in missing:
            capture.header[keys[name]] = read[name]
    whole = len(rows) == capture.index.count
    return {name: capture.header[keys[name]] if whole else capture.header[keys[name]][rows] for name in wanted}


def _decode_from(capture: _Capture, rows: np.ndarray, entries: list[_Entry], start: int,
                 known: dict[str, np.ndarray], container: str, final: list[int] | None) -> dict[str, np.ndarray]:
    """The columns of `entries` for packets `rows`, the first entry at bit
    `start`. A dynamic size splits the packets into groups of one size each,
    decoded one recipe per group. `known`: columns decoded before, over
    `rows`. `final`: when given, the packets are checked against the whole
    container (not only the fields read) and a count of longer ones is added."""
    first_dynamic = next((k for k, e in enumerate(entries) if e.bits is None), len(entries))
    items = []
    cuts = []  # binary fields on byte boundaries: their bytes as they stand
    position = start
    names = [e.name for e in entries]
    for entry in entries[:first_dynamic]:
        if entry.type.kind == "binary" and position % 8 == 0 and names.count(entry.name) == 1:
            cuts.append((entry.name, position // 8, entry.bits // 8))  # type: ignore[operator]
        else:
            items.append(_item(entry, position))
        position += entry.bits  # type: ignore[operator]
    if len(rows):
        need = -(-position // 8)
        sizes = capture.sizes[rows]
        short = np.flatnonzero(sizes < need)
        if len(short):
            packet = int(rows[short[0]])
            raise ValueError(f"{capture.where(packet)} is {int(sizes[short[0]])} bytes long, shorter than the "
                             f"{need} bytes of container {container!r}")
        if final is not None and first_dynamic == len(entries):
            final[0] += int(np.count_nonzero(sizes > need))
    columns = capture.columns(items, rows) if items else {}
    if cuts:
        starts = capture.offsets[rows].tolist()
        view = capture.view
        for name, first_byte, length in cuts:
            column = np.empty(len(starts), dtype=object)
            column[:] = [view[o + first_byte:o + first_byte + length].tobytes() for o in starts]
            columns[name] = column
    if first_dynamic == len(entries):
        return columns

    entry = entries[first_dynamic]
    size = entry.type.dynamic
    assert size is not None
    values = columns[size.parameter] if size.parameter in columns else known[size.parameter]
    bits = values.astype(np.float64) * size.slope + size.intercept
    if len(rows):
        bad = np.flatnonzero((bits < 0) | (bits != np.floor(bits)) | (bits > 2**32 - 1)
                             | ((np.mod(bits, 8) != 0) if entry.type.kind in ("string", "binary") else False))
        if len(bad):
            packet = int(rows[bad[0]])
            raise ValueError(f"{capture.where(packet)}: {entry.name!r} would be {bits[bad[0]]:g} bits long "
                             f"(from {size.parameter} = {values[bad[0]]}), not a whole number of bytes from 0 "
                             f"to 2^32 - 1 bits")
    bits = bits.astype(np.int64)
    later = {e.type.dynamic.parameter for e in entries[first_dynamic + 1:] if e.type.dynamic is not None}
    carried = {**known, **columns}
    rest: dict[str, np.ndarray] = {}
    groups = np.unique(bits) if len(rows) else np.zeros(1, np.int64)
    for group_bits in groups.tolist():
        mask = bits == group_bits if len(rows) else np.zeros(0, bool)
        sub_known = {name: carried[name][mask] for name in later if name in carried}
        sub = _decode_from(capture, rows[mask], [entry.sized(int(group_bits)), *entries[first_dynamic + 1:]],
                           position, sub_known, container, final)
        if len(groups) == 1:
            rest = sub
            break
        at = np.flatnonzero(mask)
        for name, column in sub.items():
            if name not in rest:
                rest[name] = np.empty(len(rows), dtype=column.dtype)
            rest[name][at] = column
    columns.update(rest)
    return columns


def _as_bytes(column: np.ndarray) -> np.ndarray:
    """A binary field, read as single-byte text, as an array of bytes objects."""
    out = np.empty(len(column), dtype=object)
    out[:] = [text.encode("latin-1") for text in column.tolist()]
    return out


def _labels(column: np.ndarray, ptype: _Type, name: str, where: Callable[[int], str]) -> np.ndarray:
    raw = column.astype(np.int64) if column.dtype != np.uint64 else column
    result = np.empty(len(column), dtype=np.dtypes.StringDType())
    done = np.zeros(len(column), bool)
    for low, high, label in ptype.labels:
        hit = (raw >= low) & (raw <= high) & ~done
        result[hit] = label
        done |= hit
    if not done.all():
        k = int(np.flatnonzero(~done)[0])
        raise ValueError(f"{where(k)}: {name} = {column[k]} has no label in "
                         f"enumeration {ptype.name!r}")
    return result


def _derive(column: np.ndarray, ptype: _Type, name: str, where: Callable[[int], str]) -> np.ndarray:
    """The column's enumeration labels or calibrated values; `where(k)` names the packet of row k."""
    if ptype.labels:
        return _labels(column, ptype, name, where)
    if ptype.calibrate is not None:
        calibrated: np.ndarray = ptype.calibrate(column)
        return calibrated
    if ptype.kind == "float" and ptype.stored_integer:
        return column.astype(np.float64)
    return column


def _frame_capture(view: memoryview, skip_header_bytes: int, trailing: str) -> _Index:
    skip = int(skip_header_bytes)
    if skip < 0:
        raise ValueError(f"skip_header_bytes must not be negative, not {skip}")
    # Each prefix and its packet framed as one: the length field lies `skip`
    # bytes further in and counts `skip` bytes more; then the prefix is cut off.
    length = {"encoding": "unsigned", "bits": _LENGTH_BITS, "offset_bits": _LENGTH_OFFSET_BITS + 8 * skip}
    index = _frame(view, None, length, _LENGTH_ADJUST + skip, trailing)
    if skip == 0:
        return index
    return _Index(index.count, 0, index.all_offsets() + skip, np.asarray(index.sizes) - skip)


def _ccsds_length(entries: list[_Entry]) -> str | None:
    """The name of the packet length field: 16 unsigned bits at bit 32."""
    position = 0
    for entry in entries:
        if entry.bits is None:
            return None
        if position == _LENGTH_OFFSET_BITS and entry.bits == _LENGTH_BITS and entry.type.unpack == "unsigned":
            return entry.name
        position += entry.bits
        if position > _LENGTH_OFFSET_BITS:
            return None
    return None


class Definition:
    """A loaded definition: its containers, compiled into recipes."""

    def __init__(self, reader: _Reader) -> None:
        self._reader = reader
        self._names = tuple(reader.elements)  # document order
        self._children = reader.children
        self._plans: dict[str | None, Any] = {}  # by root= given: the native decoder's plan, made on first use
        without_base = [name for name in self._names if reader.base_name(name) is None]
        roots = [name for name in without_base if name in self._children]
        if not roots:  # no inheritance: the one concrete container without a base
            roots = [name for name in without_base if not reader.abstract(name)]
            roots = roots if len(roots) == 1 else []
        self.roots: tuple[str, ...] = tuple(roots)

    def __repr__(self) -> str:
        return f"<Definition of {len(self._names)} containers, root {self.root!r}>"

    @property
    def root(self) -> str | None:
        """The container every packet starts from: the one container without a base that others inherit from."""
        return self.roots[0] if len(self.roots) == 1 else None

    @property
    def containers(self) -> dict[str, Container]:
        """Every container by name, with its fields (inherited ones included) and their positions.
        Compiles every container: one that uses what is not supported raises DefinitionError."""
        return {name: self._container(name) for name in self._names}

    def _container(self, name: str) -> Container:
        """The container, compiled on first use (which raises DefinitionError for one that
        uses what is not supported, every time it is used)."""
        if not isinstance(name, str) or name not in self._reader.elements:
            raise KeyError(f"no container named {name!r}")
        return self._reader.container(name, ())

    def _entries(self, name: str) -> list[_Entry]:
        self._container(name)
        return self._reader.entries[name]

    def _root(self, root: str | None) -> str:
        if root is None:
            if self.root is None:
                raise ValueError("the definition has no single root container "
                                 f"(candidates: {', '.join(self.roots) or 'none'}); choose one with root=")
            return self.root
        return self._container(root).name

    def recipe(self, container: str, values: Mapping[str, int] | None = None) -> list[dict[str, Any]]:
        """The container's fields as a recipe for `unpack_columns` (parser encoding names), every
        field placed by `offset_bits` from the packet's first bit. A container with dynamic sizes
        needs the `values` of the parameters that size it."""
        self._container(container)
        entries = self._resolved(container, values or {})
        items = []
        position = 0
        for entry in entries:
            items.append(_item(entry, position))
            position += entry.bits  # type: ignore[operator]
        return items

    def layout(self, container: str) -> Any:
        """The compiled Layout of the container's recipe."""
        from . import Layout
        return Layout(self.recipe(container))

    def _resolved(self, container: str, values: Mapping[str, Any]) -> list[_Entry]:
        resolved = []
        for entry in self._entries(container):
            size = entry.type.dynamic
            if size is not None:
                if size.parameter not in values:
                    raise ValueError(f"container {container!r} has {entry.name!r} sized by {size.parameter!r}: "
                                     f"give its value in values=")
                bits = int(values[size.parameter]) * size.slope + size.intercept
                if bits < 0 or bits != int(bits):
                    raise ValueError(f"{entry.name!r} would be {bits} bits long")
                entry = entry.sized(int(bits))
            resolved.append(entry)
        return resolved

    # -- decoding ---------------------------------------------------------

    def unpack_columns(self, data: Any, *, root: str | None = None, skip_header_bytes: int = 0,
                       derived: bool = False,
                       trailing: Literal["raise", "ignore"] = "raise") -> dict[str, dict[str, np.ndarray]]:
        """Every packet of a capture of CCSDS packets, decoded into the columns of its container:
        {container: {parameter: column}} for each concrete container at least one packet matched,
        rows in file order. Raw values, or with `derived` enumeration labels and calibrated values.
        A packet no container matches, or one shorter than its container, raises ValueError."""
        native = self._decode_natively(data, root, skip_header_bytes, derived, trailing, derived)
        if native is not None:
            return native[0]
        return {name: columns for name, (columns, _) in
                self._unpack(data, root, skip_header_bytes, derived, trailing, natively=False).items()}

    def _unpack(self, data: Any, root: str | None, skip_header_bytes: int, derived: bool, trailing: str,
                only: str | None = None, natively: bool = True) -> dict[str, tuple[dict[str, np.ndarray], np.ndarray]]:
        """unpack_columns, with each container's packet numbers. `only`: that container alone is
        decoded, and given even when no packet matched it (its columns empty).

        The whole capture is decoded by one native call over the definition's plan; a capture
        that call does not take (one it would refuse, or a construct it leaves out) is decoded
        here, container by container, which says what is wrong with it."""
        start = self._root(root)
        if only is not None and self._container(only).abstract:
            raise ValueError(f"container {only!r} is abstract: packets are of its concrete children")
        native = self._decode_natively(data, root, skip_header_bytes, derived, trailing) if natively else None
        if native is not None:
            by_name, numbers = native
            assert numbers is not None  # asked for
            if only is None:
                return {name: (by_name[name], numbers[name]) for name in by_name}
            if only in by_name:
                return {only: (by_name[only], numbers[only])}
        with _Held(data) as view:
            capture = _Capture(view, _frame_capture(view, skip_header_bytes, trailing))
            matched: dict[str, np.ndarray] = {}
            self._match(capture, start, np.arange(capture.index.count, dtype=np.int64), matched)
            result = {}
            for name in self._names if only is None else (only,):  # document order
                rows = matched.get(name, np.zeros(0, np.int64))
                if not len(rows) and only is None:
                    continue
                longer = [0]
                columns = _decode_from(capture, rows, self._entries(name), 0, {}, name, longer)
                if longer[0]:
                    warnings.warn(f"{longer[0]} packets of container {name!r} hold bytes after its last field, "
                                  "which were not decoded", stacklevel=3)
                result[name] = (self._finish(columns, name, capture, rows, derived), rows)
            return result

    def _decode_natively(self, data: Any, root: str | None, skip_header_bytes: Any, derived: bool,
                         trailing: str, rows: bool = True
                         ) -> tuple[dict[str, dict[str, np.ndarray]], dict[str, np.ndarray] | None] | None:
        """The columns and the packet numbers of each container (None unless `rows` or `derived`),
        in one native call (with the warnings for longer packets); None for a capture it leaves
        to the decoder here."""
        if type(skip_header_bytes) is not int or not 0 <= skip_header_bytes <= 2**32 \
                or trailing not in ("raise", "ignore") or (root is not None and type(root) is not str):
            return None
        plan = self._plans.get(root)
        if plan is None:
            plan = self._plans[root] = self._plan(self._root(root))
        if type(data) is bytes:
            decoded = _columns.definition_decode(plan, data, skip_header_bytes, trailing == "ignore", rows or derived)
        else:
            with _Held(data) as view:
                decoded = _columns.definition_decode(plan, view, skip_header_bytes, trailing == "ignore",
                                                     rows or derived)
        if decoded is None:
            return None
        columns, numbers, longer = decoded
        if derived:
            assert numbers is not None  # made for derived values
            try:
                columns = {name: self._finish(c, name, None, numbers[name], True) for name, c in columns.items()}
            except _Unlabelled:
                return None  # the decoder here says which packet
        for name, count in longer:
            warnings.warn(f"{count} packets of container {name!r} hold bytes after its last field, "
                          "which were not decoded", stacklevel=3)
        return columns, numbers

    # -- the native decoder's plan -------------------------------------------

    def _plan(self, start: str) -> Any:
        """The tree of containers below `start` for the native decoder, compiled once: each
        restriction's tests and each concrete container's fields, placed by the parser's reader.
        What the native decoder leaves out (a container that does not compile, a calibrated test,
        a test or a dynamic size it cannot place, little-endian binary fields, text of dynamic size)
        is marked None there: a packet that needs it is decoded here."""
        seen = {start}
        stack = [start]
        while stack:
            for child in self._children.get(stack.pop(), ()):
                if child not in seen:
                    seen.add(child)
                    stack.append(child)
        names = tuple(name for name in self._names if name in seen)  # document order
        number = {name: k for k, name in enumerate(names)}
        nodes = []
        for name in names:
            children = [(number[child], self._plan_tests(child, name)) for child in self._children.get(name, ())]
            abstract = self._reader.abstract(name)
            nodes.append((abstract, children, None if abstract else self._plan_fields(name)))
        return _columns.definition_plan((number[start], np.dtypes.StringDType, nodes, names))

    def _plan_tests(self, child: str, base: str) -> tuple[Any, ...] | None:
        try:
            restriction = self._reader.restriction(child)
            entries = self._entries(base)
        except DefinitionError:
            return None
        placed: dict[str, tuple[_Entry, int]] = {}  # a repeated name: its last place, as tests read it
        position = 0
        fixed = len(entries)  # the fields before the first dynamic size
        for k, entry in enumerate(entries):
            if entry.bits is None:
                fixed = k
                break
            placed[entry.name] = (entry, position)
            position += entry.bits
        tests = []
        for test in restriction:
            later = any(e.name == test.parameter for e in entries[fixed:])
            if test.calibrated or test.parameter not in placed or later \
                    or (isinstance(test.value, int) and not -2**64 < test.value < 2**64):
                return None
            try:
                (f,) = _place([_item(*placed[test.parameter])])
            except (ValueError, TypeError, OverflowError, NotImplementedError):
                return None
            tests.append((f.start, f.bits, f.encoding, f.little, f.reverse, _OPERATOR_NUMBERS[test.operator],
                          test.value))
        return tuple(tests)

    def _plan_fields(self, name: str) -> list[tuple[Any, ...]] | None:
        try:
            entries = self._entries(name)
        except DefinitionError:
            return None
        items = []
        position = 0
        for entry in entries:
            if entry.type.kind == "binary" and entry.type.byte_order != "big":
                return None
            if entry.bits is not None:
                items.append(_item(entry, position))
                position += entry.bits
            elif entry.type.kind != "binary":
                return None
        try:
            placed = iter(_place(items))
        except (ValueError, TypeError, OverflowError, NotImplementedError):
            return None
        fields: list[tuple[Any, ...]] = []
        position = 0
        for k, entry in enumerate(entries):
            size = entry.type.dynamic
            if entry.bits is None and size is not None:
                sizing = max(j for j in range(k) if entries[j].name == size.parameter)
                try:
                    slope, intercept = float(size.slope), float(size.intercept)
                except OverflowError:
                    return None
                fields.append((entry.name, position, 0, 0, False, False, _DYNAMIC_BINARY, 0, sizing, slope,
                               intercept))
                continue
            f = next(placed)
            kind = _BINARY if entry.type.kind == "binary" else _TEXT_FIELD if f.type == _TEXT else _NUMERIC
            fields.append((entry.name, f.start, f.bits, f.encoding, f.little, f.reverse, kind, max(f.type, 0), 0,
                           1.0, 0.0))
            position += entry.bits  # type: ignore[operator]
        return fields

    def _finish(self, columns: dict[str, np.ndarray], name: str, capture: _Capture | None, rows: np.ndarray,
                derived: bool) -> dict[str, np.ndarray]:
        types = {e.name: e.type for e in self._entries(name)}

        def where(k: int) -> str:
            if capture is None:
                raise _Unlabelled
            return capture.where(int(rows[k]))

        out = {}
        for parameter in types:  # the container's order, a repeated name where it first comes
            column, ptype = columns[parameter], types[parameter]
            if ptype.kind == "binary":
                if column.dtype != object:  # read as single-byte text
                    column = _as_bytes(column)
            elif derived:
                column = _derive(column, ptype, parameter, where)
            out[parameter] = column
        return out

    def _match(self, capture: _Capture, container: str, rows: np.ndarray, matched: dict[str, np.ndarray]) -> None:
        """Sends each packet of `rows` down the inheritance tree from `container`: to the first child
        whose restriction it meets, as long as one does; it belongs to the container where it stops."""
        remaining = rows
        for child in self._children.get(container, ()):
            if not len(remaining):
                break
            mask = self._meets(capture, remaining, self._reader.restriction(child), container)
            if mask.any():
                self._match(capture, child, remaining[mask], matched)
                remaining = remaining[~mask]
        if len(remaining):
            if self._reader.abstract(container):
                raise ValueError(f"{capture.where(int(remaining[0]))} matches no concrete container: it meets "
                                 f"abstract container {container!r} but none of "
                                 f"{', '.join(map(repr, self._children.get(container, ()))) or 'its children'}")
            matched[container] = rows if remaining is rows else remaining

    def _meets(self, capture: _Capture, rows: np.ndarray, restriction: tuple[Comparison, ...],
               base: str) -> np.ndarray:
        if not restriction:
            return np.ones(len(rows), bool)
        entries = self._entries(base)
        wanted = {c.parameter for c in restriction}
        columns = _header_columns(capture, entries, wanted, rows)
        if columns is None:
            last = max(k for k, e in enumerate(entries) if e.name in wanted)
            columns = _decode_from(capture, rows, entries[:last + 1], 0, {}, base, None)
        types = {e.name: e.type for e in entries}
        mask = np.ones(len(rows), bool)
        for test in restriction:
            column = columns[test.parameter]
            if test.calibrated:
                column = types[test.parameter].calibrate(column)
            mask &= _compare(column, test.operator, test.value)
        return mask

    # -- packing ----------------------------------------------------------

    def pack_columns(self, container: str, columns: Mapping[str, Any], *, count: int | None = None) -> bytes:
        """Packets of one container, back to back: the mirror of `unpack_columns`. Fields without a
        column take the value the container's restriction asks for (the APID...), the packet length
        field is computed, and any other field is zero. Enumerations take raw values or labels."""
        info = self._container(container)
        if info.abstract:
            raise ValueError(f"container {container!r} is abstract: packets are of its concrete children")
        entries = self._entries(container)
        types = {e.name: e.type for e in entries}
        fed: dict[str, Any] = {}
        for name, column in columns.items():
            if name not in types:
                raise KeyError(f"container {container!r} has no parameter {name!r}")
            fed[name] = self._raw(column, types[name], name)
        lengths = {len(c) for c in fed.values()}
        if count is None:
            if len(lengths) != 1:
                raise ValueError("give count= when no column is given" if not lengths
                                 else f"the columns differ in length: {sorted(lengths)}")
            n = lengths.pop()
        else:
            n = int(count)
            if lengths - {n}:
                raise ValueError(f"every column needs count={n} elements; found lengths {sorted(lengths)}")
        if n == 0:
            return b""
        # Values the restrictions ask for, for fields the caller leaves out, then checked row by row.
        chain = []
        at: str | None = container
        while at is not None:
            chain.append(self._container(at))
            at = chain[-1].base
        for link in chain:
            for test in link.restriction:
                if test.parameter not in fed and not test.calibrated:
                    fed[test.parameter] = np.full(n, _satisfying(test), dtype=np.int64)
        for link in chain:
            for test in link.restriction:
                value = fed[test.parameter] if test.parameter in fed else np.zeros(n, np.int64)
                if test.calibrated:
                    value = types[test.parameter].calibrate(np.asarray(value))
                bad = np.flatnonzero(~_compare(np.asarray(value), test.operator, test.value))
                if len(bad):
                    raise ValueError(f"row {int(bad[0])}: {test.parameter} = {value[bad[0]]} does not meet "
                                     f"{test.parameter} {test.operator} {test.value!r}, which makes a packet "
                                     f"one of {link.name!r}")
        # Dynamic sizes from the sized columns when their sizing parameter is left out.
        for entry in entries:
            size = entry.type.dynamic
            if size is not None and size.parameter not in fed and entry.name in fed:
                fed[size.parameter] = _sizing_values(fed[entry.name], entry, size)
        length_name = _ccsds_length(entries)
        sizing = sorted({e.type.dynamic.parameter for e in entries if e.type.dynamic is not None})
        for name in sizing:
            if name not in fed:
                raise ValueError(f"give a column for {name!r}, which sizes a field of {container!r}")
        keys = np.stack([np.asarray(fed[name], dtype=np.int64) for name in sizing]) if sizing else None
        groups: list[tuple[np.ndarray, dict[str, int]]]
        if keys is None:
            groups = [(np.arange(n), {})]
        else:
            unique, inverse = np.unique(keys.T, axis=0, return_inverse=True)
            groups = [(np.flatnonzero(inverse.ravel() == g), dict(zip(sizing, map(int, unique[g]))))
                      for g in range(len(unique))]
        parts = []
        for rows, values in groups:
            resolved = self._resolved(container, values)
            items = []
            position = 0
            for entry in resolved:
                items.append({"name": entry.name, "encoding": entry.type.pack, "bits": entry.bits,
                              "byte_order": entry.type.byte_order, "reverse_bits": False,
                              "offset_bits": position, "value": _zero(entry.type)})
                position += entry.bits  # type: ignore[operator]
            nbytes = -(-position // 8)
            sub = {name: _take(column, rows, len(groups) == 1) for name, column in fed.items()}
            if length_name is not None and length_name not in columns:
                if nbytes < _LENGTH_ADJUST:
                    raise ValueError(f"container {container!r} is {nbytes} bytes, too short for a length field")
                computed = np.full(len(rows), nbytes - _LENGTH_ADJUST, np.int64)
                if length_name in sub and not np.array_equal(np.asarray(sub[length_name]), computed):
                    raise ValueError(f"{length_name!r}, which sizes a field, disagrees with the packet's size")
                sub[length_name] = computed
            parts.append((rows, nbytes, _pack_columns(items, sub, count=len(rows))))
        if len(parts) == 1:
            return parts[0][2]
        sizes = np.empty(n, np.int64)
        for rows, nbytes, _ in parts:
            sizes[rows] = nbytes
        starts = np.concatenate(([0], np.cumsum(sizes)[:-1]))
        out = np.empty(int(sizes.sum()), np.uint8)
        for rows, nbytes, packed in parts:
            block = np.frombuffer(packed, np.uint8).reshape(len(rows), nbytes)
            out[(starts[rows][:, None] + np.arange(nbytes)).ravel()] = block.ravel()
        return out.tobytes()

    @staticmethod
    def _raw(column: Any, ptype: _Type, name: str) -> Any:
        if ptype.labels:
            array = np.asarray(column) if not isinstance(column, np.ndarray) else column
            if array.dtype.kind in "TUO" and len(array):
                by_label: dict[str, int] = {}
                for low, high, label in ptype.labels:
                    by_label.setdefault(label, low)
                try:
                    return np.array([by_label[str(x)] for x in array.tolist()], dtype=np.int64)
                except KeyError as error:
                    raise ValueError(f"{name}: {error.args[0]!r} is not a label of {ptype.name!r}") from None
        if ptype.kind == "string" and isinstance(column, np.ndarray) and column.dtype.kind == "T":
            return column.astype(object)
        return column


class _Unlabelled(ValueError):
    """A value without a label, in columns decoded natively: the packet is named by decoding again."""


def _compare(column: np.ndarray, operator: str, value: int | float) -> np.ndarray:
    if column.dtype == np.uint64 and isinstance(value, int) and value < 0:
        column = column.astype(np.float64)
    return np.asarray(_OPERATORS[operator](column, value))


def _satisfying(test: Comparison) -> int:
    """The value a field left out takes to meet a test."""
    value = int(test.value)
    return {"==": value, "eq": value, ">=": value, "geq": value, "<=": value, "leq": value,
            ">": value + 1, "gt": value + 1, "<": value - 1, "lt": value - 1,
            "!=": value + 1, "neq": value + 1}[test.operator]


def _zero(ptype: _Type) -> Any:
    if ptype.kind == "string":
        return ""
    if ptype.kind == "binary":
        return b""
    if ptype.stored_integer:
        return 0
    return 0.0


def _take(column: Any, rows: np.ndarray, whole: bool) -> Any:
    if whole:
        return column
    if isinstance(column, np.ndarray):
        return column[rows]
    return [column[i] for i in rows.tolist()]


def _sizing_values(column: Any, entry: _Entry, size: DynamicSize) -> np.ndarray:
    """The sizing parameter's values that give each element of a sized column its length."""
    if entry.type.kind != "binary":
        raise ValueError(f"give a column for {size.parameter!r}, which sizes {entry.name!r}")
    bits = np.array([8 * len(x) for x in column], dtype=np.float64)
    values = (bits - size.intercept) / size.slope
    bad = np.flatnonzero(values != np.round(values))
    if len(bad):
        raise ValueError(f"row {int(bad[0])}: {entry.name!r} of {len(column[bad[0]])} bytes is no size that "
                         f"{size.parameter} can give")
    return values.astype(np.int64)

