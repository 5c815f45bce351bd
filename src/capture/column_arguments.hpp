// What the capture module's entry points take, read and checked under the
// interpreter lock before any loop runs without it: field descriptors,
// packet indexes and numeric columns, in either of their two forms (a list
// of (field, type, out), or a recipe's columns read once by `prepare` with
// one buffer they lie in).
//
// A field descriptor is the tuple (start, bits, encoding, little, reverse,
// need[, shuffle]): start and need in bits and bytes from the packet's first
// byte, the encoding as the number that `encodings` maps its name to.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bits.hpp"
#include "decoder/column_decoder.hpp"
#include "py/buffer.hpp"
#include "py/pyref.hpp"

namespace bitframe::capture {

// A field descriptor into `f`; false with a Python error set.
bool parse_field(PyObject* obj, ColumnField& f);

// A column's (field, type number): the type holds every value of the field.
bool parse_column(PyObject* field, int type, ColumnField& f, ColumnType& column_type);

// Sets the error that a packet of an index lies outside the buffer; nullptr.
PyObject* outside_buffer();

// The packet index: (offsets, sizes) int64 buffers, or None and a stride.
struct IndexArgs {
    py::Buffer offsets, sizes;
    PacketIndex index;
};

// With `later`, indexed packets are left to the column loops to check a
// block at a time (PacketIndex::checked); fixed-size ones are checked here.
bool parse_index(PyObject* offsets, PyObject* sizes, unsigned long long stride, Py_ssize_t count, ByteView data,
                 IndexArgs& out, bool later = false);

// prepare(columns) -> capsule
// columns: a list of (field, type number), as NumericColumns' list form
// takes them without their outputs.
PyObject* prepare(PyObject*, PyObject* columns);

// The numeric columns of a call, with room for `count` elements each, in
// one of two forms:
//   a list of (field, type number, writable output buffer);
//   (prepared, buffer, offsets): the columns of a capsule made by prepare,
//     column k in the writable `buffer` from byte offsets[k] (a tuple of
//     ints) on: one buffer to export for hundreds of columns, and no field
//     to read again.
// What the columns are made of is read (and held) before anything runs
// unlocked.
struct NumericColumns {
    struct Job {
        ColumnField field;
        ColumnType type;
        py::Buffer out;
    };
    py::PyRef held;
    std::vector<Job> jobs;
    py::Buffer block;
    std::vector<ColumnJob> plain;
    // The prepared columns' groups, when made for the lanes in use (else
    // the call makes its own).
    const RowPlan* plan = nullptr;

    bool parse(PyObject* columns, std::size_t count);

private:
    bool parse_prepared(PyObject* columns, std::size_t count);
};

}  // namespace bitframe::capture
