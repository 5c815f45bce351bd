"""Captures as Dask dataframes: many files of packets, decoded in parallel
wherever Dask runs, opened as one dataframe.

    import bitframe_capture.dask
    frame = bitframe_capture.dask.read_columns("archive/*.bin", recipe, packet_bytes=64)
    frame.groupby("mode").temperature.mean().compute()

Each partition is a run of whole packets of one file, read and decoded by the
worker that computes it: the client only lists the files and their sizes,
and never reads or ships their bytes. The files must therefore be reachable
under the same paths from every worker (a shared or network file system).

Columns: one per recipe field, with the dtypes of `unpack_columns` (text as
pandas strings), then ``file`` (the path the packet came from) and ``offset``
(the packet's byte offset in that file), so that any row can be traced back
to its packet.

Needs Dask's dataframe support: ``pip install 'bitframe[dask]'``.
"""

from __future__ import annotations

import glob
import mmap
import os
from collections.abc import Mapping, Sequence
from typing import Any

try:
    import dask.dataframe as dd
    import numpy as np
    import pandas as pd  # type: ignore[import-untyped, unused-ignore]
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
    from dask.dataframe.utils import UNKNOWN_CATEGORIES
    from dask.delayed import delayed
    from dask.utils import parse_bytes
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "bitframe_capture.dask needs Dask's dataframe support; install it with: pip install 'bitframe[dask]'"
    ) from error

from . import packet_offsets, unpack_columns

__all__ = ["read_columns", "read_xtce"]

FILE_COLUMN = "file"
OFFSET_COLUMN = "offset"
_KEY = "\0key"  # the key field's column name in the pass that reads only keys


def _paths(paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]]) -> list[str]:
    """A glob, a path, or a list of them: the files, each once, in order."""
    patterns = [paths] if isinstance(paths, (str, os.PathLike)) else list(paths)
    found: list[str] = []
    for pattern in patterns:
        pattern = os.fspath(pattern)
        matches = sorted(glob.glob(pattern)) if glob.has_magic(pattern) else [pattern]
        if not matches:
            raise FileNotFoundError(f"no file matches {pattern!r}")
        for path in matches:
            if not os.path.isfile(path):
                raise FileNotFoundError(f"not a file: {path!r}")
            if path not in found:
                found.append(path)
    return found


class _Framing:
    """The framing keywords, as `unpack_columns` takes them."""

    def __init__(self, packet_bytes: int | None, length_field: Any, length_adjust: int, key_field: Any):
        self.packet_bytes, self.length_field = packet_bytes, length_field
        self.length_adjust, self.key_field = length_adjust, key_field

    def keywords(self, with_key: bool = True) -> dict[str, Any]:
        kw: dict[str, Any] = {"packet_bytes": self.packet_bytes, "length_field": self.length_field}
        if self.length_field is not None:
            kw["length_adjust"] = self.length_adjust
        if with_key and self.key_field is not None:
            kw["key_field"] = self.key_field
        return kw


def _text_dtype() -> Any:
    """pandas' own string dtype: Arrow-backed, as pandas 3 and Dask make strings."""
    if int(pd.__version__.split(".")[0]) >= 3:
        return pd.StringDtype("pyarrow", na_value=np.nan)
    return pd.StringDtype("pyarrow")


def _frame(columns: Mapping[str, np.ndarray], path: str, offsets: np.ndarray) -> pd.DataFrame:
    data: dict[str, Any] = {}
    for name, column in columns.items():
        # Text (StringDType) reaches Arrow through pyarrow's own conversion,
        # five times faster than pandas' from the numpy array.
        data[name] = pd.array(pa.array(column), dtype=_text_dtype()) if column.dtype.kind == "T" else column
    # One category per file: a path per row costs nothing but a small code.
    data[FILE_COLUMN] = pd.Categorical.from_codes(np.zeros(len(offsets), np.int8), categories=[path])
    data[OFFSET_COLUMN] = offsets.astype(np.int64, copy=False)
    return pd.DataFrame(data, copy=False)


def _empty(recipe: Any, framing: _Framing, path: str) -> pd.DataFrame:
    return _frame(unpack_columns(b"", recipe, **framing.keywords(with_key=False)), path, np.zeros(0, np.int64))


def _meta(recipe: Any, framing: _Framing) -> pd.DataFrame:
    """The empty frame every partition looks like: the columns of `unpack_columns` on no data."""
    for name in unpack_columns(b"", recipe, **framing.keywords(with_key=False)):
        if name in (FILE_COLUMN, OFFSET_COLUMN):
            raise ValueError(f"a field named {name!r} would hide the {name} column; rename the field")
    meta = _empty(recipe, framing, "")
    # Every partition has its own file as its one category: the categories of
    # the whole are not known before it is read.
    meta[FILE_COLUMN] = meta[FILE_COLUMN].cat.set_categories([UNKNOWN_CATEGORIES])
    return meta


def _with_note(error: BaseException, path: str, begin: int, end: int) -> BaseException:
    error.add_note(f"in {path}, bytes {begin} to {end}")
    return error


def _decode_range(path: str, begin: int, end: int, recipe: Any, framing: _Framing, key: Any,
                  offsets: np.ndarray | None = None) -> pd.DataFrame:
    """Packets of `path` from byte `begin` (a packet start) to `end` (the end of a packet,
    or of the file) as one partition. `offsets`: the packet starts in that range, when known."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if end > size:
            raise ValueError(f"{path} is {size} bytes long, shorter than when it was listed; "
                             f"a partition needs bytes {begin} to {end}")
        if end == begin:
            return _empty(recipe, framing, path)
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped, memoryview(mapped) as whole:
            chunk = whole[begin:end]
            try:
                return _decode_chunk(chunk, path, begin, recipe, framing, key, offsets)
            except Exception as error:
                if isinstance(error, ValueError) and str(error).startswith("trailing partial packet"):
                    # Say it as the whole file would: offsets from its start.
                    try:
                        packet_offsets(whole, **framing.keywords(with_key=False))
                    except ValueError as whole_error:
                        raise _with_note(whole_error, path, begin, end) from None
                raise _with_note(error, path, begin, end)
            finally:
                chunk.release()


def _decode_chunk(chunk: memoryview, path: str, begin: int, recipe: Any, framing: _Framing, key: Any,
                  offsets: np.ndarray | None) -> pd.DataFrame:
    if offsets is None:
        offsets = packet_offsets(chunk, **framing.keywords(with_key=False)) + begin
    if framing.key_field is None:
        return _frame(unpack_columns(chunk, recipe, **framing.keywords()), path, offsets)
    # Only the chosen key's packets: their columns, and their offsets picked
    # out by a pass that reads the key field alone.
    key_item = {**framing.key_field, "name": _KEY}
    keys = unpack_columns(chunk, [key_item], **framing.keywords(with_key=False))[_KEY]
    columns = unpack_columns(chunk, {key: recipe}, **framing.keywords()).get(key)
    if columns is None:
        return _empty(recipe, framing, path)
    return _frame(columns, path, offsets[keys == key])


def _file_offsets(path: str, framing: _Framing) -> np.ndarray:
    """Every packet start of a file of variable-size packets."""
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        with memoryview(mapped) as whole:
            try:
                return packet_offsets(whole, **framing.keywords(with_key=False))
            except Exception as error:
                raise _with_note(error, path, 0, len(whole))


def _decode_part(path: str, offsets: np.ndarray, size: int, low: int, high: int, recipe: Any,
                 framing: _Framing, key: Any) -> pd.DataFrame:
    """The packets of a file of variable-size packets that start in bytes [low, high)."""
    first, last = np.searchsorted(offsets, [low, high])
    if first == last:
        return _decode_range(path, 0, 0, recipe, framing, key)
    begin = int(offsets[first])
    end = int(offsets[last]) if last < len(offsets) else size
    return _decode_range(path, begin, end, recipe, framing, key, offsets[first:last])


def read_columns(paths: Any, recipe: Any, *, packet_bytes: int | None = None, length_field: Any = None,
                 length_adjust: int = 0, key_field: Any = None, key: Any = None,
                 blocksize: int | str = "64 MiB") -> dd.DataFrame:
    """Opens files of packets as one Dask dataframe.

    `paths`: a glob, a path, or a list of them. The framing keywords and
    `key_field` mean what they mean in `unpack_columns`; with `key_field`,
    `recipe` maps key values to recipes and `key` chooses the one key whose
    packets this dataframe holds. `blocksize`: about how many bytes of
    packets one partition reads (a number or a string such as "64 MiB").

    Fixed-size packets are cut into partitions by arithmetic. Variable-size
    packets can only be cut at packet starts, so one task per file first
    finds them (`packet_offsets`), and the partitions of that file wait for
    it and decode their share.
    """
    if (packet_bytes is None) == (length_field is None):
        raise TypeError("give exactly one of packet_bytes and length_field")
    if key_field is not None:
        if not isinstance(recipe, Mapping):
            raise TypeError(f"with key_field, recipe maps key values to recipes, not {type(recipe).__name__}")
        if key is None:
            raise TypeError("with key_field, key chooses the key whose packets the dataframe holds")
        if key not in recipe:
            raise KeyError(f"no recipe for key {key!r}")
        chosen = recipe[key]
    else:
        if key is not None:
            raise TypeError("key needs key_field")
        chosen = recipe
    block = parse_bytes(blocksize) if isinstance(blocksize, str) else int(blocksize)
    if block <= 0:
        raise ValueError(f"blocksize must be positive, not {blocksize!r}")
    framing = _Framing(packet_bytes, length_field, length_adjust, key_field)
    meta = _meta(chosen, framing)
    files = _paths(paths)

    parts = []
    if packet_bytes is not None:
        if packet_bytes <= 0:
            raise ValueError(f"packet_bytes must be positive, not {packet_bytes}")
        per_block = max(1, block // packet_bytes) * packet_bytes
        for path in files:
            size = os.path.getsize(path)
            starts = list(range(0, size, per_block)) or [0]
            for i, begin in enumerate(starts):
                end = size if i == len(starts) - 1 else begin + per_block
                parts.append(delayed(_decode_range, pure=True)(path, begin, end, chosen, framing, key))
    else:
        for path in files:
            size = os.path.getsize(path)
            offsets = delayed(_file_offsets, pure=True)(path, framing)
            lows = list(range(0, size, block)) or [0]
            for i, low in enumerate(lows):
                high = size if i == len(lows) - 1 else low + block
                parts.append(delayed(_decode_part, pure=True)(path, offsets, size, low, high, chosen,
                                                                   framing, key))
    frame: dd.DataFrame = dd.from_delayed(parts, meta=meta, verify_meta=False)
    return frame


# ---------------------------------------------------------------------------
# XTCE definitions: one container of an archive of CCSDS packets


def _xtce_part(path: str, offsets: np.ndarray, size: int, low: int, high: int, definition: Any, container: str,
               skip: int, derived: bool) -> pd.DataFrame:
    """The packets of `container` among those of `path` that start in bytes [low, high)."""
    first, last = np.searchsorted(offsets, [low, high])
    begin = int(offsets[first]) if first < last else 0
    end = (int(offsets[last]) if last < len(offsets) else size) if first < last else 0
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        with memoryview(mapped) as whole:
            chunk = whole[begin:end]
            try:
                (columns, rows), = definition._unpack(chunk, None, skip, derived, "raise", only=container).values()
            except Exception as error:
                raise _with_note(error, path, begin, end)
            finally:
                chunk.release()
    return _xtce_frame(columns, path, offsets[first:last][rows] + skip)


def _xtce_frame(columns: Mapping[str, np.ndarray], path: str, offsets: np.ndarray) -> pd.DataFrame:
    # Binary fields (arrays of bytes) as Arrow binary: Dask would turn plain objects into text.
    binary = {name: column for name, column in columns.items() if column.dtype == object}
    frame = _frame({name: column for name, column in columns.items() if name not in binary}, path, offsets)
    for name, column in binary.items():
        frame[name] = pd.array(pa.array(column.tolist(), pa.binary()), dtype=pd.ArrowDtype(pa.binary()))
    return frame[[*columns, FILE_COLUMN, OFFSET_COLUMN]]


def read_xtce(paths: Any, definition: Any, container: str, *, skip_header_bytes: int = 0, derived: bool = False,
              blocksize: int | str = "64 MiB") -> dd.DataFrame:
    """One container of files of CCSDS packets, decoded with an XTCE definition
    (`bitframe_capture.xtce.load`), as one Dask dataframe.

    Columns: the container's parameters, as `Definition.unpack_columns` gives
    them (raw, or with `derived` labels and calibrated values; binary fields
    as bytes), then ``file`` and ``offset`` (the byte offset of the packet
    itself, after any `skip_header_bytes` prefix). Packets of the other
    containers are matched and skipped; a packet no container matches raises,
    as in `unpack_columns`. One task per file finds the packet starts; the
    file's partitions (about `blocksize` bytes each) wait for it.
    """
    skip = int(skip_header_bytes)
    if skip < 0:
        raise ValueError(f"skip_header_bytes must not be negative, not {skip}")
    (columns, _), = definition._unpack(b"", None, skip, derived, "raise", only=container).values()
    for name in columns:
        if name in (FILE_COLUMN, OFFSET_COLUMN):
            raise ValueError(f"a parameter named {name!r} would hide the {name} column")
    meta = _xtce_frame(columns, "", np.zeros(0, np.int64))
    meta[FILE_COLUMN] = meta[FILE_COLUMN].cat.set_categories([UNKNOWN_CATEGORIES])
    block = parse_bytes(blocksize) if isinstance(blocksize, str) else int(blocksize)
    if block <= 0:
        raise ValueError(f"blocksize must be positive, not {blocksize!r}")
    # Frames are a prefix and its packet together, as unpack_columns frames them.
    framing = _Framing(None, {"encoding": "unsigned", "bits": 16, "offset_bits": 32 + 8 * skip}, 7 + skip, None)
    parts = []
    for path in _paths(paths):
        size = os.path.getsize(path)
        offsets = delayed(_file_offsets, pure=True)(path, framing)
        lows = list(range(0, size, block)) or [0]
        for i, low in enumerate(lows):
            high = size if i == len(lows) - 1 else low + block
            parts.append(delayed(_xtce_part, pure=True)(path, offsets, size, low, high, definition, container,
                                                        skip, derived))
    frame: dd.DataFrame = dd.from_delayed(parts, meta=meta, verify_meta=False)
    return frame
