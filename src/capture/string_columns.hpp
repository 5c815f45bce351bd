// bitframe_capture._columns: text columns written into numpy StringDType
// arrays (see string_columns.cpp).
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "decoder/column_decoder.hpp"

// numpy's StringDType allocator, used only through numpy's C interface and
// string_columns.cpp.
struct npy_string_allocator;

namespace bitframe::capture {

// A text column's sink: the elements of a one-dimensional StringDType array,
// with its allocator while the column loops run.
struct StringsOut {
    npy_string_allocator* allocator = nullptr;
    char* elements = nullptr;
    Py_ssize_t stride = 0;
    bool direct = false;  // numpy's 16-byte elements: texts written straight in
};

// Under the interpreter lock: the sink of `out`, a writable one-dimensional
// StringDType array made by the caller and not yet shared, whose elements
// hold nothing yet (as np.empty makes them; the caller has checked the
// rest), its allocator left for the caller to acquire. The first call
// checks numpy's element layouts (string_columns.cpp); false, with an
// exception set, only when numpy's C interface cannot be had.
bool strings_out(PyObject* out, StringsOut& sink);

// The bytes that `texts` texts of `size` bytes take in an array's arena:
// none for texts kept inside their elements.
std::size_t arena_bytes(std::size_t texts, std::size_t size) noexcept;

// With the allocator held: room made at once for `bytes` more bytes of texts
// that sinks with this allocator will write (arena_bytes), so that the arena
// grows once, not step by step. A hint: nothing fails if it cannot be had.
void reserve_texts(npy_string_allocator* allocator, std::size_t bytes) noexcept;

// The sinks of decode_text_column (context: a StringsOut), with the
// allocator held.
bool pack_string(void* context, std::size_t i, std::string_view utf8) noexcept;
bool pack_run(void* context, const AsciiRun& run) noexcept;

}  // namespace bitframe::capture
