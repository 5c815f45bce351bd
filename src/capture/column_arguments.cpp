/*
 * Turns Python arguments into the plain structs that the column loops read, setting a Python error
 * for what it refuses. Numeric columns come as a list with one output buffer each, or as a capsule
 * from prepare with one shared buffer and byte offsets; both forms pass the same field and type
 * check and end in `plain`. The pointers in `plain`, `plan` and the packet index borrow from
 * buffers and objects held beside them, so those holders must outlive the loops.
 */
#include "capture/column_arguments.hpp"

#include <memory>
#include <new>

#include "common/vocabulary.hpp"
#include "decoder/row_columns.hpp"

namespace bitframe::capture {

using py::Buffer;
using py::PyRef;

// On failure `f` may already be partly filled, so a caller must not use it after false.
bool parse_field(PyObject* obj, ColumnField& f) {
    unsigned long long start, need;
    unsigned int bits;
    int encoding, little, reverse;
    PyObject* shuffle = Py_None;
    if (!PyArg_ParseTuple(obj, "KIippK|O;a field is (start, bits, encoding, little, reverse, need[, shuffle])", &start,
                          &bits, &encoding, &little, &reverse, &need, &shuffle))
        return false;
    if (encoding < 0 || encoding > static_cast<int>(Encoding::binary)) {
        PyErr_SetString(PyExc_ValueError, "unknown encoding number");
        return false;
    }
    f.start = start;
    f.bits = bits;
    f.encoding = static_cast<Encoding>(encoding);
    f.little = little != 0;
    f.reverse = reverse != 0;
    f.shuffle = ByteShuffle{};
    if (shuffle != Py_None) {
        // The source byte of each value byte: every field byte once.
        char* s;
        Py_ssize_t n;
        if (PyBytes_AsStringAndSize(shuffle, &s, &n) < 0) return false;
        unsigned seen = 0;
        // The range of n is tested before its cast and before the loop, which keeps k inside the 8
        // shuffle entries.
        bool ok = n >= 2 && n <= 8 && bits == 8 * static_cast<unsigned>(n) && !f.little;
        for (Py_ssize_t k = 0; ok && k < n; ++k) {
            const auto byte = static_cast<unsigned char>(s[k]);
            // n distinct bytes, all below n, must be a permutation. For 24 bits, the bytes 2, 0, 1
            // take `seen` through 4, 5, 7; a second 2 would find its bit set and be refused.
            ok = byte < n && !(seen & (1u << byte));
            // The mask keeps the shift within 0 to 7 even when the line above has just refused a
            // larger byte.
            seen |= 1u << (byte & 7);
            f.shuffle.source[k] = byte;
        }
        if (!ok) {
            PyErr_SetString(PyExc_ValueError, "a shuffle names each byte of a big-endian field of 2 to 8 bytes once");
            return false;
        }
        // The count is set last, so a refused shuffle never leaves a count that covers unchecked
        // entries.
        f.shuffle.count = static_cast<std::uint8_t>(n);
    }
    // A field never reads past its `need` bytes, whatever the caller says.
    const u128 end = bits == 0 ? u128{start} / 8 : (u128{start} + bits + 7) / 8;
    // Start 12 with 10 bits ends in byte (12 + 10 + 7) / 8 = 3, so a `need` of 2 is raised to 3
    // and one of 5 stays. The sum is taken in 128 bits because a start near the 64-bit limit would
    // wrap, and the result is capped to fit.
    f.need = end > u128{need} ? static_cast<std::uint64_t>(end > UINT64_MAX ? UINT64_MAX : end) : need;
    return true;
}

bool parse_column(PyObject* field, int type, ColumnField& f, ColumnType& column_type) {
    if (!parse_field(field, f)) return false;
    // The range test comes first, so that only a known type number is cast and passed on.
    // `column_type` is written only on success.
    if (type < 0 || type > static_cast<int>(ColumnType::f64) ||
        !numeric_column_supported(f.encoding, f.bits, static_cast<ColumnType>(type))) {
        PyErr_SetString(PyExc_ValueError, "this column type cannot hold every value of this field");
        return false;
    }
    column_type = static_cast<ColumnType>(type);
    return true;
}

// Returns nullptr so that an entry point can return the call itself; parse_index ignores the
// result and returns false.
PyObject* outside_buffer() {
    PyErr_SetString(PyExc_ValueError, "a packet of the index lies outside the buffer");
    return nullptr;
}

bool parse_index(PyObject* offsets, PyObject* sizes, unsigned long long stride, Py_ssize_t count, ByteView data,
                 IndexArgs& out, bool later) {
    if (count < 0) {
        PyErr_SetString(PyExc_ValueError, "negative packet count");
        return false;
    }
    out.index.data = data;
    out.index.count = static_cast<std::size_t>(count);
    out.index.stride = stride;
    // One of the two being given is enough to take this path, and then both are read as buffers.
    if (offsets != Py_None || sizes != Py_None) {
        if (!out.offsets.get(offsets, false) || !out.sizes.get(sizes, false)) return false;
        // Compared by division: count * 8 may wrap.
        const std::size_t most = sizeof(std::int64_t);
        // A trailing partial element does not count: 23 bytes hold 2 offsets, too few for a count
        // of 3.
        if (out.offsets.size() / most < out.index.count || out.sizes.size() / most < out.index.count ||
            reinterpret_cast<std::uintptr_t>(out.offsets.data()) % alignof(std::int64_t) != 0 ||
            reinterpret_cast<std::uintptr_t>(out.sizes.data()) % alignof(std::int64_t) != 0) {
            PyErr_SetString(PyExc_ValueError, "offsets and sizes must be aligned int64 buffers of count elements");
            return false;
        }
        // These point into the buffers held by `out`, so a copy of the index is good only while
        // that IndexArgs lives.
        out.index.offsets = static_cast<const std::int64_t*>(out.offsets.data());
        out.index.sizes = static_cast<const std::int64_t*>(out.sizes.data());
    }
    // This accepts offsets and sizes nobody has looked at yet. A caller passing `later` must
    // report a bad packet after its loops, as decode does through its `outside` flag.
    if (later && out.index.offsets != nullptr) {
        out.index.checked = false;
        return true;
    }
    if (!out.index.valid()) {
        outside_buffer();
        return false;
    }
    return true;
}

namespace {

// A recipe's numeric columns read once (prepare): their fields and types,
// checked, and the groups that read them, for calls that then say only
// where each column lies. Never changed once made, so any number of calls
// in any threads may read it at once.
struct PreparedColumns {
    // Parallel to `types`: entry k of both describes column k.
    std::vector<ColumnField> fields;
    std::vector<ColumnType> types;
    std::unique_ptr<RowPlan> plan;  // for the lanes in use when it was made
};

// A capsule keeps this pointer without copying the text, so it needs static storage. The name is
// also the type check: PyCapsule_GetPointer refuses a capsule that bears another one.
constexpr const char* prepared_name = "bitframe_capture.columns";

void free_prepared(PyObject* capsule) {
    delete static_cast<PreparedColumns*>(PyCapsule_GetPointer(capsule, prepared_name));
}

}  // namespace

PyObject* prepare(PyObject*, PyObject* columns) {
    if (!PyList_Check(columns)) {
        PyErr_SetString(PyExc_TypeError, "prepare: a list of (field, type) is needed");
        return nullptr;
    }
    // Parsing an item can run Python code (an __index__ or __bool__) that changes the list. The
    // tuple fixes the length and keeps the items alive meanwhile.
    PyRef held = PyRef::steal(PySequence_Tuple(columns));
    if (!held) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(held.get());
    std::unique_ptr<PreparedColumns> prepared(new (std::nothrow) PreparedColumns);
    if (!prepared) return PyErr_NoMemory();
    try {
        prepared->fields.resize(static_cast<std::size_t>(n));
        prepared->types.resize(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        const auto at = static_cast<std::size_t>(k);
        PyObject* field;
        int type;
        // parse_column runs only once the tuple has parsed, since `field` and `type` are unset
        // before that. An early return frees `prepared` through its unique_ptr.
        if (!PyArg_ParseTuple(PyTuple_GET_ITEM(held.get(), k), "O!i;a prepared column is (field, type)", &PyTuple_Type,
                              &field, &type) ||
            !parse_column(field, type, prepared->fields[at], prepared->types[at]))
            return nullptr;
    }
    std::vector<ColumnJob> jobs;
    try {
        jobs.resize(prepared->fields.size());
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    // The outputs are null because a column's place is known only when parse_prepared gets its
    // offsets.
    for (std::size_t k = 0; k < jobs.size(); ++k) jobs[k] = {prepared->fields[k], prepared->types[k], nullptr};
    // Without memory for it, each call makes its own.
    prepared->plan.reset(new (std::nothrow) RowPlan(jobs.data(), jobs.size()));
    PyObject* capsule = PyCapsule_New(prepared.get(), prepared_name, free_prepared);
    // The capsule owns the columns from here on. Had it not been made, the unique_ptr would still
    // free them.
    if (capsule != nullptr) prepared.release();
    return capsule;
}


bool NumericColumns::parse(PyObject* columns, std::size_t count) {
    if (PyTuple_Check(columns)) return parse_prepared(columns, count);
    if (!PyList_Check(columns)) {
        PyErr_SetString(PyExc_TypeError, "columns: a list of (field, type, out), or (prepared, buffer, offsets)");
        return false;
    }
    // As in prepare, a tuple guards against the list changing during parsing; kept in `held`, it
    // also keeps the column tuples alive after this returns.
    held = PyRef::steal(PySequence_Tuple(columns));
    if (!held) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(held.get());
    jobs = std::vector<Job>(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        Job& job = jobs[static_cast<std::size_t>(k)];
        PyObject *field, *out;
        int type;
        if (!PyArg_ParseTuple(PyTuple_GET_ITEM(held.get(), k), "O!iO;a column is (field, type, out)",
                              &PyTuple_Type, &field, &type, &out))
            return false;
        if (!parse_column(field, type, job.field, job.type)) return false;
        if (!job.out.get(out, true)) return false;
        const std::size_t size = element_size(job.type);
        // Whole elements are counted, so no product can wrap: for 4-byte elements and a count of
        // 3, 12 bytes pass and 11 give 2, too few. Alignment is to the element's own size.
        if (job.out.size() / size < count || reinterpret_cast<std::uintptr_t>(job.out.data()) % size != 0) {
            PyErr_SetString(PyExc_ValueError, "an output buffer is too small or misaligned");
            return false;
        }
    }
    plain = std::vector<ColumnJob>(jobs.size());
    // The output pointers belong to the buffers in `jobs`, which must stay exported while `plain`
    // is in use.
    for (std::size_t k = 0; k < jobs.size(); ++k) plain[k] = {jobs[k].field, jobs[k].type, jobs[k].out.data()};
    return true;
}

bool NumericColumns::parse_prepared(PyObject* columns, std::size_t count) {
    // The tuple holds the capsule, the buffer and the offsets, none of
    // which can be swapped out of it.
    held = PyRef::borrow(columns);
    PyObject *capsule, *buffer, *offsets;
    if (!PyArg_ParseTuple(columns, "OOO!;prepared columns are (prepared, buffer, offsets)", &capsule, &buffer,
                          &PyTuple_Type, &offsets))
        return false;
    const auto* prepared = static_cast<const PreparedColumns*>(PyCapsule_GetPointer(capsule, prepared_name));
    // PyCapsule_GetPointer has already set the error, for an object that is no capsule as well as
    // for a wrong name.
    if (prepared == nullptr) return false;
    const std::size_t n = prepared->fields.size();
    if (static_cast<std::size_t>(PyTuple_GET_SIZE(offsets)) != n) {
        PyErr_SetString(PyExc_ValueError, "prepared columns: one offset a column is needed");
        return false;
    }
    // One export covers all the columns; each is then only an offset from `base`.
    if (!block.get(buffer, true)) return false;
    plain = std::vector<ColumnJob>(n);
    auto* base = static_cast<unsigned char*>(block.data());
    for (std::size_t k = 0; k < n; ++k) {
        const Py_ssize_t at = PyLong_AsSsize_t(PyTuple_GET_ITEM(offsets, static_cast<Py_ssize_t>(k)));
        // -1 is both the error mark and a possible value, so the error state decides. A real -1 is
        // refused by the range check below.
        if (at == -1 && PyErr_Occurred()) return false;
        // In a 64-byte buffer, 4 elements of 8 bytes fit from byte 32, as (64 - 32) / 8 = 4, but
        // from byte 40 only 3 do. Testing the offset against the size first keeps the subtraction
        // from wrapping.
        const std::size_t size = element_size(prepared->types[k]);
        // Every column inside the buffer, on its element size.
        if (at < 0 || static_cast<std::size_t>(at) > block.size() ||
            (block.size() - static_cast<std::size_t>(at)) / size < count ||
            reinterpret_cast<std::uintptr_t>(base + at) % size != 0) {
            PyErr_SetString(PyExc_ValueError, "an output buffer is too small or misaligned");
            return false;
        }
        plain[k] = {prepared->fields[k], prepared->types[k], base + at};
    }
    // The lanes can be switched between prepare and this call, so a plan made for others is left
    // unused and `plan` stays null. The pointer is borrowed from the capsule, which `held` keeps
    // alive.
    if (prepared->plan && prepared->plan->lanes() == row_lanes()) plan = prepared->plan.get();
    return true;
}

}  // namespace bitframe::capture
