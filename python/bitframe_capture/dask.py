"""Captures as Dask dataframes: many files of packets, decoded in parallel
wherever Dask runs, opened as one dataframe.

    import bitframe_capture.dask
    frame = bitframe_capture.dask.read_columns("archive/*.bin", recipe, packet_bytes=64)
    frame = bitframe_capture.dask.read_columns("s3://bucket/2026/*.bin", recipe, packet_bytes=64,
                                               storage_options={"anon": True})
    frame.groupby("mode").temperature.mean().compute()

Each partition is a run of whole packets of one file, read and decoded by the
worker that computes it: the client only lists the files and their sizes (and
versions), and never reads or ships their bytes. Local paths are memory-mapped
by the worker, so they must be reachable under the same paths from every
worker; URLs (``s3://``, ``https://``, any fsspec protocol) are read by each
worker with ranged requests of its own partition's bytes.

Columns: one per recipe field, with the dtypes of `unpack_columns` (text as
pandas' Arrow-backed strings), then ``file`` (the path or URL the packet came
from) and ``offset`` (the packet's byte offset in that file), so that any row
can be traced back to its packet.

Needs Dask's dataframe support (the ``dask`` extra); URLs need fsspec and the
protocol's package (the ``remote`` extra: s3fs and aiohttp).
"""

from __future__ import annotations

import contextlib
import glob
import mmap
import os
import re
import uuid
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any, Literal

_INSTALL = "install bitframe with its {extra} extra (pip install '.[{extra}]' in bitframe's source tree)"

try:
    import dask
    import dask.dataframe as dd
    import numpy as np
    import pandas as pd  # type: ignore[import-untyped, unused-ignore]
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
    from dask.dataframe.utils import UNKNOWN_CATEGORIES
    from dask.delayed import delayed
    from dask.utils import parse_bytes
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        f"bitframe_capture.dask needs Dask's dataframe support and pyarrow; {_INSTALL.format(extra='dask')}"
    ) from error

from . import Layout, _columns, _unpack_columns, _unpack_keyed, packet_offsets, unpack_columns

__all__ = ["ChangedError", "read_columns", "read_xtce"]

FILE_COLUMN = "file"
OFFSET_COLUMN = "offset"
_KEY = "\0key"  # the key field's column name in the pass that reads only keys

# Framing a remote file of variable-size packets reads it in ranges of at most
# this many bytes (or the partition size, if smaller).
_INDEX_READ = 16 * 2**20


# ---------------------------------------------------------------------------
# Files: where their bytes are, and whether they are still the bytes that
# were planned. A file object travels in the graph to the workers.


class ChangedError(OSError):
    """A file changed between planning the dataframe and reading it."""


class _Bounds:
    """The first packet start at or after each multiple of `block` in a file
    of `size` bytes (the file's end where none is), then the file's end:
    where the shares of a file of variable-size packets begin and end, found
    from its packets' starts as they are framed, piece by piece, and kept
    without them (an index of a whole file takes 8 bytes a packet: 47 MB for
    146 MB of 25-byte packets, 6 GB for 20 GB)."""

    def __init__(self, size: int, block: int) -> None:
        self.lows = np.arange(0, size, block, dtype=np.int64)
        self.found = np.full(len(self.lows) + 1, size, np.int64)
        self.k = 0  # the lows before this one have their packet

    def add(self, starts: np.ndarray) -> None:
        """The next packets' starts, ascending, each after those added before."""
        if self.k == len(self.lows) or len(starts) == 0:
            return
        firsts = np.searchsorted(starts, self.lows[self.k:])
        hits = int(np.count_nonzero(firsts < len(starts)))  # a run from the first: the lows ascend
        self.found[self.k:self.k + hits] = starts[firsts[:hits]]
        self.k += hits


class _LocalFile:
    """A file of this machine's file system (or a shared one), memory-mapped
    by the worker that reads it."""

    def __init__(self, name: str, path: str) -> None:
        stat = os.stat(path)
        # Workers open it by its absolute path: their working folder is not the client's.
        self.name, self.path = name, os.path.abspath(path)
        self.size, self.mtime_ns = stat.st_size, stat.st_mtime_ns

    def __dask_tokenize__(self) -> Any:
        return ("local", self.path, self.size, self.mtime_ns)

    def _check(self, stat: os.stat_result) -> None:
        if stat.st_size != self.size:
            raise ChangedError(f"{self.name} changed after the dataframe was planned: it was {self.size} bytes, "
                               f"is now {stat.st_size}; open it again")
        if stat.st_mtime_ns != self.mtime_ns:
            raise ChangedError(f"{self.name} changed after the dataframe was planned: it was modified again "
                               f"(the same size); open it again")

    @contextlib.contextmanager
    def range(self, begin: int, end: int) -> Iterator[memoryview]:
        """Bytes [begin, end), checked against the plan before and after use."""
        with open(self.path, "rb") as f:
            self._check(os.fstat(f.fileno()))
            try:
                if begin == end:  # an empty file cannot be mapped
                    yield memoryview(b"")
                else:
                    with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped, \
                            memoryview(mapped) as whole, whole[begin:end] as chunk:
                        yield chunk
            except Exception as error:
                # A file written while it was read fails in any way at all:
                # say what happened rather than how it showed.
                try:
                    self._check(os.fstat(f.fileno()))
                except ChangedError as changed:
                    raise changed from error
                raise
            self._check(os.fstat(f.fileno()))

    def bounds(self, framing: _Framing, step: int, block: int) -> np.ndarray:
        """_Bounds of the mapped file, framed `step` bytes at a time, each
        piece from the start of the last whole packet of the one before,
        whose end only framing again tells; a packet longer than a piece
        doubles it. A fault is reported by framing the whole file, as its own
        numbers of packets say it."""
        keywords = framing.keywords(with_key=False)
        found = _Bounds(self.size, block)
        with self.range(0, self.size) as whole:
            start, piece = 0, step
            while True:
                end = min(self.size, start + piece)
                last = end == self.size
                try:
                    with whole[start:end] as part:
                        offsets = packet_offsets(part, **{**keywords, "trailing": keywords["trailing"] if last else "ignore"})
                except Exception:
                    try:
                        packet_offsets(whole, **keywords)
                    except Exception as error:
                        raise _located(error, self.name, 0, self.size, 0)
                    raise  # not reached: the whole file fails where its piece does
                if last:
                    found.add(offsets + start)
                    return found.found
                if len(offsets) >= 2:
                    found.add(offsets[:-1] + start)
                    start, piece = start + int(offsets[-1]), step
                else:
                    piece *= 2


class _RemoteFile:
    """An object behind an fsspec file system (S3, HTTP, ...), read by ranges.
    `version`: the ETag (or the like) that the listing gave, to tell a changed
    object by."""

    def __init__(self, fs: Any, path: str, name: str, size: int, version: tuple[str, str] | None) -> None:
        self.fs, self.path, self.name, self.size, self.version = fs, path, name, size, version

    def __dask_tokenize__(self) -> Any:
        # With the file system's own token: other storage options, other tasks.
        fs = self.fs.__dask_tokenize__() if hasattr(self.fs, "__dask_tokenize__") else type(self.fs).__name__
        return ("remote", self.name, self.size, self.version, fs)

    def _check(self) -> None:
        """Asks for the object's size and version again: an object replaced
        since planning has another ETag (or size)."""
        with _remote_errors(self.name):
            self.fs.invalidate_cache(self.path)
            info = self.fs.info(self.path)
        version = _version(info)
        size = info.get("size")
        if size is not None and int(size) != self.size:
            raise ChangedError(f"{self.name} changed after the dataframe was planned: it was {self.size} bytes, "
                               f"is now {size}; open it again")
        if self.version and version and version[0] == self.version[0] and version[1] != self.version[1]:
            raise ChangedError(f"{self.name} changed after the dataframe was planned: its {version[0]} was "
                               f"{self.version[1]}, is now {version[1]}; open it again")

    def _fetch(self, begin: int, end: int) -> bytes:
        """Bytes [begin, end) in one ranged request."""
        data = b""
        if end > begin:
            with _remote_errors(self.name):
                data = self.fs.cat_file(self.path, start=begin, end=end)
        if len(data) != end - begin:
            self._check()  # a shorter object says so
            hint = " (the server does not serve byte ranges)" if len(data) == self.size else ""
            raise OSError(f"{self.name}: asked for bytes {begin} to {end}, received {len(data)} bytes{hint}")
        return data

    def read(self, begin: int, end: int) -> bytes:
        """Bytes [begin, end), of the version that was planned."""
        data = self._fetch(begin, end)
        # After the read: a replaced object is caught whether it changed
        # before the request or during it.
        self._check()
        return data

    @contextlib.contextmanager
    def range(self, begin: int, end: int) -> Iterator[memoryview]:
        with memoryview(self.read(begin, end)) as chunk:
            yield chunk

    def bounds(self, framing: _Framing, step: int, block: int) -> np.ndarray:
        """_Bounds of the object, framed block by block: each read of `step`
        bytes is framed with what was left of the one before (the packet cut
        by the block's end, and the last whole one, whose end only framing
        again tells); a packet longer than that grows the read."""
        keywords = framing.keywords(with_key=False)
        found = _Bounds(self.size, block)
        carry = b""
        start = 0  # the file offset of carry's first byte, a packet start
        while True:
            read_from = start + len(carry)
            end = min(self.size, read_from + max(step, len(carry)))
            data = carry + self._fetch(read_from, end)
            last = end == self.size
            try:
                offsets = packet_offsets(data, **{**keywords, "trailing": keywords["trailing"] if last else "ignore"})
            except Exception as error:
                self._check()  # an object replaced during the walk frames wrong: say that instead
                raise _located(error, self.name, start, end, start)
            if last:
                found.add(offsets + start)
                self._check()  # once, after every read
                return found.found
            if len(offsets) >= 2:
                keep = int(offsets[-1])
                found.add(offsets[:-1] + start)
                carry, start = data[keep:], start + keep
            else:
                carry = data


_VERSION_KEYS = ("ETag", "etag", "md5Hash", "Content-MD5", "Digest", "generation", "Last-Modified",
                 "LastModified", "last_modified", "mtime")


def _version(info: Mapping[str, Any]) -> tuple[str, str] | None:
    for key in _VERSION_KEYS:
        if info.get(key) is not None:
            return key, str(info[key])
    return None


def _status(error: BaseException) -> int | None:
    status = getattr(error, "status", None)  # aiohttp's response errors
    if isinstance(status, int):
        return status
    response = getattr(error, "response", None)  # botocore's ClientError
    if isinstance(response, Mapping):
        code = response.get("ResponseMetadata", {}).get("HTTPStatusCode")
        return code if isinstance(code, int) else None
    return None


@contextlib.contextmanager
def _remote_errors(name: str) -> Iterator[None]:
    """A failed request as an OSError naming the URL, of the kind that says
    why: FileNotFoundError, PermissionError, ConnectionError (the libraries
    raise their own types, or a FileNotFoundError for any failure, with the
    reason as its cause)."""
    try:
        yield
    except ChangedError:
        raise
    except Exception as error:
        chain: list[BaseException] = []
        cause: BaseException | None = error
        while cause is not None and len(chain) < 8:
            chain.append(cause)
            cause = cause.__cause__ or cause.__context__
        kind: type[OSError] = OSError
        reason = f"{type(error).__name__}: {error}"
        for link in chain:
            status = _status(link)
            if status in (401, 403) or isinstance(link, PermissionError):
                kind, reason = PermissionError, f"access denied ({status or link})"
                break
            if status == 412:
                kind, reason = ChangedError, "changed since it was planned (precondition failed)"
                break
            if status is not None and status != 404:
                kind, reason = OSError, f"the server answered {status} ({link})"
                break
            if isinstance(link, ConnectionError) or "Connect" in type(link).__name__:
                kind, reason = ConnectionError, f"cannot connect ({link})"
                break
        else:
            missing = [link for link in chain if isinstance(link, FileNotFoundError) or _status(link) == 404]
            if missing:
                # The library's own words, where they say more than the name.
                said = str(missing[-1])
                kind, reason = FileNotFoundError, "no such file" + (f" ({said})" if said and said not in name else "")
        raise kind(f"{name}: {reason}") from error


# ---------------------------------------------------------------------------
# Listing


def _is_url(path: str) -> bool:
    return re.match(r"[A-Za-z][A-Za-z0-9+.-]*://", path) is not None or "::" in path


def _local_files(pattern: str, prefix: str) -> list[_LocalFile]:
    matches = sorted(glob.glob(pattern)) if glob.has_magic(pattern) else [pattern]
    if not matches:
        raise FileNotFoundError(f"no file matches {prefix + pattern!r}")
    files = []
    for path in matches:
        if not os.path.isfile(path):
            raise FileNotFoundError(f"not a file: {prefix + path!r}")
        files.append(_LocalFile(prefix + path, path))
    return files


def _remote_files(url: str, storage_options: Mapping[str, Any]) -> list[_RemoteFile]:
    try:
        import fsspec  # type: ignore[import-untyped, unused-ignore]

        fs, path = fsspec.core.url_to_fs(url, **storage_options)
    except ImportError as error:
        raise ImportError(f"reading {url} needs fsspec and its package for that protocol; "
                          f"{_INSTALL.format(extra='remote')}: {error}") from error
    pattern = path.split("?")[0] if url.startswith(("http://", "https://")) else path
    magic = glob.has_magic(pattern)
    with _remote_errors(url):
        infos = fs.glob(path, detail=True) if magic else {path: fs.info(path)}
    if not infos:
        raise FileNotFoundError(f"no file matches {url!r}")
    files = []
    for found in sorted(infos):
        info = infos[found]
        name = fs.unstrip_protocol(found)
        if info.get("type") == "directory":
            raise FileNotFoundError(f"not a file: {name!r}")
        if info.get("size") is None:  # an HTTP listing: the size is in each file's headers
            with _remote_errors(name):
                info = fs.info(found)
        if info.get("size") is None:
            raise OSError(f"{name}: the server does not say how long it is")
        files.append(_RemoteFile(fs, found, name, int(info["size"]), _version(info)))
    return files


def _files(paths: Any, storage_options: Mapping[str, Any] | None) -> list[_LocalFile | _RemoteFile]:
    """A glob, a path or URL, or a list of them: the files, each once, in order."""
    patterns = [paths] if isinstance(paths, (str, os.PathLike)) else list(paths)
    found: dict[str, _LocalFile | _RemoteFile] = {}
    for pattern in patterns:
        pattern = os.fspath(pattern)
        if not isinstance(pattern, str):
            raise TypeError(f"a path must be a str or os.PathLike of str, not {type(pattern).__name__}")
        if pattern.startswith("file://"):
            files: Sequence[_LocalFile | _RemoteFile] = _local_files(pattern[len("file://"):], "file://")
        elif _is_url(pattern):
            files = _remote_files(pattern, storage_options or {})
        else:
            files = _local_files(pattern, "")
        for file in files:
            found.setdefault(file.name, file)
    return list(found.values())


# ---------------------------------------------------------------------------
# Partitions
#
# A reader is a Decoder and the empty frame its partitions look like:
#     _from_files(_files(paths, storage_options), decode, _meta(columns), framing, block)
# cuts the files, reads each partition's bytes where they are and checks them
# against the plan, frames them, and hands them to the decoder.


class _Framing:
    """The framing keywords, as `unpack_columns` takes them."""

    def __init__(self, packet_bytes: int | None, length_field: Any, length_adjust: int, key_field: Any,
                 trailing: str) -> None:
        self.packet_bytes, self.length_field = packet_bytes, length_field
        self.length_adjust, self.key_field, self.trailing = length_adjust, key_field, trailing

    def keywords(self, with_key: bool = True) -> dict[str, Any]:
        kw: dict[str, Any] = {"packet_bytes": self.packet_bytes, "length_field": self.length_field,
                              "trailing": self.trailing}
        if self.length_field is not None:
            kw["length_adjust"] = self.length_adjust
        if with_key and self.key_field is not None:
            kw["key_field"] = self.key_field
        return kw


class _Starts:
    """The starts in the file of a partition's packets, `begin` the first's:
    framed from the partition's bytes when first asked for (a decoder that
    finds them itself spares the pass)."""

    def __init__(self, chunk: memoryview, framing: _Framing, begin: int) -> None:
        self.chunk, self.framing, self.begin = chunk, framing, begin
        self.known: np.ndarray | None = None

    def __call__(self) -> np.ndarray:
        if self.known is None:
            self.known = packet_offsets(self.chunk, **self.framing.keywords(with_key=False)) + self.begin
        return self.known


# What a partition's decoder does: the bytes of whole packets, their starts
# in the file and the names of the columns wanted (None: every one) -> the
# columns of the packets it keeps (at least those wanted), and their starts.
Decoder = Callable[[memoryview, _Starts, "Sequence[str] | None"], tuple[Mapping[str, np.ndarray], np.ndarray]]


def _text_dtype() -> Any:
    """pandas' own string dtype: Arrow-backed, as pandas 3 and Dask make strings."""
    if int(pd.__version__.split(".")[0]) >= 3:
        return pd.StringDtype("pyarrow", na_value=np.nan)
    return pd.StringDtype("pyarrow")


def _arrow_text(column: np.ndarray) -> Any:
    """A text (StringDType) column as pandas' Arrow-backed strings: its bytes
    and offsets gathered natively into an Arrow large string array, which
    pandas takes as it stands (pyarrow's own conversion of the numpy array
    went text by text, about 20 ns a text). pyarrow's conversion still takes
    a column with missing elements."""
    buffers = _columns.text_buffers(column)
    if buffers is None:
        return pd.array(pa.array(column), dtype=_text_dtype())
    return _arrow_layout_text(buffers)


def _arrow_layout_text(buffers: tuple[np.ndarray, np.ndarray]) -> Any:
    """Texts in Arrow's layout, (offsets, data), as pandas' Arrow-backed
    strings: its buffers as they stand."""
    offsets, data = buffers
    texts = pa.Array.from_buffers(pa.large_string(), len(offsets) - 1,
                                  [None, pa.py_buffer(offsets), pa.py_buffer(data)])
    return pd.array(texts, dtype=_text_dtype())


def _frame(columns: Mapping[str, Any], name: str, offsets: np.ndarray,
           wanted: Sequence[str] | None = None) -> pd.DataFrame:
    """The partition's frame: every column, or those `wanted`, in that order."""
    if wanted is not None:
        columns = {column_name: columns[column_name] for column_name in wanted if column_name in columns}
    data: dict[str, Any] = {}
    for column_name, column in columns.items():
        if isinstance(column, tuple):  # texts decoded in Arrow's layout
            data[column_name] = _arrow_layout_text(column)
        elif column.dtype.kind == "T":
            data[column_name] = _arrow_text(column)
        elif column.dtype == object:
            # Binary fields (arrays of bytes) as Arrow binary: Dask would turn
            # plain objects into text.
            data[column_name] = pd.array(pa.array(column.tolist(), pa.binary()), dtype=pd.ArrowDtype(pa.binary()))
        else:
            data[column_name] = column
    # One category per file: a name per row costs nothing but a small code.
    if wanted is None or FILE_COLUMN in wanted:
        data[FILE_COLUMN] = pd.Categorical.from_codes(np.zeros(len(offsets), np.int8), categories=[name])
    if wanted is None or OFFSET_COLUMN in wanted:
        data[OFFSET_COLUMN] = offsets.astype(np.int64, copy=False)
    frame = pd.DataFrame(data, index=pd.RangeIndex(len(offsets)), copy=False)
    return frame if wanted is None else frame[list(wanted)]


def _meta(columns: Mapping[str, np.ndarray]) -> pd.DataFrame:
    """The empty frame every partition looks like, from the columns of no packets."""
    for name in columns:
        if name in (FILE_COLUMN, OFFSET_COLUMN):
            raise ValueError(f"a field named {name!r} would hide the {name} column; rename the field")
    meta = _frame(columns, "", np.zeros(0, np.int64))
    # Every partition has its own file as its one category: the categories of
    # the whole are not known before it is read.
    meta[FILE_COLUMN] = meta[FILE_COLUMN].cat.set_categories([UNKNOWN_CATEGORIES])
    return meta


_BYTE_OFFSET = re.compile(r"(byte offset )(\d+)")
_PACKET_NUMBER = re.compile(r"\bpacket \d+ at byte offset")


def _located(error: BaseException, name: str, begin: int, end: int, base: int) -> BaseException:
    """`error`, raised for bytes read from `base` on, told as for the whole
    file: byte offsets in its message and notes count from the file's start,
    and a note names the file and the bytes."""
    if base:
        def moved(text: str) -> str:
            return _BYTE_OFFSET.sub(lambda m: f"{m[1]}{int(m[2]) + base}", text)
        if error.args and isinstance(error.args[0], str) and not isinstance(error, OSError):
            error.args = (moved(error.args[0]), *error.args[1:])
        notes = getattr(error, "__notes__", None)
        if isinstance(notes, list):
            notes[:] = [moved(note) if isinstance(note, str) else note for note in notes]
        texts = [*error.args[:1], *(notes if isinstance(notes, list) else [])]
        if any(isinstance(text, str) and _PACKET_NUMBER.search(text) for text in texts):
            error.add_note(f"(packets numbered from byte {base})")
    error.add_note(f"in {name}, bytes {begin} to {end}")
    return error


def _read_partition(file: _LocalFile | _RemoteFile, begin: int, end: int, decode: Decoder, framing: _Framing,
                    columns: Sequence[str] | None = None) -> pd.DataFrame:
    """One partition: the packets of `file` in bytes [begin, end) (from a packet
    start to a packet's end, or the file's), decoded by `decode`. `columns`:
    the columns wanted, in order (Dask gives them where a computation selects
    some): a decoder may then read only those fields."""
    with file.range(begin, end) as chunk:
        try:
            decoded, kept = decode(chunk, _Starts(chunk, framing, begin), columns)
        except Exception as error:
            raise _located(error, file.name, begin, end, begin)
    return _frame(decoded, file.name, kept, columns)


def _file_bounds(file: _LocalFile | _RemoteFile, framing: _Framing, step: int, block: int) -> np.ndarray:
    """Where the shares of a file of variable-size packets begin and end
    (_Bounds). Only these few numbers go to the shares' tasks: the whole
    index went from the worker that framed the file to every worker reading
    a share of it (13 to 25 ms a share for a file of 146 MB of 25-byte
    packets), and was held until the last share was read."""
    return file.bounds(framing, step, block)


def _read_share(file: _LocalFile | _RemoteFile, bounds: np.ndarray, i: int, decode: Decoder,
                framing: _Framing) -> pd.DataFrame:
    """Share i of a file of variable-size packets: the packets that start in
    its i-th stretch of a partition's size, from bounds[i] to bounds[i + 1]
    (_file_bounds)."""
    return _read_partition(file, int(bounds[i]), int(bounds[i + 1]), decode, framing)


def _from_files(files: Sequence[_LocalFile | _RemoteFile], decode: Decoder, meta: pd.DataFrame, framing: _Framing,
                block: int) -> dd.DataFrame:
    """The dataframe of `files`, cut into partitions of about `block` bytes of
    whole packets, each decoded by `decode` on the worker that computes it.

    Fixed-size packets are cut by arithmetic. Variable-size packets can only
    be cut at packet starts: a file larger than one partition is framed first
    by a task of its own, whose few bounds of its shares its partitions wait
    for; a smaller file is one partition that frames itself.

    Where no partition waits for a framing task, each partition is one task
    (`from_map`; `from_delayed` makes two more a partition, each a round trip
    to a cluster's scheduler), and the columns a computation selects reach
    the partitions, which then read only those fields."""
    ranges: list[tuple[_LocalFile | _RemoteFile, int, int]] = []
    if framing.packet_bytes is not None:
        per_block = max(1, block // framing.packet_bytes) * framing.packet_bytes
        for file in files:
            starts = list(range(0, file.size, per_block)) or [0]
            for i, begin in enumerate(starts):
                end = file.size if i == len(starts) - 1 else begin + per_block
                ranges.append((file, begin, end))
    elif all(file.size <= block for file in files):
        ranges = [(file, 0, file.size) for file in files]
    if ranges:
        columns = list(zip(*ranges))
        # The partitions' texts are Arrow strings already: without this
        # setting, from_map would add a step that makes them strings of
        # another missing value, a task of its own on a cluster.
        with dask.config.set({"dataframe.convert-string": False}):
            mapped: dd.DataFrame = dd.from_map(  # type: ignore[no-untyped-call, unused-ignore]
                _read_partition, *columns, args=[decode, framing], meta=meta, label="read-columns",
                enforce_metadata=False)
        return mapped
    parts = []
    for file in files:
        if file.size <= block:
            parts.append(delayed(_read_partition, pure=True)(file, 0, file.size, decode, framing))
            continue
        # A mapped file framed in pieces of a partition's size: smaller ones
        # cost a worker more than they saved (each call gives up the
        # interpreter lock and waits to have it back: pieces of 1 MiB made a
        # worker's round over four files of 146 MB 0.58 s instead of 0.53).
        step = block if isinstance(file, _LocalFile) else min(block, _INDEX_READ)
        bounds = delayed(_file_bounds, pure=True)(file, framing, step, block)
        for i in range(-(-file.size // block)):
            parts.append(delayed(_read_share, pure=True)(file, bounds, i, decode, framing))
    frame: dd.DataFrame = dd.from_delayed(parts, meta=meta, verify_meta=False)
    return frame


# ---------------------------------------------------------------------------
# read_columns


class _ColumnDecoder:
    """Decodes a partition with `unpack_columns`: every packet, or with a key
    field only those of one key."""

    def __init__(self, recipe: Any, framing: _Framing, key: Any) -> None:
        self.recipe, self.framing, self.key = recipe, framing, key
        self._fields: dict[tuple[str, ...], list[dict[str, Any]]] = {}

    # Pickled (to the workers, and for Dask's task names) without the
    # recipes of chosen columns made so far.
    def __getstate__(self) -> dict[str, Any]:
        return {"recipe": self.recipe, "framing": self.framing, "key": self.key}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._fields = {}

    def empty(self) -> dict[str, np.ndarray]:
        return unpack_columns(b"", self.recipe, **self.framing.keywords(with_key=False))

    def fields(self, wanted: Sequence[str] | None) -> Any:
        """The recipe, or only its items of the columns `wanted`, each at its
        own place (its offset_bits as the whole recipe places it): their
        values are the whole recipe's, and faults in the other fields are
        not read."""
        if wanted is None:
            return self.recipe
        names = tuple(wanted)
        items = self._fields.get(names)
        if items is None:
            chosen = set(names)
            items = [item for item in Layout(self.recipe).recipe if item["name"] in chosen]
            self._fields[names] = items
        return items

    def __call__(self, chunk: memoryview, starts: _Starts,
                 wanted: Sequence[str] | None = None) -> tuple[Mapping[str, np.ndarray], np.ndarray]:
        framing = self.framing
        recipe = self.fields(wanted)
        if framing.key_field is None:
            kw = framing.keywords()
            return _unpack_columns(chunk, recipe, kw["packet_bytes"], kw["length_field"], kw.get("length_adjust", 0),
                                   None, kw["trailing"], "raise", None, True), starts()
        # Only the chosen key's packets: their columns, and their offsets,
        # from the walk that frames, keys and decodes the packets...
        keyed = _unpack_keyed(chunk, {self.key: recipe}, framing.packet_bytes, framing.length_field,
                              framing.length_adjust, framing.key_field, framing.trailing, "skip", True)
        if keyed is not None:
            if self.key not in keyed:
                return self.empty(), np.zeros(0, np.int64)
            found, at = keyed[self.key]
            return found, at + starts.begin
        # ...or, where that walk refuses something, picked out by a pass that
        # reads the key field alone (with the defaults a key field has where a
        # recipe item does not), which reports it.
        key_item = {"byte_order": "big", "reverse_bits": False, "offset_bits": 0, **framing.key_field, "name": _KEY}
        keys = unpack_columns(chunk, [key_item], **framing.keywords(with_key=False))[_KEY]
        columns = unpack_columns(chunk, {self.key: recipe}, unknown_keys="skip",
                                 **framing.keywords()).get(self.key)
        if columns is None:
            return self.empty(), np.zeros(0, np.int64)
        return columns, starts()[keys == self.key]


def read_columns(paths: Any, recipe: Any, *, packet_bytes: int | None = None, length_field: Any = None,
                 length_adjust: int = 0, key_field: Any = None, key: Any = None,
                 trailing: Literal["raise", "ignore"] = "raise", blocksize: int | str = "64 MiB",
                 storage_options: Mapping[str, Any] | None = None) -> dd.DataFrame:
    """Opens files of packets as one Dask dataframe.

    `paths`: a glob, a path or URL, or a list of them. URLs (``s3://``,
    ``https://``, ``file://``, any fsspec protocol; globs too, where the
    protocol lists) are read by ranges, with `storage_options` passed to the
    fsspec file system. The framing keywords, `trailing` and `key_field` mean
    what they mean in `unpack_columns`; with `key_field`, `recipe` maps key
    values to recipes and `key` chooses the one key whose packets this
    dataframe holds. `blocksize`: about how many bytes of packets one
    partition reads (a number or a string such as "64 MiB").

    A file that changed since this call listed it (its size, its modification
    time or its ETag) raises ChangedError naming it when a partition reads it.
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
    framing = _Framing(packet_bytes, length_field, length_adjust, key_field, trailing)
    # The framing and the recipe are checked here, on no packets, before any file is listed.
    packet_offsets(b"", **framing.keywords(with_key=False))
    decode = _ColumnDecoder(chosen, framing, key)
    if key_field is not None:
        unpack_columns(b"", {key: chosen}, **framing.keywords())
    meta = _meta(decode.empty())
    return _from_files(_files(paths, storage_options), decode, meta, framing, block)


# ---------------------------------------------------------------------------
# XTCE definitions: one container of an archive of CCSDS packets


class _XtceDecoder:
    """Decodes a partition with an XTCE definition: the packets of one
    container, matched as `Definition.unpack_columns` matches them."""

    def __init__(self, definition: Any, container: str, skip: int, derived: bool) -> None:
        self.definition, self.container, self.skip, self.derived = definition, container, skip, derived
        # A definition does not pickle to the same bytes twice: the name of
        # the decoder's tasks is its own (as a delayed call of it made), kept
        # wherever it is pickled to.
        self._token = uuid.uuid4().hex

    def __dask_tokenize__(self) -> Any:
        return ("bitframe-xtce-decoder", self._token)

    def __call__(self, chunk: memoryview, starts: _Starts,
                 wanted: Sequence[str] | None = None) -> tuple[Mapping[str, np.ndarray], np.ndarray]:
        # Every parameter is read (a container's entries depend on one another).
        (columns, rows), = self.definition._unpack(chunk, None, self.skip, self.derived, "raise",
                                                   only=self.container).values()
        # The offset of each packet itself, after its prefix.
        return columns, starts()[rows] + self.skip


def read_xtce(paths: Any, definition: Any, container: str, *, skip_header_bytes: int = 0, derived: bool = False,
              blocksize: int | str = "64 MiB", storage_options: Mapping[str, Any] | None = None) -> dd.DataFrame:
    """One container of files of CCSDS packets, decoded with an XTCE definition
    (`bitframe_capture.xtce.load`), as one Dask dataframe.

    Columns: the container's parameters, as `Definition.unpack_columns` gives
    them (raw, or with `derived` labels and calibrated values; binary fields
    as Arrow binary), then ``file`` and ``offset`` (the byte offset of the
    packet itself, after any `skip_header_bytes` prefix). Packets of the other
    containers are matched and skipped; a packet no container matches raises,
    as in `unpack_columns`. `paths` and `storage_options` as in
    `read_columns`: local paths, globs and fsspec URLs.
    """
    skip = int(skip_header_bytes)
    if skip < 0:
        raise ValueError(f"skip_header_bytes must not be negative, not {skip}")
    decode = _XtceDecoder(definition, container, skip, derived)
    (columns, _), = definition._unpack(b"", None, skip, derived, "raise", only=container).values()
    meta = _meta(columns)
    block = parse_bytes(blocksize) if isinstance(blocksize, str) else int(blocksize)
    if block <= 0:
        raise ValueError(f"blocksize must be positive, not {blocksize!r}")
    # Frames are a prefix and its packet together, as unpack_columns frames them.
    length = {"name": "length", "encoding": "unsigned", "bits": 16, "offset_bits": 32 + 8 * skip,
              "byte_order": "big", "reverse_bits": False}
    framing = _Framing(None, length, 7 + skip, None, "raise")
    return _from_files(_files(paths, storage_options), decode, meta, framing, block)
