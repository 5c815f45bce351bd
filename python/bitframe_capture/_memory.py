"""Memory for the numeric columns of large calls, kept for the next call.

A fresh block of memory costs the kernel a cleared page for every page the
decode then writes again: on a large output that clearing takes as long as a
third of the decode. A program that decodes capture after capture (chunks of
a file, the partitions of a Dask worker) drops each call's columns before or
soon after the next call; their block, once no array uses it, is offered back
to the kernel with MADV_FREE and kept here, and the next call of a similar size
writes into it again. Pages the kernel has not taken back cost nothing more;
pages it has (under memory pressure) come back cleared, as fresh ones do.

At most two blocks are kept, and only blocks of at least `SMALLEST` bytes
(smaller outputs come from the C library's heap as before). Where the
platform has no MADV_FREE, every block is fresh.
"""

from __future__ import annotations

import mmap
import weakref

import numpy as np

SMALLEST = 4 << 20
_KEPT = 2
_HUGE = 2 << 20

# Blocks no array uses any more, newest last. Only list operations that are
# atomic touch it: a block is given back by a finaliser, which may run in any
# thread, or during a garbage collection inside `block` itself.
_free: list[mmap.mmap] = []

_REUSABLE = hasattr(mmap, "MADV_FREE") and hasattr(mmap, "MAP_PRIVATE") and hasattr(mmap, "MAP_ANONYMOUS")


def _give_back(block: mmap.mmap) -> None:
    try:
        block.madvise(mmap.MADV_FREE)
    except (OSError, ValueError):  # the kernel refused: it stays in use, and is simply freed
        return
    _free.append(block)
    while len(_free) > _KEPT:
        try:
            _free.pop(0)
        except IndexError:
            break


def _take(size: int) -> mmap.mmap | None:
    for block in list(_free):
        # A block much larger than the call would keep its whole size alive
        # for a few small columns.
        if size <= len(block) <= 2 * size + _HUGE:
            try:
                _free.remove(block)
            except ValueError:  # taken by another thread meanwhile
                continue
            return block
    return None


def block(size: int) -> np.ndarray:
    """A writable uint8 array of `size` bytes, of undefined content."""
    if size < SMALLEST or not _REUSABLE:
        return np.empty(size, np.uint8)
    memory = _take(size)
    if memory is None:
        length = -(-size // _HUGE) * _HUGE
        memory = mmap.mmap(-1, length, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        if hasattr(mmap, "MADV_HUGEPAGE"):
            try:
                memory.madvise(mmap.MADV_HUGEPAGE)
            except OSError:
                pass
    owner = np.frombuffer(memory, np.uint8)
    # Every view of the block refers to `owner`: it dies with the last of them.
    weakref.finalize(owner, _give_back, memory)
    return owner[:size]
