"""Captures: whole files of packets decoded into numpy columns, and columns
packed into captures.

A capture is packets back to back in one buffer. `unpack_columns` cuts it into
packets (every packet `packet_bytes` long, or each as long as its own length
field says) and reads every recipe field out of every packet, a column at a
time, into one numpy array per field. Element i of each column is exactly what
``bitframe.unpack_parameters(packet_i, 0, recipe)[name]`` gives for packet i.

Every column is decoded by native loops with the interpreter lock released.
Text columns are numpy 2 ``StringDType`` arrays: every element is the str
the parser makes, NULs included (``column.astype(object)`` gives Python strs).
"""

from __future__ import annotations

import mmap
import operator
import os
from collections.abc import Mapping, Sequence
from typing import Any, Literal, cast

try:
    import numpy as np
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "bitframe_capture needs numpy 2 or later; install bitframe with its capture extra "
        "(pip install '.[capture]' in bitframe's source tree)"
    ) from error
if int(np.__version__.split(".")[0]) < 2:  # pragma: no cover
    raise ImportError(f"bitframe_capture needs numpy 2 or later, found numpy {np.__version__}")

import bitframe

from . import _columns, _memory
from .csv_definitions import recipe_from_csv
from .layout import Layout, recipe_items

__all__ = ["Layout", "pack_columns", "packet_offsets", "recipe_from_csv", "unpack_columns"]

# ---------------------------------------------------------------------------
# Recipe items are read by the parser's own reader (`_columns.compile`): it
# places every field and picks its column element type, and a recipe it
# refuses raises exactly what `unpack_parameters` raises for it.

_INT64_MAX = 2**63 - 1
_UINT64_MAX = 2**64 - 1

# Column element types, numbered as the native module numbers them.
_I8, _I16, _I32, _I64, _U8, _U16, _U32, _U64, _F16, _F32, _F64 = range(11)
_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
           np.float16, np.float32, np.float64]
# The same as dtype objects and their sizes, looked up once: a call of a
# recipe of hundreds of fields makes a column of each.
_DTYPE_OF: list[np.dtype[Any]] = [np.dtype(t) for t in _DTYPES]
_ITEMSIZE = [d.itemsize for d in _DTYPE_OF]
_TEXT = -1


class _Field:
    __slots__ = ("name", "start", "bits", "encoding", "little", "reverse", "need", "type", "shuffle", "desc")
    name: str
    start: int  # bits from the packet's first bit
    bits: int
    encoding: int
    little: bool
    reverse: bool
    need: int  # the packet size, in bytes, that holds the field
    type: int  # column element type, or _TEXT
    shuffle: bytes | None  # a byte order given as digits: each value byte's field byte
    desc: tuple[int, int, int, bool, bool, int, bytes | None]  # descriptor(), made once

    def descriptor(self) -> tuple[int, int, int, bool, bool, int, bytes | None]:
        # Positions past 2^64 lie beyond any packet: `need` saturates, so such
        # a field is refused by every packet.
        start = self.start if self.start <= _UINT64_MAX else 0
        return (start, self.bits, self.encoding, self.little, self.reverse, min(self.need, _UINT64_MAX),
                self.shuffle)


class _Fields(list[_Field]):
    """A recipe's fields as placed, with what every call's columns need of
    them: the names, the last field of each name, the numeric and the text
    fields in order, the last call's places of its own numeric columns, and
    the numeric columns read once by the native side (made at the first
    call that needs them), the bytes a packet's values reserve in their
    columns, with numpy's texts and with Arrow's (_row_bytes), and the packet
    size the fields need (0 for none)."""

    __slots__ = ("names", "last", "numeric", "texts", "kept_places", "prepared", "row_bytes", "need")
    names: list[str]
    last: dict[str, int]
    numeric: list[int]
    texts: list[int]
    # (count, places, total, each place's offset)
    kept_places: tuple[int, list[tuple[int, int]], int, tuple[int, ...]] | None
    prepared: Any
    row_bytes: tuple[int, int]
    need: int


# The fields of the last few recipes placed, by what the recipe compiled to
# (str names, numbers, bytes: compared without running any code of the
# caller's). A recipe read afresh at every call, as a list of dicts is, is
# then compiled again but not placed again.
_RECENT_FIELDS: list[tuple[list[Any], _Fields]] = []
_RECENT_KEPT = 4


def _place(items: Any) -> _Fields:
    compiled = _columns.compile(items)
    for seen, kept in list(_RECENT_FIELDS):
        if seen == compiled:
            return kept
    fields = _fields_of(compiled)
    _RECENT_FIELDS.append((compiled, fields))
    while len(_RECENT_FIELDS) > _RECENT_KEPT:
        try:
            _RECENT_FIELDS.pop(0)
        except IndexError:  # taken by another thread meanwhile
            break
    return fields


def _fields_of(compiled: list[Any]) -> _Fields:
    fields = _Fields()
    for name, start, bits, encoding, little, reverse, need, type_, shuffle in compiled:
        f = _Field()
        f.name, f.start, f.bits, f.encoding, f.little, f.reverse, f.need = name, start, bits, encoding, little, \
            reverse, need
        f.shuffle = shuffle
        f.type = _TEXT if type_ is None else type_
        f.desc = f.descriptor()
        fields.append(f)
    fields.names = [f.name for f in fields]
    fields.last = {f.name: k for k, f in enumerate(fields)}
    fields.numeric = [k for k, f in enumerate(fields) if f.type != _TEXT]
    fields.texts = [k for k, f in enumerate(fields) if f.type == _TEXT]
    fields.kept_places = None
    fields.prepared = None
    fields.row_bytes = (sum(_row_bytes(f, False) for f in fields), sum(_row_bytes(f, True) for f in fields))
    fields.need = max((f.need for f in fields), default=0)
    return fields


def _placed(recipe: Any, items: Any) -> _Fields:
    """_place(items), kept on a Layout after its first call: a Layout's
    items are its own copies, read once, so their fields never change, and
    its calls skip compiling them too (a recipe of hundreds of fields costs
    a call as much to compile as to decode a megabyte)."""
    if not isinstance(recipe, Layout):
        return _place(items)
    fields: _Fields | None = recipe._fields
    if fields is None:
        fields = recipe._fields = _place(items)
    return fields


# ---------------------------------------------------------------------------
# Framing


class _Index:
    """The packets of a capture: fixed-size (offsets None) or indexed."""

    __slots__ = ("count", "stride", "offsets", "sizes")

    def __init__(self, count: int, stride: int, offsets: Any = None, sizes: Any = None) -> None:
        self.count, self.stride, self.offsets, self.sizes = count, stride, offsets, sizes

    def offset(self, i: int) -> int:
        return int(self.offsets[i]) if self.offsets is not None else i * self.stride

    def size(self, i: int) -> int:
        return int(self.sizes[i]) if self.sizes is not None else self.stride

    def all_offsets(self) -> np.ndarray:
        if self.offsets is not None:
            return np.asarray(self.offsets)
        return np.arange(self.count, dtype=np.int64) * self.stride

    def subset(self, where: np.ndarray) -> _Index:
        sizes = self.sizes[where] if self.sizes is not None else np.full(len(where), self.stride, np.int64)
        return _Index(len(where), 0, self.all_offsets()[where], sizes)


# Framing items: a length or key field. Where the field lies and what it is
# must be said (a missing offset_bits would silently read bit 0); how its
# bytes are ordered has the parser's usual defaults.
_FRAMING_REQUIRED = ("encoding", "bits", "offset_bits")
_FRAMING_DEFAULTS = {"byte_order": "big", "reverse_bits": False}


def _framing_field(item: object, what: str) -> _Field:
    """A length or key field: an unsigned item of 1 to 64 bits with its
    encoding, bits and offset_bits; byte_order ("big"), reverse_bits (False)
    and name optional."""
    if not isinstance(item, Mapping):
        raise TypeError(f"{what} must be a recipe item (a dict), not {type(item).__name__}")
    for key in _FRAMING_REQUIRED:
        if key not in item:
            raise ValueError(f"{what} has no {key!r}: a {what} needs "
                             f"{', '.join(repr(k) for k in _FRAMING_REQUIRED)} "
                             f"(byte_order 'big' and reverse_bits False when not given)")
    full = {"name": what, **_FRAMING_DEFAULTS}
    full.update(item)
    try:
        (f,) = _place([full])
    except ValueError as error:
        raise ValueError(f"{what}: {error}") from None
    if not _columns.framing_field(f.encoding, f.bits) \
            or (f.shuffle is not None and what == "length_field"):
        raise ValueError(f"{what} must be an unsigned field of 1 to 64 bits, big or little endian")
    return f


# Why a length-framed walk stopped, numbered as the native module numbers it.
_FRAMED, _PARTIAL, _EMPTY_PACKET, _SHORT_LENGTH = range(4)
# How a keyed walk stopped (keyed_run); the room a key's columns start with
# when they cannot be sized for the whole capture; and the memory, beyond
# eight times the capture, that the keys' columns may reserve together.
_KEYED_END, _NEW_KEY, _KEY_CUT, _KEY_REFUSED, _KEY_FULL = range(5)
_KEYED_START = 4096
_KEYED_SLACK = 64 << 20


def _framed_before(index: _Index, shown: int = 3) -> str:
    """The last packets framed, for a message about what follows them: a
    length field that lies shows as one packet of an odd size."""
    if index.count == 0:
        return "; it is the capture's first packet"
    first = max(0, index.count - shown)
    listed = "; ".join(f"packet {i} at byte offset {index.offset(i)}, {index.size(i)} bytes"
                       for i in range(first, index.count))
    return f"; the last packets framed before it: {listed}"


def _frame(view: memoryview, packet_bytes: Any, length_field: Any, length_adjust: Any,
           trailing: str) -> _Index:
    if (packet_bytes is None) == (length_field is None):
        raise TypeError("give exactly one of packet_bytes and length_field")
    if trailing not in ("raise", "ignore"):
        raise ValueError(f"trailing must be 'raise' or 'ignore', not {trailing!r}")
    total = view.nbytes
    if packet_bytes is not None:
        size = operator.index(packet_bytes)
        if size <= 0:
            raise ValueError(f"packet_bytes must be positive, not {size}")
        count, rest = divmod(total, size)
        if rest and trailing == "raise":
            raise ValueError(f"trailing partial packet at byte offset {count * size}: "
                             f"{rest} bytes of a {size}-byte packet")
        return _Index(count, size)

    field, adjust = _length_framing(length_field, length_adjust)
    # One native walk: the index of every packet framed, and where and why it stopped.
    status, offsets, sizes, offset, size = _columns.frame(view, field.descriptor(), adjust)
    index = _Index(len(offsets), 0, offsets, sizes)
    _check_framed(status, index, offset, size, total, field, trailing)
    return index


def _length_framing(length_field: Any, length_adjust: Any) -> tuple[_Field, int]:
    field = _framing_field(length_field, "length_field")
    adjust = operator.index(length_adjust)
    if not -(2**63) <= adjust <= _INT64_MAX:
        raise ValueError("length_adjust is out of range")
    return field, adjust


def _check_framed(status: int, index: _Index, offset: int, size: int, total: int, field: _Field,
                  trailing: str) -> None:
    """Raises what stopped the walk, unless it framed the whole capture (or
    all but a partial packet at its end, with trailing='ignore')."""
    if status == _FRAMED or (status == _PARTIAL and trailing == "ignore"):
        return
    where = f"packet {index.count} at byte offset {offset}"
    if status == _EMPTY_PACKET:
        message = f"{where} gives a size of {size} bytes; a packet has at least one byte"
    elif status == _SHORT_LENGTH:
        message = f"{where} gives a size of {size} bytes, less than the {field.need} bytes its length field spans"
    elif size == 0:
        message = (f"trailing partial packet at byte offset {offset}: {total - offset} bytes, "
                   f"fewer than the {field.need} its length field spans")
    else:
        message = (f"trailing partial packet at byte offset {offset}: its length field gives "
                   f"{size} bytes, past the end of the capture ({total - offset} bytes left)")
    raise ValueError(message + _framed_before(index))


class _Held:
    """The caller's buffer exported for the whole call, as flat bytes. A
    path (os.PathLike) is mapped read-only for the call; a str is refused,
    since bytes-like data is never a file name here."""

    def __init__(self, data: object) -> None:
        self.mapped: mmap.mmap | None = None
        if isinstance(data, str):
            raise TypeError("data is the capture itself, not a file name: pass pathlib.Path(...) to read a file, "
                            "an mmap, or the bytes")
        if isinstance(data, os.PathLike):
            with open(data, "rb") as file:
                # An empty file cannot be mapped: it is zero packets.
                if os.fstat(file.fileno()).st_size == 0:
                    data = b""
                else:
                    data = self.mapped = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
        try:
            self.outer = memoryview(data)  # type: ignore[arg-type]
        except BaseException:
            self._unmap()
            raise
        self.view = self.outer
        if self.outer.ndim != 1 or self.outer.itemsize != 1 or self.outer.format not in ("B", "b", "c"):
            try:
                self.view = self.outer.cast("B")
            except TypeError:
                self.outer.release()
                self._unmap()
                raise

    def _unmap(self) -> None:
        if self.mapped is not None:
            self.mapped.close()

    def __enter__(self) -> memoryview:
        return self.view

    def __exit__(self, *exc: object) -> None:
        if self.view is not self.outer:
            self.view.release()
        self.outer.release()
        self._unmap()


# ---------------------------------------------------------------------------
# Columns


def _parser_error(view: memoryview, items: Sequence[Any], index: _Index, i: int,
                  number: int, what: str = "") -> BaseException:
    """The exception the parser raises for packet i, with a note saying where."""
    offset = index.offset(i)
    packet = bytes(view[offset:offset + index.size(i)])
    try:
        bitframe.unpack_parameters(packet, 0, items)
    except Exception as error:
        error.add_note(f"{what}packet {number} at byte offset {offset}")
        return error
    return RuntimeError(f"the column decoder refused packet {number} at byte offset {offset}, "
                        "which the parser reads")  # pragma: no cover


_items = recipe_items


def _out_arrays(out: Mapping[str, Any], fields: list[_Field], count: int) -> dict[str, np.ndarray]:
    """The caller's arrays for `out=`, checked: each names a numeric column
    of the recipe and is a writable, C-contiguous, one-dimensional array of
    its dtype with room for every packet. Views of their first `count`
    elements, by name."""
    types = {f.name: f.type for f in fields}
    given = {}
    for name, array in out.items():
        if name not in types:
            raise ValueError(f"out names {name!r}, which is not a column of the recipe")
        if types[name] == _TEXT:
            raise ValueError(f"out names {name!r}, a text column: out takes numeric columns only")
        dtype: np.dtype[Any] = _DTYPE_OF[types[name]]
        if not isinstance(array, np.ndarray) or array.dtype != dtype or array.ndim != 1 \
                or not array.flags.c_contiguous or not array.flags.writeable:
            raise ValueError(f"out[{name!r}] must be a writable, contiguous, one-dimensional {dtype} array")
        if len(array) < count:
            raise ValueError(f"out[{name!r}] has {len(array)} elements; the capture has {count} packets")
        given[name] = array[:count]
    return given


def _decode(view: memoryview, recipe: Any, index: _Index, numbers: np.ndarray | None = None,
            out: Mapping[str, Any] | None = None, arrow: bool = False) -> dict[str, Any]:
    def number(i: int) -> int:
        return int(numbers[i]) if numbers is not None else i

    items = _items(recipe)
    count = index.count
    try:
        fields = _placed(recipe, items)
    except Exception:
        if count:
            # The parser reads item by item against the packet: its own
            # exception for the first one, where it says which packet.
            raise _parser_error(view, items, index, 0, number(0)) from None
        raise

    arrays, jobs, texts = _columns_for(fields, count, _out_arrays(out, fields, count) if out else {}, arrow)
    failed = _columns.decode(view, index.offsets, index.sizes, index.stride, count, jobs, count, texts)
    if failed < count:
        raise _parser_error(view, items, index, failed, number(failed))
    # A later item of the same name replaces an earlier one, in its place.
    return dict(zip(fields.names, arrays))


def unpack_columns(data: Any, recipe: Any, *, packet_bytes: int | None = None,
                   length_field: Mapping[str, Any] | None = None, length_adjust: int = 0,
                   key_field: Mapping[str, Any] | None = None,
                   trailing: Literal["raise", "ignore"] = "raise",
                   unknown_keys: Literal["raise", "skip"] = "raise",
                   out: Mapping[str, np.ndarray] | None = None) -> dict[Any, Any]:
    """Decodes every packet of a capture into columns: {name: array}.

    `data`: the capture's bytes (any buffer), or a path (os.PathLike, mapped
    read-only for the call).

    With `key_field`, `recipe` maps key values to recipes and the result maps
    each key that occurs to its columns, in increasing key order. A packet
    whose key has no recipe raises ValueError naming it (a length field that
    lied shows first this way), or with unknown_keys="skip" is skipped.

    `out` maps names of numeric columns to arrays of their dtypes, at least
    as long as the capture has packets, that those columns are written into
    (the result holds views of their first elements); not with `key_field`.
    """
    return _unpack_columns(data, recipe, packet_bytes, length_field, length_adjust, key_field, trailing, unknown_keys,
                           out, False)


def _unpack_columns(data: Any, recipe: Any, packet_bytes: Any, length_field: Any, length_adjust: Any, key_field: Any,
                    trailing: Any, unknown_keys: Any, out: Any, arrow: bool) -> dict[Any, Any]:
    """unpack_columns, with `arrow`: text columns as (offsets, data), Arrow's
    layout of texts (the Dask reader's decoder, which hands them to pyarrow)."""
    if unknown_keys not in ("raise", "skip"):
        raise ValueError(f"unknown_keys must be 'raise' or 'skip', not {unknown_keys!r}")
    if out is not None and not isinstance(out, Mapping):
        raise TypeError(f"out maps column names to arrays, not {type(out).__name__}")
    if out is not None and key_field is not None:
        raise TypeError("out is not taken with key_field: each key's columns have a length of their own")
    with _Held(data) as view:
        if packet_bytes is None and length_field is not None and key_field is None and out is None:
            columns = _decode_framed(view, recipe, length_field, length_adjust, trailing, arrow)
            if columns is not None:
                return columns
        if key_field is not None and (packet_bytes is None) != (length_field is None):
            keyed = _decode_keyed(view, recipe, packet_bytes, length_field, length_adjust, key_field, trailing,
                                  unknown_keys, False, arrow)
            if keyed is not None:
                return {value: columns for value, (columns, _) in keyed.items()}
        index = _frame(view, packet_bytes, length_field, length_adjust, trailing)
        if key_field is None:
            return _decode(view, recipe, index, out=out, arrow=arrow)

        if not isinstance(recipe, Mapping):
            raise TypeError(f"with key_field, recipe maps key values to recipes, not {type(recipe).__name__}")
        key = _framing_field(key_field, "key_field")
        keys = np.empty(index.count, np.uint64)
        failed = _columns.decode(view, index.offsets, index.sizes, index.stride, index.count,
                                 [(key.descriptor(), _U64, keys)], index.count)
        if failed < index.count:
            item = {"name": key.name, "encoding": "unsigned", "bits": key.bits,
                    "byte_order": "little" if key.little else "big", "reverse_bits": key.reverse,
                    "offset_bits": key.start}
            raise _parser_error(view, [item], index, failed, failed, "key_field: ")
        # Packet numbers grouped by key in ascending key order, each group in
        # packet order, with their offsets and sizes.
        values, starts, order, offsets, sizes = _columns.group(view, index.offsets, index.sizes, index.stride,
                                                               index.count, keys)
        chosen = []
        unknown = []
        for g, value in enumerate(values.tolist()):
            group = slice(int(starts[g]), int(starts[g + 1]))
            try:
                chosen.append((value, recipe[value], group))
            except KeyError:
                unknown.append(int(order[group.start]))
        if unknown and unknown_keys == "raise":
            raise _unknown_key(recipe, key, keys, index, min(unknown))
        return {value: _decode(view, sub_recipe, _Index(group.stop - group.start, 0, offsets[group], sizes[group]),
                               order[group], arrow=arrow)
                for value, sub_recipe, group in chosen}


def _columns_for(fields: _Fields, count: int, given: dict[str, np.ndarray], arrow: bool = False) -> tuple[
        list[Any], Any, list[tuple[Any, Any]]]:
    """Each field's column of `count` elements, the caller's own (`given`,
    by name) for the last field of each name given; and the native loops'
    numeric and text jobs that fill them. The numeric jobs: a list of
    (field, type, array), or, where every numeric column is the call's own,
    (the fields read once by the native side, the buffer they lie in, each
    one's offset in it). With `arrow`, a text column is Arrow's layout of
    texts, (offsets, data): int64 offsets, count + 1 of them from 0, and
    room in `data` for the most UTF-8 bytes its field's texts can take
    (untouched pages cost nothing)."""
    # The other numeric columns of a call share one allocation, each a view
    # of its own stretch: one large buffer is one system call and, being
    # large, is backed by huge pages, where a thousand small arrays
    # page-fault 4 KiB at a time (and threads decoding at once queue for the
    # process's memory map). Stretches start on cache lines (the native loops
    # write whole lines of a large output past the cache), distinct ones mod 4 KiB.
    # A large block is kept for a later call once no column uses it (_memory).
    own = fields.numeric
    if given:
        own = [k for k in own if not (fields[k].name in given and fields.last[fields[k].name] == k)]
    kept = fields.kept_places
    if given or kept is None or kept[0] != count:
        places = []
        total = 0
        for k in own:
            type_ = fields[k].type
            total = -(-total // 64) * 64 + 64 * (k % 8)
            places.append((total, type_))
            total += count * _ITEMSIZE[type_]
        at = tuple(place for place, _ in places)
        # Kept for the next call of this count with these fields (a loop
        # over chunks of a capture).
        if not given:
            fields.kept_places = (count, places, total, at)
    else:
        _, places, total, at = kept
    buffer = _memory.block(total + 64)
    buffer = buffer[-buffer.ctypes.data % 64:]
    views = _columns.views(buffer, count, places)
    texts: list[tuple[Any, np.ndarray]] = []
    if not given and not fields.texts:
        arrays: list[Any] = views
    else:
        arrays = [None] * len(fields)
        for k, array in zip(own, views):
            arrays[k] = array
        for k in fields.texts:
            if arrow:
                offsets = np.empty(count + 1, np.int64)
                offsets[0] = 0
                arrays[k] = (offsets, _memory.block(count * _arrow_text_room(fields[k])))
            else:
                arrays[k] = np.empty(count, dtype=np.dtypes.StringDType())
        # Text columns are read with the numeric ones, a block of packets at a time.
        texts = [(fields[k].desc, arrays[k]) for k in fields.texts]
    if given:
        for k, f in enumerate(fields):
            if arrays[k] is None:
                arrays[k] = given[f.name]
        return arrays, [(fields[k].desc, fields[k].type, arrays[k]) for k in fields.numeric], texts
    # A recipe of hundreds of fields read once: each call then exports one
    # buffer, not one a column, and its fields are not read again.
    prepared = fields.prepared
    if prepared is None:
        prepared = fields.prepared = _columns.prepare([(fields[k].desc, fields[k].type) for k in fields.numeric])
    return arrays, (prepared, buffer, at), texts


def _decode_framed(view: memoryview, recipe: Any, length_field: Any, length_adjust: Any,
                   trailing: str, arrow: bool = False) -> dict[str, Any] | None:
    """A capture framed by a length field, framed and decoded in one walk:
    the capture is read once and no index is made. The columns are sized for
    the most packets the capture could hold that the recipe reads (its size
    over the largest packet size a field needs), of which untouched pages
    cost nothing, and cut to the packets found. None where the two walks
    must be taken: a recipe that is refused (the parser's error then depends
    on the packets, and a framing fault is reported first), or columns that
    would reserve more than about eight times the capture, or more memory
    than can be had."""
    if trailing not in ("raise", "ignore"):
        raise ValueError(f"trailing must be 'raise' or 'ignore', not {trailing!r}")
    field, adjust = _length_framing(length_field, length_adjust)
    try:
        items = _items(recipe)
        fields = _placed(recipe, items)
    except Exception:
        return None
    total = view.nbytes
    capacity = total // max([1, field.need] + [f.need for f in fields])
    row = fields.row_bytes[arrow]
    if capacity * row > 8 * total + (64 << 20):
        return None
    try:
        arrays, jobs, texts = _columns_for(fields, capacity, {}, arrow)
    except MemoryError:
        return None  # room for the packets found may still be had
    status, count, failed, offset, size, (failed_offset, failed_size), last = _columns.decode_framed(
        view, field.descriptor(), adjust, jobs, capacity, texts)
    # The packets the messages name, by their numbers.
    first = count - len(last)
    recent = _Index(count, 0, {first + j: o for j, (o, _) in enumerate(last)},
                    {first + j: n for j, (_, n) in enumerate(last)})
    _check_framed(status, recent, offset, size, total, field, trailing)
    if failed < count:
        raise _parser_error(view, items, _Index(failed + 1, 0, {failed: failed_offset}, {failed: failed_size}),
                            failed, failed)
    return {name: _cut(array, count) for name, array in zip(fields.names, arrays)}


def _row_bytes(f: _Field, arrow: bool) -> int:
    """The bytes a packet's value of `f` reserves in its column (_columns_for)."""
    if f.type != _TEXT:
        return _ITEMSIZE[f.type]
    return 8 + _arrow_text_room(f) if arrow else 16


def _arrow_text_room(f: _Field) -> int:
    """The most UTF-8 bytes a text of `f` decodes to, in any of the text
    encodings: three for each of its bytes (a single-byte code page's
    character beyond Latin-1, or a UTF-16 unit). A text that would not fit
    fails its sink rather than writing past the room."""
    return 3 * (-(-f.bits // 8))


def _cut(column: Any, n: int) -> Any:
    """A column's first n elements: of an array, or of Arrow's layout of texts."""
    if isinstance(column, tuple):
        offsets, data = column
        return offsets[:n + 1], data
    return column[:n]


def _unpack_keyed(data: Any, recipe: Any, packet_bytes: Any, length_field: Any, length_adjust: Any, key_field: Any,
                  trailing: str, unknown_keys: str, arrow: bool = False
                  ) -> dict[Any, tuple[dict[str, Any], np.ndarray]] | None:
    """`_decode_keyed` over any buffer, with each key's offsets (bitframe_capture.dask's decoder)."""
    with _Held(data) as view:
        # With offsets asked for, every key has them.
        return cast("dict[Any, tuple[dict[str, Any], np.ndarray]] | None", _decode_keyed(
            view, recipe, packet_bytes, length_field, length_adjust, key_field, trailing, unknown_keys, True, arrow))


def _decode_keyed(view: memoryview, recipe: Any, packet_bytes: Any, length_field: Any, length_adjust: Any,
                  key_field: Any, trailing: str, unknown_keys: str, with_offsets: bool = False, arrow: bool = False
                  ) -> dict[Any, tuple[dict[str, Any], np.ndarray | None]] | None:
    """A capture of packets of one size (`packet_bytes`) or framed by a
    length field, split by a key field, framed, keyed and decoded in one
    walk: the capture is read once and no index is made. Each key's columns,
    and with `with_offsets` its packets' offsets in the capture (else None).

    The walk stops at each key it meets first, whose columns are then made.
    They are sized for the most packets the rest of the capture could hold
    that the key's recipe reads (untouched pages cost nothing), and cut to
    the packets found, while the keys' columns together reserve at most
    about eight times the capture; past that, a key's columns start small
    and are replaced by ones four times as large whenever the walk finds
    them full.

    None where the walks one after the other must be taken: anything
    refused (a framing fault, a key field or recipe a packet cannot hold, a
    key without a recipe that is not skipped), which they report with the
    packet's number and place in the capture."""
    if not isinstance(recipe, Mapping) or trailing not in ("raise", "ignore"):
        return None
    try:
        key = _framing_field(key_field, "key_field")
        if packet_bytes is not None:
            # Packets of one size: what _frame takes, else the walks one after the other say why not.
            if type(packet_bytes) is not int or not 0 < packet_bytes <= _INT64_MAX:
                return None
            walk = _columns.keyed_walk(view, None, packet_bytes, key.descriptor())
            least = packet_bytes
        else:
            length, adjust = _length_framing(length_field, length_adjust)
            walk = _columns.keyed_walk(view, length.descriptor(), adjust, key.descriptor())
            least = max(1, length.need, key.need)
    except Exception:
        return None
    try:
        return _walk_keyed(walk, view.nbytes, recipe, least, trailing, unknown_keys, with_offsets, arrow)
    finally:
        # The walk holds the capture's buffer: given back now, whoever keeps this frame.
        _columns.keyed_close(walk)


def _walk_keyed(walk: Any, total: int, recipe: Mapping[Any, Any], least: int, trailing: str, unknown_keys: str,
                with_offsets: bool, arrow: bool = False) -> dict[Any, tuple[dict[str, Any], np.ndarray | None]] | None:
    """`_decode_keyed`'s walk over a capture of `total` bytes whose packets
    have at least `least` bytes each."""
    budget = 8 * total + _KEYED_SLACK
    # Each key's fields, the packet size they need, its columns' room, its
    # columns and offsets.
    found: dict[int, tuple[_Fields, int, int, list[np.ndarray], np.ndarray | None]] = {}
    while True:
        stop, status, at, _, value = _columns.keyed_run(walk)
        if stop == _NEW_KEY:
            try:
                sub_recipe = recipe[value]
            except KeyError:
                if unknown_keys == "raise":
                    return None
                _columns.keyed_skip(walk)
                continue
            except Exception:
                return None
            try:
                fields = _placed(sub_recipe, _items(sub_recipe))
                need = max(least, fields.need)
                # Rounded up, so that the columns' places, kept from the last
                # call of this many packets (_columns_for), serve a loop over
                # chunks of a capture, where the key is first met at a packet
                # a little further in or out each time.
                most = -(-((total - at) // need) // 64) * 64
                row = 8 * with_offsets + fields.row_bytes[arrow]
                capacity = most if most * row <= budget else min(most, _KEYED_START)
                budget -= capacity * row
                arrays, jobs, texts = _columns_for(fields, capacity, {}, arrow)
                offsets = np.empty(capacity, np.int64) if with_offsets else None
                _columns.keyed_add(walk, jobs, texts, capacity, offsets)
            except Exception:
                return None
            found[value] = (fields, need, capacity, arrays, offsets)
        elif stop == _KEY_FULL:
            fields, need, room, arrays, offsets = found[value]
            n = dict(_columns.keyed_filled(walk))[value]
            capacity = min(n + (total - at) // need, 4 * room)
            if capacity <= room:
                return None
            try:
                grown, jobs, texts = _columns_for(fields, capacity, {}, arrow)
                for new, old in zip(grown, arrays):
                    if isinstance(old, tuple):  # Arrow's layout of texts: the offsets, and the bytes they reach
                        new[0][:n + 1] = old[0][:n + 1]
                        new[1][:old[0][n]] = old[1][:old[0][n]]
                    else:
                        new[:n] = old[:n]
                moved = None
                if offsets is not None:
                    moved = np.empty(capacity, np.int64)
                    moved[:n] = offsets[:n]
                _columns.keyed_grow(walk, value, jobs, texts, capacity, moved)
            except Exception:
                return None
            found[value] = (fields, need, capacity, grown, moved)
        else:
            break
    if stop != _KEYED_END or not (status == _FRAMED or (status == _PARTIAL and trailing == "ignore")):
        return None
    filled = dict(_columns.keyed_filled(walk))
    result = {}
    for value in sorted(filled):
        fields, _, _, arrays, offsets = found[value]
        n = filled[value]
        columns = ({name: _cut(array, n) for name, array in zip(fields.names, arrays)} if fields.texts
                   else {name: array[:n] for name, array in zip(fields.names, arrays)})
        result[value] = (columns,
                         offsets[:n] if offsets is not None else None)
    return result


def _unknown_key(recipe: Mapping[Any, Any], key: _Field, keys: np.ndarray, index: _Index, i: int) -> ValueError:
    known = sorted(k for k in list(recipe) if isinstance(k, int))
    shown = ", ".join(map(str, known[:10])) + (", ..." if len(known) > 10 else "")
    return ValueError(f"packet {i} at byte offset {index.offset(i)} has {key.name} {int(keys[i])}, "
                      f"which no recipe is given for (keys with a recipe: {shown or 'none'})"
                      f"{_framed_before(_Index(i, 0, index.all_offsets()[:i], _sizes(index)[:i]), 1)}; "
                      f"unknown_keys='skip' skips such packets")


def _sizes(index: _Index) -> np.ndarray:
    return np.asarray(index.sizes) if index.sizes is not None else np.full(index.count, index.stride, np.int64)


def packet_offsets(data: Any, *, packet_bytes: int | None = None,
                   length_field: Mapping[str, Any] | None = None, length_adjust: int = 0,
                   trailing: Literal["raise", "ignore"] = "raise") -> np.ndarray:
    """The byte offset of every packet of a capture (int64), framed as by
    unpack_columns. `data`: the capture's bytes, or a path (os.PathLike)."""
    with _Held(data) as view:
        return _frame(view, packet_bytes, length_field, length_adjust, trailing).all_offsets()


# ---------------------------------------------------------------------------
# Packing

# Element kinds whose .tolist() gives values every engine conversion treats as
# it treats the numpy scalars themselves; others are passed element by element.
_LISTABLE_KINDS = set("iufUSOT")


def _values(column: Any) -> Sequence[Any]:
    if isinstance(column, np.ndarray):
        if column.ndim != 1:
            raise ValueError("a column must be one-dimensional")
        return column.tolist() if column.dtype.kind in _LISTABLE_KINDS else list(column)
    if isinstance(column, (list, tuple)):
        return column
    return list(column)


# Values whose conversion runs no Python code, so that packing the same
# recipe again gives the same bytes.
_PLAIN_VALUES = (int, float, bool, str, bytes)
_PACK_TYPES = {np.dtype(t).newbyteorder("="): number for t, number in (
    (np.int8, _I8), (np.int16, _I16), (np.int32, _I32), (np.int64, _I64), (np.uint8, _U8), (np.uint16, _U16),
    (np.uint32, _U32), (np.uint64, _U64), (np.float32, _F32), (np.float64, _F64))}


def _pack_plan(items: Sequence[Any], fed: Sequence[tuple[int, Any]]) -> list[Any] | None:
    """The native column packer's columns, or None when the recipe asks for
    more than it does: then every row goes through pack_parameters.

    It takes recipes whose items are plain dicts of plain values (nothing in
    them runs Python code when read or converted, so every packet is the first
    one with only the fed fields changed), numeric fields fed from numpy
    integer or float arrays, and no fed field sharing a bit with another field.
    """
    spans = []
    plan = []
    fed_at = dict(fed)
    running = 0
    for k, item in enumerate(items):
        if type(item) is not dict or any(type(key) is not str for key in item):
            return None
        bits, offset = item.get("bits"), item.get("offset_bits", running)
        encoding, order, reverse = item.get("encoding"), item.get("byte_order"), item.get("reverse_bits")
        if type(bits) is not int or type(offset) is not int or type(encoding) is not str \
                or type(order) is not str or type(reverse) is not bool:
            return None
        running = offset + bits
        spans.append((offset, running, k in fed_at))
        if k not in fed_at:
            if type(item.get("value")) not in _PLAIN_VALUES:
                return None
            continue
        column = fed_at[k]
        number = _columns.builder_encoding(str.lower(encoding))
        little = _columns.byte_order(str.lower(order))
        if not isinstance(column, np.ndarray) or column.ndim != 1 or number is None or little is None:
            return None
        if column.dtype.kind not in "iuf":  # text and other kinds go row by row
            return None
        native = column.dtype.newbyteorder("=")
        if native not in _PACK_TYPES or not 0 <= offset <= _UINT64_MAX or not 0 <= bits <= 64:
            return None
        plan.append((offset, bits, number, little, reverse, _PACK_TYPES[native],
                     np.ascontiguousarray(column, dtype=native)))
    # A fed field overlapping another field would need the builder's order.
    spans.sort()
    reach, reach_fed = -1, False
    for begin, end, is_fed in spans:
        if begin == end:
            continue
        if begin < reach and (is_fed or reach_fed):
            return None
        if end > reach:
            reach, reach_fed = end, is_fed
        elif is_fed:
            return None
    return plan


def pack_columns(recipe: Any, columns: Mapping[str, Any], *, count: int | None = None) -> bytes:
    """N packets back to back: packet i is bitframe.pack_parameters(recipe)
    with each item's value taken from columns[name][i]. An item whose name has
    no column keeps its own value."""
    items = _items(recipe)
    items, shuffles = _shuffle_plan(items)
    if shuffles:
        return _shuffle_packets(pack_columns(items, columns, count=count), items, shuffles)
    # Each fed item is copied once; the copy's value is replaced row by row.
    row = list(items)
    fed: list[tuple[dict[Any, Any], Any]] = []
    fed_items: list[tuple[int, Any]] = []
    for k, item in enumerate(items):
        if not isinstance(item, dict):
            continue
        name = dict.get(item, "name", None)
        if isinstance(name, str) and name in columns:
            copy = dict(item)
            row[k] = copy
            column = columns[name]
            if not isinstance(column, (np.ndarray, list, tuple)):
                column = list(column)
            fed.append((copy, column))
            fed_items.append((k, column))
    lengths = {len(column) for _, column in fed}
    if count is None:
        if not fed:
            raise ValueError("count is needed when no column names a recipe item")
        if len(lengths) != 1:
            raise ValueError(f"the columns differ in length: {sorted(lengths)}")
        n = lengths.pop()
    else:
        n = operator.index(count)
        if n < 0:
            raise ValueError("count must not be negative")
        if lengths - {n}:
            raise ValueError(f"every column needs count={n} elements; found lengths {sorted(lengths)}")
    if n == 0:
        return b""
    plan = _pack_plan(items, fed_items)
    if plan is None:
        return _pack_rows(row, fed, 0, n)
    # The first packet through the builder: every later one is a copy of it
    # with the fed fields written by the native loop.
    first = _pack_rows(row, fed, 0, 1)
    packed = _columns.pack(first, n, plan)
    if packed is None:
        return _pack_rows(row, fed, 0, n)
    data, refused = packed
    if refused == n:
        return data
    # A value the native loop refuses: the builder says why, from that row on.
    return data[:refused * len(first)] + _pack_rows(row, fed, refused, n)


def _shuffle_plan(items: list[Any]) -> tuple[list[Any], list[tuple[int, int, bytes]]]:
    """For a recipe with byte orders given as digits: the recipe read once,
    those items packed big-endian, and where their bytes are then moved
    (start, bits, shuffle). Other recipes come back as they are."""
    def digits(item: Any) -> bool:
        order = dict.get(item, "byte_order") if isinstance(item, dict) else None
        return isinstance(order, str) and order.isascii() and order.isdigit()
    if not any(digits(item) for item in items):
        return items, []
    plain = _columns.snapshot(items)
    shuffles = []
    for item in plain:
        order, bits = item["byte_order"], item["bits"]
        if order.isascii() and order.isdigit():
            shuffle = _columns.byte_shuffle(order, bits)
            if shuffle is None:
                raise ValueError(f"Byte order {order!r} is not a byte order of a {bits}-bit field: given as digits, "
                                 "it names each of the field's whole bytes once (2 to 8 bytes)")
            item["byte_order"] = "big"
            shuffles.append((item["offset_bits"], bits, shuffle))
    return plain, shuffles


def _shuffle_packets(data: bytes, items: list[Any], shuffles: list[tuple[int, int, bytes]]) -> bytes:
    """Moves each shuffled field's bytes, packed big-endian, to where its byte
    order puts them, in every packet of the recipe's size."""
    stride = -(-max(item["offset_bits"] + item["bits"] for item in items) // 8)
    if not data or not stride:
        return data
    packets = np.frombuffer(data, np.uint8).reshape(-1, stride).copy()
    for start, bits, shuffle in shuffles:
        n = bits // 8
        if start % 8 == 0:
            first = start // 8
            field = packets[:, first:first + n].copy()
            packets[:, [first + b for b in shuffle]] = field
            continue
        # A field off the byte grid: through Python ints, packet by packet.
        shift = 8 * stride - start - bits
        mask = (1 << bits) - 1
        for row in packets:
            whole = int.from_bytes(row.tobytes(), "big")
            value = ((whole >> shift) & mask).to_bytes(n, "big")
            stored = bytearray(n)
            for k, b in enumerate(shuffle):
                stored[b] = value[k]
            whole = (whole & ~(mask << shift)) | (int.from_bytes(stored, "big") << shift)
            row[:] = np.frombuffer(whole.to_bytes(stride, "big"), np.uint8)
    return packets.tobytes()


def _pack_rows(row: list[Any], fed: Sequence[tuple[dict[Any, Any], Any]], first: int, end: int) -> bytes:
    """Packets first..end-1 through pack_parameters, row by row."""
    pack = bitframe.pack_parameters
    feeds = [(copy, _values(column[first:end]), column) for copy, column in fed]
    packets = []
    for i in range(first, end):
        for copy, values, _ in feeds:
            copy["value"] = values[i - first]
        try:
            packets.append(pack(row))
            continue
        except Exception:
            pass
        # Again with the columns' own elements, exactly as given, for the
        # exception pack_parameters raises for them.
        for copy, _, column in feeds:
            copy["value"] = column[i]
        try:
            packets.append(pack(row))
        except Exception as error:
            error.add_note(f"packet {i}")
            raise
    return b"".join(packets)
