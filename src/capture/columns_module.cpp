// bitframe_capture._columns: the native half of the capture package.
//
// The Python half (bitframe_capture/__init__.py) reads the recipe, picks each
// column's element type, allocates the numpy arrays and hands this module
// plain field descriptors and writable buffers; this module only runs the
// column loops of decoder/column_decoder.hpp over a buffer it holds for the
// whole call. Numeric columns arrive as writable buffers; text columns as
// numpy StringDType arrays, which only numpy's C interface can fill.
// What the entry points take (fields, indexes, numeric columns) is read by
// capture/column_arguments.hpp.
#include <Python.h>

// numpy's C interface, for the StringDType arrays of text columns; this
// translation unit is the only one that uses it.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/arrow_texts.hpp"
#include "capture/column_arguments.hpp"
#include "capture/definition_decoder.hpp"
#include "common/vocabulary.hpp"
#include "decoder/column_decoder.hpp"
#include "decoder/framing.hpp"
#include "decoder/key_groups.hpp"
#include "decoder/keyed_columns.hpp"
#include "encoder/column_encoder.hpp"
#include "decoder/packet_parser.hpp"
#include "decoder/row_columns.hpp"
#include "capture/layout_object.hpp"
#include "capture/string_columns.hpp"
#include "py/buffer.hpp"
#include "py/pyref.hpp"
#include "recipe/careful_reader.hpp"
#include "recipe/recipe.hpp"

namespace bitframe::capture {
namespace {

using py::Buffer;
using py::PyRef;

// A text column's output checked (a writable one-dimensional StringDType
// array of at least count elements, made by the caller and not yet shared,
// its elements the empty strings of np.empty)
// and its sink made ready, but for its allocator, which is acquired with the
// interpreter lock released.
bool text_output(PyObject* out_obj, Py_ssize_t count, StringsOut& sink, PyArray_Descr*& dtype) {
    if (!PyArray_Check(out_obj)) {
        PyErr_SetString(PyExc_TypeError, "a text column's out must be a numpy array");
        return false;
    }
    auto* out = reinterpret_cast<PyArrayObject*>(out_obj);
    PyArray_Descr* descr = PyArray_DESCR(out);
    if (descr->type_num != NPY_VSTRING || PyArray_NDIM(out) != 1 || PyArray_DIM(out, 0) < count ||
        !PyArray_ISWRITEABLE(out)) {
        PyErr_SetString(PyExc_ValueError, "out must be a writable StringDType array of count elements");
        return false;
    }
    dtype = descr;
    return strings_out(out_obj, sink);
}

bool text_field(PyObject* field_obj, ColumnField& f) {
    if (!parse_field(field_obj, f)) return false;
    if (!text_codec(f.encoding)) {
        PyErr_SetString(PyExc_ValueError, "not a text encoding");
        return false;
    }
    return true;
}

// Text columns read a block at a time, after the numeric columns of the
// block (decode_numeric_columns' after_block): numpy StringDType arrays,
// then Arrow's layout of texts.
struct TextColumns {
    PacketIndex index;
    std::vector<ColumnField> fields;
    std::vector<StringsOut> sinks;
    std::vector<ColumnField> arrow_fields;
    std::vector<ArrowTextsOut> arrow_sinks;
    bool no_memory = false;
};

// Text columns of packets [first, end) of `part`, whose first packet is
// element `base` of each column.
std::size_t text_part(TextColumns& texts, const PacketIndex& part, std::size_t base, std::size_t first,
                      std::size_t end) noexcept {
    const PacketIndex block = part.slice(first, end - first);
    for (std::size_t k = 0; k < texts.fields.size(); ++k) {
        StringsOut sink = texts.sinks[k];
        sink.elements += static_cast<npy_intp>(base + first) * sink.stride;
        const TextColumnEnd e = decode_text_column(block, texts.fields[k], pack_string, &sink, end - first, pack_run);
        // A refusal: the later columns need only be read up to it.
        end = first + e.packet;
        if (e.why == TextStop::sink_failed || e.why == TextStop::no_memory) {
            texts.no_memory = true;
            return end;
        }
    }
    for (std::size_t k = 0; k < texts.arrow_fields.size(); ++k) {
        ArrowTextsOut sink = texts.arrow_sinks[k];
        sink.first = base + first;
        const TextColumnEnd e =
            decode_text_column(block, texts.arrow_fields[k], pack_arrow_text, &sink, end - first, pack_arrow_run);
        end = first + e.packet;
        if (e.why == TextStop::sink_failed || e.why == TextStop::no_memory) {
            texts.no_memory = true;
            return end;
        }
    }
    return end;
}

std::size_t text_block(void* context, std::size_t first, std::size_t end) noexcept {
    auto* texts = static_cast<TextColumns*>(context);
    return text_part(*texts, texts->index, 0, first, end);
}

std::size_t text_framed_block(void* context, const PacketIndex& block, std::size_t base, std::size_t first,
                              std::size_t end) noexcept {
    return text_part(*static_cast<TextColumns*>(context), block, base, first, end);
}

// The text columns of a call, (field, out) each: out a StringDType array
// (text_output says what it must be), whose allocators are acquired while
// the loops run; or (offsets, data), two writable buffers that Arrow's
// layout of texts is written into (ArrowTextsOut): offsets of int64, one
// more than count, the first of them where the column's bytes start.
struct TextOutputs {
    TextColumns texts;
    PyRef held;
    std::vector<PyArray_Descr*> dtypes;
    std::vector<npy_string_allocator*> allocators;
    std::vector<Buffer> arrow_buffers;

    bool parse(PyObject* text_list, std::size_t count) {
        if (text_list == nullptr) return true;
        held = PyRef::steal(PySequence_Tuple(text_list));
        if (!held) return false;
        const Py_ssize_t m = PyTuple_GET_SIZE(held.get());
        arrow_buffers.reserve(2 * static_cast<std::size_t>(m));
        for (Py_ssize_t k = 0; k < m; ++k) {
            PyObject *field, *out;
            ColumnField f;
            if (!PyArg_ParseTuple(PyTuple_GET_ITEM(held.get(), k), "O!O;a text column is (field, out)", &PyTuple_Type,
                                  &field, &out) ||
                !text_field(field, f))
                return false;
            if (PyTuple_Check(out)) {
                if (!arrow_output(out, count)) return false;
                texts.arrow_fields.push_back(f);
                continue;
            }
            StringsOut sink;
            PyArray_Descr* dtype;
            if (!text_output(out, static_cast<Py_ssize_t>(count), sink, dtype)) return false;
            texts.fields.push_back(f);
            texts.sinks.push_back(sink);
            dtypes.push_back(dtype);
        }
        allocators.resize(dtypes.size());
        return true;
    }
    bool any() const noexcept { return !dtypes.empty() || !texts.arrow_fields.empty(); }
    std::size_t columns() const noexcept { return dtypes.size() + texts.arrow_fields.size(); }
    // Without the interpreter lock. Columns of one dtype share its
    // allocator, acquired once. At most `count` packets of `data_bytes` are
    // read: each arena is grown once for the texts they can hold.
    void acquire(std::size_t count, std::size_t data_bytes) noexcept {
        if (dtypes.empty()) return;
        NpyString_acquire_allocators(dtypes.size(), dtypes.data(), allocators.data());
        for (std::size_t k = 0; k < dtypes.size(); ++k) texts.sinks[k].allocator = allocators[k];
        for (std::size_t k = 0; k < dtypes.size(); ++k) {
            // Each allocator once, at the first of its columns.
            const auto first = allocators.begin() + static_cast<std::ptrdiff_t>(k);
            if (std::find(allocators.begin(), first, allocators[k]) != first) continue;
            std::size_t bytes = 0;
            for (std::size_t j = k; j < dtypes.size(); ++j) {
                if (allocators[j] != allocators[k]) continue;
                const ColumnField& f = texts.fields[j];
                const std::uint64_t fit = f.need == 0 ? count : std::min<std::uint64_t>(count, data_bytes / f.need);
                const std::size_t more =
                    arena_bytes(static_cast<std::size_t>(fit), static_cast<std::size_t>((std::uint64_t{f.bits} + 7) / 8));
                bytes = more > SIZE_MAX - bytes ? SIZE_MAX : bytes + more;
            }
            reserve_texts(allocators[k], bytes);
        }
    }
    void release() noexcept {
        if (!dtypes.empty()) NpyString_release_allocators(allocators.size(), allocators.data());
    }

private:
    bool arrow_output(PyObject* out, std::size_t count) {
        PyObject *offsets_obj, *data_obj;
        if (!PyArg_ParseTuple(out, "OO;an Arrow text column is (offsets, data)", &offsets_obj, &data_obj))
            return false;
        Buffer& offsets = arrow_buffers.emplace_back();
        if (!offsets.get(offsets_obj, true)) return false;
        Buffer& data = arrow_buffers.emplace_back();
        if (!data.get(data_obj, true)) return false;
        if (offsets.size() / sizeof(std::int64_t) <= count ||
            reinterpret_cast<std::uintptr_t>(offsets.data()) % alignof(std::int64_t) != 0) {
            PyErr_SetString(PyExc_ValueError, "an Arrow text column's offsets must be aligned int64, count + 1 of them");
            return false;
        }
        texts.arrow_sinks.push_back(
            {static_cast<std::int64_t*>(offsets.data()), static_cast<unsigned char*>(data.data()), data.size(), 0});
        return true;
    }
};

// decode(data, offsets, sizes, stride, count, columns, limit[, texts]) -> first failing packet
// columns: as NumericColumns takes them; texts: a
// list of (field, out) text columns (out: a fresh StringDType array, as
// text_output says), read a block of packets at a time after the numeric
// columns, while the block is in cache. The interpreter lock is
// released while the loops run; all buffers stay exported and every array is
// held.
PyObject* decode(PyObject*, PyObject* args) {
    PyObject *data_obj, *offsets, *sizes, *columns, *text_list = nullptr;
    unsigned long long stride;
    Py_ssize_t count, limit;
    if (!PyArg_ParseTuple(args, "OOOKnOn|O!", &data_obj, &offsets, &sizes, &stride, &count, &columns, &limit,
                          &PyList_Type, &text_list))
        return nullptr;
    Buffer data;
    if (!data.get(data_obj, false)) return nullptr;
    IndexArgs ix;
    if (!parse_index(offsets, sizes, stride, count, data.bytes(), ix, true)) return nullptr;
    if (limit < 0 || limit > count) limit = count;
    NumericColumns numeric;
    TextOutputs text;
    if (!numeric.parse(columns, static_cast<std::size_t>(count)) ||
        !text.parse(text_list, static_cast<std::size_t>(count)))
        return nullptr;
    text.texts.index = ix.index;
    std::size_t first_failure;
    bool outside = false;
    Py_BEGIN_ALLOW_THREADS
    text.acquire(static_cast<std::size_t>(limit), data.bytes().size());
    const BlockHook hook = text.any() ? BlockHook{text_block, &text.texts} : BlockHook{};
    first_failure = decode_numeric_columns(ix.index, numeric.plain.data(), numeric.plain.size(),
                                           static_cast<std::size_t>(limit), ColumnStores::automatic, hook, &outside,
                                           numeric.plan);
    text.release();
    Py_END_ALLOW_THREADS
    if (outside) return outside_buffer();
    if (text.texts.no_memory) return PyErr_NoMemory();
    return PyLong_FromSize_t(first_failure);
}

// text_buffers(column) -> (offsets, data) | None
// A one-dimensional StringDType column's texts as an Arrow large string array
// lays them out: int64 offsets (one more than the texts) into their UTF-8
// bytes, one after another. None when an element is missing (NA), which
// that layout would need a validity bitmap for. The allocator is held for
// one walk over the elements, and no Python code runs while it is.
PyObject* text_buffers(PyObject*, PyObject* column_obj) {
    if (!PyArray_Check(column_obj) || PyArray_DESCR(reinterpret_cast<PyArrayObject*>(column_obj))->type_num != NPY_VSTRING ||
        PyArray_NDIM(reinterpret_cast<PyArrayObject*>(column_obj)) != 1) {
        PyErr_SetString(PyExc_TypeError, "a one-dimensional StringDType array is needed");
        return nullptr;
    }
    auto* column = reinterpret_cast<PyArrayObject*>(column_obj);
    const npy_intp n = PyArray_DIM(column, 0);
    npy_intp n1 = n + 1;
    PyRef offsets = PyRef::steal(PyArray_SimpleNew(1, &n1, NPY_INT64));
    if (!offsets) return nullptr;
    auto* at = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(offsets.get())));
    std::string bytes;
    bool complete = true;
    {
        const char* element = PyArray_BYTES(column);
        const npy_intp stride = PyArray_STRIDE(column, 0);
        npy_string_allocator* allocator =
            NpyString_acquire_allocator(reinterpret_cast<PyArray_StringDTypeObject*>(PyArray_DESCR(column)));
        try {
            at[0] = 0;
            for (npy_intp i = 0; i < n && complete; ++i, element += stride) {
                npy_static_string text{0, nullptr};
                complete = NpyString_load(allocator, reinterpret_cast<const npy_packed_static_string*>(element), &text) == 0;
                if (complete) bytes.append(text.buf, text.size);
                at[i + 1] = static_cast<std::int64_t>(bytes.size());
            }
        } catch (const std::bad_alloc&) {
            NpyString_release_allocator(allocator);
            return PyErr_NoMemory();
        } catch (const std::length_error&) {
            NpyString_release_allocator(allocator);
            return PyErr_NoMemory();
        }
        NpyString_release_allocator(allocator);
    }
    if (!complete) Py_RETURN_NONE;
    npy_intp size = static_cast<npy_intp>(bytes.size());
    PyRef data = PyRef::steal(PyArray_SimpleNew(1, &size, NPY_UINT8));
    if (!data) return nullptr;
    if (size != 0) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(data.get())), bytes.data(), bytes.size());
    return PyTuple_Pack(2, offsets.get(), data.get());
}

// group(data, offsets, sizes, stride, count, keys) -> (values, starts, order, offsets, sizes)
// The packets grouped by their keys (one uint64 a packet): the distinct keys
// ascending (uint64), where each group starts in the others (int64, one more
// than the groups), and the packet numbers, offsets and sizes of each group
// in turn (int64, count of each).
PyObject* group(PyObject*, PyObject* args) {
    PyObject *data_obj, *offsets, *sizes, *keys_obj;
    unsigned long long stride;
    Py_ssize_t count;
    if (!PyArg_ParseTuple(args, "OOOKnO", &data_obj, &offsets, &sizes, &stride, &count, &keys_obj)) return nullptr;
    Buffer data, keys;
    if (!data.get(data_obj, false) || !keys.get(keys_obj, false)) return nullptr;
    IndexArgs ix;
    if (!parse_index(offsets, sizes, stride, count, data.bytes(), ix)) return nullptr;
    if (keys.size() / sizeof(std::uint64_t) < ix.index.count ||
        reinterpret_cast<std::uintptr_t>(keys.data()) % alignof(std::uint64_t) != 0) {
        PyErr_SetString(PyExc_ValueError, "keys must be an aligned uint64 buffer of count elements");
        return nullptr;
    }
    npy_intp n = count;
    PyRef order = PyRef::steal(PyArray_SimpleNew(1, &n, NPY_INT64));
    PyRef grouped_offsets = PyRef::steal(PyArray_SimpleNew(1, &n, NPY_INT64));
    PyRef grouped_sizes = PyRef::steal(PyArray_SimpleNew(1, &n, NPY_INT64));
    if (!order || !grouped_offsets || !grouped_sizes) return nullptr;
    const auto at = [](const PyRef& a) { return static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get()))); };
    KeyGroups groups;
    bool ok;
    Py_BEGIN_ALLOW_THREADS
    ok = group_by_key(ix.index, static_cast<const std::uint64_t*>(keys.data()), groups, at(order), at(grouped_offsets),
                      at(grouped_sizes));
    Py_END_ALLOW_THREADS
    if (!ok) return PyErr_NoMemory();
    npy_intp g = static_cast<npy_intp>(groups.values.size()), g1 = g + 1;
    PyRef values = PyRef::steal(PyArray_SimpleNew(1, &g, NPY_UINT64));
    PyRef starts = PyRef::steal(PyArray_SimpleNew(1, &g1, NPY_INT64));
    if (!values || !starts) return nullptr;
    std::copy(groups.values.begin(), groups.values.end(),
              static_cast<std::uint64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.get()))));
    std::copy(groups.starts.begin(), groups.starts.end(), at(starts));
    return PyTuple_Pack(5, values.get(), starts.get(), order.get(), grouped_offsets.get(), grouped_sizes.get());
}

// A size the walk stopped at, as a Python int: it may lie outside int64 either way.
PyObject* wide_int(__int128 value) { return PyLong_FromNativeBytes(&value, sizeof value, -1); }

// decode_framed(data, field, adjust, columns, capacity[, texts])
//     -> (status, count, failed, offset, size, (failed_offset, failed_size), last)
// Frames `data` by a length field and reads the columns of each block of
// packets as it is framed (decode_framed_columns): the columns, as decode
// takes them, have room for `capacity` packets. `last` holds the last
// packets framed, (offset, size) each, oldest first.
PyObject* decode_framed(PyObject*, PyObject* args) {
    PyObject *data_obj, *field_obj, *columns, *text_list = nullptr;
    long long adjust;
    Py_ssize_t capacity;
    if (!PyArg_ParseTuple(args, "OO!LOn|O!", &data_obj, &PyTuple_Type, &field_obj, &adjust, &columns, &capacity,
                          &PyList_Type, &text_list))
        return nullptr;
    Buffer data;
    if (!data.get(data_obj, false)) return nullptr;
    ColumnField length;
    if (!parse_field(field_obj, length)) return nullptr;
    if (length.bits == 0 || length.bits > 64) {
        PyErr_SetString(PyExc_ValueError, "a length field has 1 to 64 bits");
        return nullptr;
    }
    if (capacity < 0) {
        PyErr_SetString(PyExc_ValueError, "negative capacity");
        return nullptr;
    }
    NumericColumns numeric;
    TextOutputs text;
    if (!numeric.parse(columns, static_cast<std::size_t>(capacity)) ||
        !text.parse(text_list, static_cast<std::size_t>(capacity)))
        return nullptr;
    FramedColumnsEnd end;
    Py_BEGIN_ALLOW_THREADS
    text.acquire(static_cast<std::size_t>(capacity), data.bytes().size());
    const FramedBlockHook hook = text.any() ? FramedBlockHook{text_framed_block, &text.texts} : FramedBlockHook{};
    end = decode_framed_columns(data.bytes(), length, adjust, numeric.plain.data(), numeric.plain.size(),
                                static_cast<std::size_t>(capacity), hook, numeric.plan);
    text.release();
    Py_END_ALLOW_THREADS
    if (text.texts.no_memory || end.status == FrameStatus::no_memory) return PyErr_NoMemory();
    PyRef size = PyRef::steal(wide_int(end.size));
    if (!size) return nullptr;
    PyRef last = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(end.recent)));
    if (!last) return nullptr;
    for (std::size_t j = 0; j < end.recent; ++j) {
        PyObject* packet = Py_BuildValue("(LL)", static_cast<long long>(end.last_offsets[j]),
                                         static_cast<long long>(end.last_sizes[j]));
        if (packet == nullptr) return nullptr;
        PyTuple_SET_ITEM(last.get(), static_cast<Py_ssize_t>(j), packet);
    }
    return Py_BuildValue("(innKO(LL)O)", static_cast<int>(end.status), static_cast<Py_ssize_t>(end.count),
                         static_cast<Py_ssize_t>(end.failed), static_cast<unsigned long long>(end.offset), size.get(),
                         static_cast<long long>(end.failed_offset), static_cast<long long>(end.failed_size),
                         last.get());
}

// views(buffer, count, places) -> [array]: for each (offset, type) of
// `places`, the `count` elements of that column type from byte `offset` of
// `buffer` (a writable, contiguous uint8 array), as a view of it. A call's
// numeric columns are views of one allocation; made here, a recipe of
// hundreds of fields does not pay for two numpy calls a column.
constexpr int numpy_types[] = {NPY_INT8, NPY_INT16, NPY_INT32, NPY_INT64, NPY_UINT8, NPY_UINT16,
                               NPY_UINT32, NPY_UINT64, NPY_HALF, NPY_FLOAT, NPY_DOUBLE};
static_assert(std::size(numpy_types) == static_cast<std::size_t>(ColumnType::f64) + 1);

PyObject* views(PyObject*, PyObject* args) {
    PyObject *buffer_obj, *places_obj;
    Py_ssize_t count;
    if (!PyArg_ParseTuple(args, "OnO!", &buffer_obj, &count, &PyList_Type, &places_obj)) return nullptr;
    if (!PyArray_Check(buffer_obj)) {
        PyErr_SetString(PyExc_TypeError, "views: buffer must be a numpy array");
        return nullptr;
    }
    auto* buffer = reinterpret_cast<PyArrayObject*>(buffer_obj);
    if (PyArray_TYPE(buffer) != NPY_UINT8 || PyArray_NDIM(buffer) != 1 || !PyArray_IS_C_CONTIGUOUS(buffer) ||
        !PyArray_ISWRITEABLE(buffer) || count < 0) {
        PyErr_SetString(PyExc_ValueError, "views: buffer must be a writable, contiguous uint8 array");
        return nullptr;
    }
    // Reading a place's numbers may run Python code (an __index__), which
    // may change the list: each place is held while it is read, and the
    // list's length and the buffer's size are read afresh at every step.
    const PyRef places = PyRef::borrow(places_obj);
    const PyRef keep = PyRef::borrow(buffer_obj);
    PyRef out = PyRef::steal(PyList_New(0));
    if (!out) return nullptr;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(places.get()); ++k) {
        const PyRef place = PyRef::borrow(PyList_GET_ITEM(places.get(), k));
        Py_ssize_t offset;
        int type;
        if (!PyArg_ParseTuple(place.get(), "ni", &offset, &type)) return nullptr;
        if (type < 0 || type > static_cast<int>(ColumnType::f64)) {
            PyErr_SetString(PyExc_ValueError, "views: unknown column type");
            return nullptr;
        }
        const std::uint64_t size = element_size(static_cast<ColumnType>(type));
        const auto bytes = static_cast<std::uint64_t>(PyArray_DIM(buffer, 0));
        if (offset < 0 || static_cast<std::uint64_t>(offset) > bytes ||
            static_cast<std::uint64_t>(count) > (bytes - static_cast<std::uint64_t>(offset)) / size) {
            PyErr_SetString(PyExc_ValueError, "views: a column past the end of the buffer");
            return nullptr;
        }
        npy_intp dims[1] = {count};
        PyRef view = PyRef::steal(PyArray_NewFromDescr(
            &PyArray_Type, PyArray_DescrFromType(numpy_types[type]), 1, dims, nullptr,
            PyArray_BYTES(buffer) + offset, NPY_ARRAY_CARRAY, nullptr));
        if (!view) return nullptr;
        if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view.get()), Py_NewRef(buffer_obj)) < 0)
            return nullptr;
        if (PyList_Append(out.get(), view.get()) < 0) return nullptr;
    }
    return out.release();
}

// frame(data, field, adjust) -> (status, offsets, sizes, offset, size)
// The packets framed by a length field (decoder/framing.hpp), in one walk
// with the interpreter lock released: offsets and sizes are int64 numpy
// arrays over the walk's own index (kept alive by a capsule), holding every
// packet framed before the walk stopped; status is FrameStatus's number.
void free_index(PyObject* capsule) {
    delete static_cast<FramedIndex*>(PyCapsule_GetPointer(capsule, "bitframe_capture.index"));
}

PyObject* index_array(IndexColumn& values, PyObject* owner) {
    npy_intp n = static_cast<npy_intp>(values.size());
    if (n == 0) return PyArray_ZEROS(1, &n, NPY_INT64, 0);
    PyRef array = PyRef::steal(PyArray_SimpleNewFromData(1, &n, NPY_INT64, values.data()));
    if (!array) return nullptr;
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), Py_NewRef(owner)) < 0) return nullptr;
    return array.release();
}

PyObject* frame(PyObject*, PyObject* args) {
    PyObject *data_obj, *field_obj;
    long long adjust;
    if (!PyArg_ParseTuple(args, "OO!L", &data_obj, &PyTuple_Type, &field_obj, &adjust)) return nullptr;
    Buffer data;
    if (!data.get(data_obj, false)) return nullptr;
    ColumnField f;
    if (!parse_field(field_obj, f)) return nullptr;
    if (f.bits == 0 || f.bits > 64) {
        PyErr_SetString(PyExc_ValueError, "a length field has 1 to 64 bits");
        return nullptr;
    }
    auto* index = new (std::nothrow) FramedIndex;
    if (index == nullptr) return PyErr_NoMemory();
    PyRef owner = PyRef::steal(PyCapsule_New(index, "bitframe_capture.index", free_index));
    if (!owner) {
        delete index;
        return nullptr;
    }
    Py_BEGIN_ALLOW_THREADS
    *index = frame_by_length(data.bytes(), f, adjust);
    Py_END_ALLOW_THREADS
    if (index->status == FrameStatus::no_memory) return PyErr_NoMemory();
    PyRef offsets = PyRef::steal(index_array(index->offsets, owner.get()));
    if (!offsets) return nullptr;
    PyRef sizes = PyRef::steal(index_array(index->sizes, owner.get()));
    if (!sizes) return nullptr;
    PyRef size_obj = PyRef::steal(wide_int(index->size));
    if (!size_obj) return nullptr;
    return Py_BuildValue("(iOOKO)", static_cast<int>(index->status), offsets.get(), sizes.get(),
                         static_cast<unsigned long long>(index->offset), size_obj.get());
}

// A walk that frames, keys and decodes (decoder/keyed_columns.hpp), kept
// between the calls that run it and the calls that give each key met its
// columns. It holds the capture's buffer and every key's outputs, exported,
// for as long as it lives; a call that runs it while another does is refused.
struct KeyedState {
    struct Outputs {
        NumericColumns numeric;
        TextOutputs text;
        Buffer offsets;
    };
    Buffer data;
    std::unique_ptr<KeyedColumnsWalk> walk;
    std::vector<std::unique_ptr<Outputs>> outputs;  // by group; null for a key passed over
    std::vector<PyArray_Descr*> dtypes;             // every group's text columns, in turn
    std::vector<npy_string_allocator*> allocators;
    bool running = false;
};

void free_keyed_state(PyObject* capsule) {
    delete static_cast<KeyedState*>(PyCapsule_GetPointer(capsule, "bitframe_capture.keyed_walk"));
}

KeyedState* keyed_state(PyObject* capsule) {
    auto* state = static_cast<KeyedState*>(PyCapsule_GetPointer(capsule, "bitframe_capture.keyed_walk"));
    if (state != nullptr && state->running) {
        PyErr_SetString(PyExc_RuntimeError, "this keyed walk is running in another thread");
        return nullptr;
    }
    if (state != nullptr && !state->walk) {
        PyErr_SetString(PyExc_ValueError, "this keyed walk is closed");
        return nullptr;
    }
    return state;
}

// keyed_close(walk): the capture's buffer and every key's outputs released
// now, not when the walk is dropped (a profiler or a traceback may keep the
// caller's frame, and with it the walk, alive after the call).
PyObject* keyed_close(PyObject*, PyObject* capsule) {
    auto* state = static_cast<KeyedState*>(PyCapsule_GetPointer(capsule, "bitframe_capture.keyed_walk"));
    if (state == nullptr) return nullptr;
    if (state->running) {
        PyErr_SetString(PyExc_RuntimeError, "this keyed walk is running in another thread");
        return nullptr;
    }
    state->walk.reset();
    state->outputs.clear();
    state->dtypes.clear();
    state->allocators.clear();
    state->data.release();
    Py_RETURN_NONE;
}

// keyed_walk(data, length_field | None, adjust, key_field) -> walk
// Without a length field, every packet is `adjust` bytes (at least 1).
PyObject* keyed_walk(PyObject*, PyObject* args) {
    PyObject *data_obj, *length_obj, *key_obj;
    long long adjust;
    if (!PyArg_ParseTuple(args, "OOLO!", &data_obj, &length_obj, &adjust, &PyTuple_Type, &key_obj)) return nullptr;
    ColumnField length, key;
    const bool fixed = length_obj == Py_None;
    if (!fixed && !PyTuple_Check(length_obj)) {
        PyErr_SetString(PyExc_TypeError, "a length field is a tuple, or None for packets of one size");
        return nullptr;
    }
    if ((!fixed && !parse_field(length_obj, length)) || !parse_field(key_obj, key)) return nullptr;
    if ((!fixed && (length.bits == 0 || length.bits > 64)) || key.bits == 0 || key.bits > 64) {
        PyErr_SetString(PyExc_ValueError, "a length or key field has 1 to 64 bits");
        return nullptr;
    }
    if (fixed && adjust <= 0) {
        PyErr_SetString(PyExc_ValueError, "packets of one size have at least 1 byte");
        return nullptr;
    }
    std::unique_ptr<KeyedState> state(new (std::nothrow) KeyedState);
    if (!state) return PyErr_NoMemory();
    if (!state->data.get(data_obj, false)) return nullptr;
    state->walk.reset(fixed ? new (std::nothrow) KeyedColumnsWalk(state->data.bytes(), static_cast<std::uint64_t>(adjust), key)
                            : new (std::nothrow) KeyedColumnsWalk(state->data.bytes(), length, adjust, key));
    if (!state->walk) return PyErr_NoMemory();
    PyObject* capsule = PyCapsule_New(state.get(), "bitframe_capture.keyed_walk", free_keyed_state);
    if (capsule != nullptr) state.release();
    return capsule;
}

// Every group's text columns' dtypes, in turn, for the runs to acquire.
bool gather_dtypes(KeyedState& state) {
    try {
        state.dtypes.clear();
        for (const auto& outputs : state.outputs)
            if (outputs) state.dtypes.insert(state.dtypes.end(), outputs->text.dtypes.begin(), outputs->text.dtypes.end());
        state.allocators.resize(state.dtypes.size());
    } catch (const std::bad_alloc&) {
        state.dtypes.clear();
        state.allocators.clear();
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// A key's outputs read from (columns, texts, capacity, offsets) arguments,
// its text columns' arenas grown for them.
std::unique_ptr<KeyedState::Outputs> keyed_outputs(KeyedState& state, PyObject* columns, PyObject* text_list,
                                                   Py_ssize_t capacity, PyObject* offsets_obj, KeyedColumns& plain) {
    if (capacity < 0) {
        PyErr_SetString(PyExc_ValueError, "negative capacity");
        return nullptr;
    }
    const auto room = static_cast<std::size_t>(capacity);
    std::unique_ptr<KeyedState::Outputs> outputs(new (std::nothrow) KeyedState::Outputs);
    if (!outputs) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (!outputs->numeric.parse(columns, room) || !outputs->text.parse(text_list, room)) return nullptr;
    plain = KeyedColumns{outputs->numeric.plain.data(), outputs->numeric.plain.size(), room, nullptr, {}};
    if (offsets_obj != Py_None) {
        if (!outputs->offsets.get(offsets_obj, true)) return nullptr;
        if (outputs->offsets.size() / sizeof(std::int64_t) < room ||
            reinterpret_cast<std::uintptr_t>(outputs->offsets.data()) % alignof(std::int64_t) != 0) {
            PyErr_SetString(PyExc_ValueError, "offsets must be an aligned int64 buffer of capacity elements");
            return nullptr;
        }
        plain.offsets = static_cast<std::int64_t*>(outputs->offsets.data());
    }
    TextOutputs& text = outputs->text;
    if (text.any()) {
        // Each arena grown once, for the texts the columns can hold.
        text.acquire(room, state.data.size());
        text.release();
        plain.after_block = FramedBlockHook{text_framed_block, &text.texts};
    }
    return outputs;
}

// keyed_add(walk, columns, texts, capacity, offsets | None)
// The key the walk stopped at gets these columns (as decode_framed takes
// them, with room for `capacity` packets) and, when given, a writable int64
// buffer of `capacity` elements for its packets' offsets.
PyObject* keyed_add(PyObject*, PyObject* args) {
    PyObject *capsule, *columns, *text_list, *offsets_obj;
    Py_ssize_t capacity;
    if (!PyArg_ParseTuple(args, "OOO!nO", &capsule, &columns, &PyList_Type, &text_list, &capacity, &offsets_obj))
        return nullptr;
    KeyedState* state = keyed_state(capsule);
    if (state == nullptr) return nullptr;
    KeyedColumns plain;
    std::unique_ptr<KeyedState::Outputs> outputs = keyed_outputs(*state, columns, text_list, capacity, offsets_obj, plain);
    if (!outputs) return nullptr;
    try {
        state->outputs.reserve(state->outputs.size() + 1);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (!state->walk->add(plain)) {
        PyErr_SetString(PyExc_ValueError, "the walk has no key waiting for its columns, or no memory for them");
        return nullptr;
    }
    state->outputs.push_back(std::move(outputs));
    if (!gather_dtypes(*state)) return nullptr;
    Py_RETURN_NONE;
}

// keyed_grow(walk, key, columns, texts, capacity, offsets | None)
// The key's columns replaced by larger ones, as keyed_add takes them, that
// hold its values so far (after the walk stopped at a block they had no
// room for).
PyObject* keyed_grow(PyObject*, PyObject* args) {
    PyObject *capsule, *columns, *text_list, *offsets_obj;
    unsigned long long key;
    Py_ssize_t capacity;
    if (!PyArg_ParseTuple(args, "OKOO!nO", &capsule, &key, &columns, &PyList_Type, &text_list, &capacity,
                          &offsets_obj))
        return nullptr;
    KeyedState* state = keyed_state(capsule);
    if (state == nullptr) return nullptr;
    KeyedColumns plain;
    std::unique_ptr<KeyedState::Outputs> outputs = keyed_outputs(*state, columns, text_list, capacity, offsets_obj, plain);
    if (!outputs) return nullptr;
    const KeyedColumnsWalk& walk = *state->walk;
    std::size_t g = 0;
    while (g < walk.groups() && !(walk.key(g) == key && !walk.skipped(g))) ++g;
    if (g == walk.groups() || state->outputs[g]->text.dtypes.size() != outputs->text.dtypes.size() ||
        state->outputs[g]->text.texts.arrow_fields.size() != outputs->text.texts.arrow_fields.size() ||
        !state->walk->grow(key, plain)) {
        PyErr_SetString(PyExc_ValueError, "no such key's columns, or columns that are not theirs");
        return nullptr;
    }
    state->outputs[g] = std::move(outputs);
    if (!gather_dtypes(*state)) return nullptr;
    Py_RETURN_NONE;
}

// keyed_skip(walk): the packets of the key the walk stopped at are passed over.
PyObject* keyed_skip(PyObject*, PyObject* capsule) {
    KeyedState* state = keyed_state(capsule);
    if (state == nullptr) return nullptr;
    try {
        state->outputs.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (!state->walk->skip()) {
        state->outputs.pop_back();
        PyErr_SetString(PyExc_ValueError, "the walk has no key waiting for its columns, or no memory for them");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// keyed_run(walk) -> (stop, status, offset, size, key)
// Walks on, without the interpreter lock, to the next key without columns
// (stop 1), the end (0: `status` says how the framing ended), a packet too
// short for its key (2), a packet a column refuses (3), or a block with more
// of a key's packets than its columns have room for (4).
PyObject* keyed_run(PyObject*, PyObject* capsule) {
    KeyedState* state = keyed_state(capsule);
    if (state == nullptr) return nullptr;
    KeyedWalkEnd end;
    state->running = true;
    Py_BEGIN_ALLOW_THREADS
    const bool texts = !state->dtypes.empty();
    if (texts) {
        NpyString_acquire_allocators(state->dtypes.size(), state->dtypes.data(), state->allocators.data());
        std::size_t at = 0;
        for (const auto& outputs : state->outputs) {
            if (!outputs) continue;
            for (StringsOut& sink : outputs->text.texts.sinks) sink.allocator = state->allocators[at++];
        }
    }
    end = state->walk->run();
    if (texts) NpyString_release_allocators(state->allocators.size(), state->allocators.data());
    Py_END_ALLOW_THREADS
    state->running = false;
    if (end.why == KeyedStop::no_memory) return PyErr_NoMemory();
    for (const auto& outputs : state->outputs)
        if (outputs && outputs->text.texts.no_memory) return PyErr_NoMemory();
    PyRef size = PyRef::steal(wide_int(end.size));
    if (!size) return nullptr;
    return Py_BuildValue("(iiKOK)", static_cast<int>(end.why), static_cast<int>(end.status),
                         static_cast<unsigned long long>(end.offset), size.get(),
                         static_cast<unsigned long long>(end.key));
}

// keyed_filled(walk) -> [(key, packets), ...]: each key given columns, in
// the order met, and how many of its packets they hold.
PyObject* keyed_filled(PyObject*, PyObject* capsule) {
    KeyedState* state = keyed_state(capsule);
    if (state == nullptr) return nullptr;
    const KeyedColumnsWalk& walk = *state->walk;
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (std::size_t g = 0; g < walk.groups(); ++g) {
        if (walk.skipped(g)) continue;
        PyRef entry = PyRef::steal(Py_BuildValue("(Kn)", static_cast<unsigned long long>(walk.key(g)),
                                                 static_cast<Py_ssize_t>(walk.filled(g))));
        if (!entry || PyList_Append(list.get(), entry.get()) < 0) return nullptr;
    }
    return list.release();
}

// pack(template, count, columns) -> (bytes, first refused row) | None
// Repeats the template packet `count` times, then each column, a tuple
// (start, bits, encoding, little, reverse, type, values), writes its field
// into every packet from its values buffer. The interpreter lock is released
// while the columns are written. None when a column is not one this loop
// fills (an encoding, width or element type it does not take, a field
// outside the packet).
PyObject* pack(PyObject*, PyObject* args) {
    PyObject *template_obj, *columns;
    Py_ssize_t count;
    if (!PyArg_ParseTuple(args, "OnO!", &template_obj, &count, &PyList_Type, &columns)) return nullptr;
    Buffer packet;
    if (!packet.get(template_obj, false)) return nullptr;
    const std::size_t stride = packet.size();
    if (stride == 0) Py_RETURN_NONE;  // empty packets: nothing to write
    if (count < 0 || static_cast<std::size_t>(count) > static_cast<std::size_t>(PY_SSIZE_T_MAX) / stride) {
        PyErr_SetString(PyExc_ValueError, "bad packet count or template");
        return nullptr;
    }
    PyRef held = PyRef::steal(PySequence_Tuple(columns));
    if (!held) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(held.get());
    std::vector<Buffer> buffers(static_cast<std::size_t>(n));
    std::vector<PackColumn> plain(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PackColumn& c = plain[static_cast<std::size_t>(k)];
        unsigned long long start;
        unsigned int bits;
        int encoding, little, reverse, type;
        PyObject* values;
        if (!PyArg_ParseTuple(PyTuple_GET_ITEM(held.get(), k),
                              "KIippiO;a column is (start, bits, encoding, little, reverse, type, values)", &start,
                              &bits, &encoding, &little, &reverse, &type, &values))
            return nullptr;
        if (encoding < 0 || encoding > static_cast<int>(Encoding::binary) || type < 0 ||
            type > static_cast<int>(ColumnType::f64) ||
            !pack_column_supported(static_cast<Encoding>(encoding), bits, static_cast<ColumnType>(type)) ||
            start + bits < start || (start + bits + 7) / 8 > stride) {
            Py_RETURN_NONE;  // not for this loop: the caller packs every row itself
        }
        Buffer& buffer = buffers[static_cast<std::size_t>(k)];
        if (!buffer.get(values, false)) return nullptr;
        const std::size_t size = element_size(static_cast<ColumnType>(type));
        if (buffer.size() / size < static_cast<std::size_t>(count) ||
            reinterpret_cast<std::uintptr_t>(buffer.data()) % size != 0) {
            PyErr_SetString(PyExc_ValueError, "a values buffer is too small or misaligned");
            return nullptr;
        }
        c = {start, bits, static_cast<Encoding>(encoding), little != 0, reverse != 0, static_cast<ColumnType>(type),
             buffer.data()};
    }
    const std::size_t total = static_cast<std::size_t>(count) * stride;
    PyRef out = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    if (!out) return nullptr;
    auto* bytes = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.get()));
    const auto* first = static_cast<const unsigned char*>(packet.data());
    std::size_t refused;
    Py_BEGIN_ALLOW_THREADS
    // The template, then ever longer copies of what is already there.
    if (total > 0) std::memcpy(bytes, first, stride);
    for (std::size_t done = stride; done < total;) {
        const std::size_t step = std::min(done, total - done);
        std::memcpy(bytes + done, bytes, step);
        done += step;
    }
    refused = encode_columns(MutableBytes(bytes, total), stride, plain.data(), plain.size(),
                             static_cast<std::size_t>(count));
    Py_END_ALLOW_THREADS
    PyRef refused_obj = PyRef::steal(PyLong_FromSize_t(refused));
    if (!refused_obj) return nullptr;
    return PyTuple_Pack(2, out.get(), refused_obj.get());
}

// The parser's vocabulary and the byte orders, on names the caller has
// already lower-cased (str.lower: the full Unicode mapping, as the engines use).
PyObject* lookup(std::optional<Encoding> e) {
    if (!e) Py_RETURN_NONE;
    return PyLong_FromLong(static_cast<long>(*e));
}

bool text_arg(PyObject* args, std::string_view& out) {
    const char* s;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "s#", &s, &n)) return false;
    out = std::string_view(s, static_cast<std::size_t>(n));
    return true;
}

PyObject* parser_encoding_fn(PyObject*, PyObject* args) {
    std::string_view name;
    if (!text_arg(args, name)) return nullptr;
    return lookup(parser_encoding(name));
}

PyObject* builder_encoding_fn(PyObject*, PyObject* args) {
    std::string_view name;
    if (!text_arg(args, name)) return nullptr;
    return lookup(builder_encoding(name));
}

PyObject* byte_order_fn(PyObject*, PyObject* args) {
    std::string_view name;
    if (!text_arg(args, name)) return nullptr;
    const auto order = byte_order(name);
    if (!order) Py_RETURN_NONE;
    return PyBool_FromLong(*order == ByteOrder::little);
}

// compile(recipe) -> [(name, start, bits, encoding, little, reverse, need, type)]
// The recipe read once by the parser's own reader: what it refuses raises
// what unpack_parameters raises for it.
// Byte orders given as digits are taken for integer and float fields.
PyObject* compile(PyObject*, PyObject* recipe_obj) {
    py::RecipeItems recipe;
    if (!py::to_recipe(recipe_obj, recipe)) return nullptr;
    return py::parser_layout(recipe, true);
}

// byte_shuffle(order, bits) -> bytes | None: the shuffle a byte order given as
// digits names for a field of `bits` bits.
PyObject* byte_shuffle_fn(PyObject*, PyObject* args) {
    const char* s;
    Py_ssize_t n;
    unsigned int bits;
    if (!PyArg_ParseTuple(args, "s#I", &s, &n, &bits)) return nullptr;
    const auto shuffle = parse_byte_shuffle(std::string_view(s, static_cast<std::size_t>(n)), bits);
    if (!shuffle) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(shuffle->source), shuffle->count);
}

// The vector lanes that decodes read fields side by side in, by name.
constexpr std::pair<const char*, RowLanes> lane_names[] = {
    {"none", RowLanes::none}, {"avx2", RowLanes::avx2}, {"avx512", RowLanes::avx512}};

// row_lanes([name]) -> str: the lanes that decodes use, set to `name` when
// given (for tests and measurements that compare them); returns the lanes in
// effect before. ValueError for lanes that this processor does not run.
PyObject* row_lanes_fn(PyObject*, PyObject* args) {
    const char* name = nullptr;
    if (!PyArg_ParseTuple(args, "|s", &name)) return nullptr;
    const RowLanes before = row_lanes();
    if (name != nullptr) {
        const auto* found = std::find_if(std::begin(lane_names), std::end(lane_names),
                                         [name](const auto& entry) { return std::strcmp(entry.first, name) == 0; });
        if (found == std::end(lane_names)) return PyErr_Format(PyExc_ValueError, "no lanes are named %s", name);
        if (!set_row_lanes(found->second))
            return PyErr_Format(PyExc_ValueError, "this processor has no %s lanes", name);
    }
    for (const auto& [known, lanes] : lane_names)
        if (lanes == before) return PyUnicode_FromString(known);
    return PyUnicode_FromString("none");
}

// runnable_lanes() -> tuple[str, ...]: the lanes this processor runs, from
// none to the best.
PyObject* runnable_lanes_fn(PyObject*, PyObject*) {
    std::size_t n = 0;
    while (n < std::size(lane_names) && static_cast<int>(lane_names[n].second) <= static_cast<int>(best_row_lanes())) ++n;
    PyRef names = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!names) return nullptr;
    for (std::size_t k = 0; k < n; ++k) {
        PyObject* name = PyUnicode_FromString(lane_names[k].first);
        if (name == nullptr) return nullptr;
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(k), name);
    }
    return names.release();
}

// snapshot(recipe) -> [dict]: the recipe read once into plain dicts.
PyObject* snapshot(PyObject*, PyObject* recipe_obj) {
    py::RecipeItems recipe;
    if (!py::to_recipe(recipe_obj, recipe)) return nullptr;
    return py::recipe_snapshot(recipe);
}

// framing_field(encoding, bits) -> bool: whether a placed field can frame
// packets (a length or a key): unsigned, 1 to 64 bits.
PyObject* framing_field_fn(PyObject*, PyObject* args) {
    int encoding;
    unsigned int bits;
    if (!PyArg_ParseTuple(args, "iI", &encoding, &bits)) return nullptr;
    return PyBool_FromLong(encoding == static_cast<int>(Encoding::unsigned_binary) && bits >= 1 && bits <= 64);
}

// column_type(encoding, bits) -> type number | None (text)
PyObject* column_type_fn(PyObject*, PyObject* args) {
    int encoding;
    unsigned int bits;
    if (!PyArg_ParseTuple(args, "iI", &encoding, &bits)) return nullptr;
    if (encoding < 0 || encoding > static_cast<int>(Encoding::last)) {
        PyErr_SetString(PyExc_ValueError, "unknown encoding number");
        return nullptr;
    }
    const auto type = column_type(static_cast<Encoding>(encoding), bits);
    if (!type) Py_RETURN_NONE;
    return PyLong_FromLong(static_cast<long>(*type));
}

PyMethodDef methods[] = {
    {"decode", decode, METH_VARARGS, "decode(data, offsets, sizes, stride, count, columns, limit[, texts]) -> int"},
    {"frame", frame, METH_VARARGS, "frame(data, field, adjust) -> (status, offsets, sizes, offset, size)"},
    {"keyed_walk", keyed_walk, METH_VARARGS, "keyed_walk(data, length_field | None, adjust, key_field) -> walk"},
    {"keyed_add", keyed_add, METH_VARARGS, "keyed_add(walk, columns, texts, capacity, offsets | None)"},
    {"keyed_grow", keyed_grow, METH_VARARGS, "keyed_grow(walk, key, columns, texts, capacity, offsets | None)"},
    {"keyed_skip", keyed_skip, METH_O, "keyed_skip(walk)"},
    {"keyed_close", keyed_close, METH_O, "keyed_close(walk)"},
    {"keyed_run", keyed_run, METH_O, "keyed_run(walk) -> (stop, status, offset, size, key)"},
    {"keyed_filled", keyed_filled, METH_O, "keyed_filled(walk) -> [(key, packets), ...]"},
    {"text_buffers", text_buffers, METH_O, "text_buffers(column) -> (offsets, data) | None"},
    {"group", group, METH_VARARGS,
     "group(data, offsets, sizes, stride, count, keys) -> (values, starts, order, offsets, sizes)"},
    {"decode_framed", decode_framed, METH_VARARGS,
     "decode_framed(data, field, adjust, columns, capacity[, texts]) -> (status, count, failed, offset, size, "
     "(failed_offset, failed_size), last)"},
    {"pack", pack, METH_VARARGS, "pack(template, count, columns) -> (bytes, int) | None"},
    {"compile", compile, METH_O, "compile(recipe) -> list of placed fields"},
    {"views", views, METH_VARARGS, "views(buffer, count, places) -> list of arrays"},
    {"prepare", prepare, METH_O, "prepare(columns) -> capsule"},
    {"row_lanes", row_lanes_fn, METH_VARARGS, "row_lanes([name]) -> str (the lanes before)"},
    {"runnable_lanes", runnable_lanes_fn, METH_NOARGS, "runnable_lanes() -> tuple of str"},
    {"snapshot", snapshot, METH_O, "snapshot(recipe) -> list of plain dicts"},
    {"byte_shuffle", byte_shuffle_fn, METH_VARARGS, "byte_shuffle(order, bits) -> bytes | None"},
    {"framing_field", framing_field_fn, METH_VARARGS, "framing_field(encoding, bits) -> bool"},
    {"column_type", column_type_fn, METH_VARARGS, "column_type(encoding, bits) -> int | None (text)"},
    {"builder_encoding", builder_encoding_fn, METH_VARARGS, "builder_encoding(lowered) -> int | None"},
    {"parser_encoding", parser_encoding_fn, METH_VARARGS, "parser_encoding(lowered) -> int | None"},
    {"byte_order", byte_order_fn, METH_VARARGS, "byte_order(lowered) -> bool | None (True: little)"},
    {"definition_plan", definition_plan, METH_O, "definition_plan(plan) -> capsule"},
    {"definition_decode", definition_decode, METH_VARARGS, "definition_decode(plan, data, skip, ignore, rows) -> tuple | None"},
    {nullptr, nullptr, 0, nullptr},
};

// Encoding numbers by their names in the C++ enumeration, for the Python half.
constexpr std::pair<const char*, Encoding> encoding_table[] = {
    {"unsigned_binary", Encoding::unsigned_binary}, {"twos_complement", Encoding::twos_complement},
    {"ones_complement", Encoding::ones_complement}, {"sign_magnitude", Encoding::sign_magnitude},
    {"bcd", Encoding::bcd}, {"bcd_signed", Encoding::bcd_signed}, {"packed_bcd", Encoding::packed_bcd},
    {"packed_bcd_signed", Encoding::packed_bcd_signed}, {"ieee754", Encoding::ieee754},
    {"ieee754_1985", Encoding::ieee754_1985}, {"mil_std_1750a", Encoding::mil_std_1750a}, {"ibm", Encoding::ibm},
    {"dec", Encoding::dec}, {"ti", Encoding::ti}, {"ieee754_f16", Encoding::ieee754_f16},
    {"ieee754_f32", Encoding::ieee754_f32}, {"ieee754_f64", Encoding::ieee754_f64},
    {"ieee754_f128", Encoding::ieee754_f128}, {"ieee754_1985_f32", Encoding::ieee754_1985_f32},
    {"ieee754_1985_f64", Encoding::ieee754_1985_f64}, {"ieee754_1985_f80", Encoding::ieee754_1985_f80},
    {"mil_std_1750a_f32", Encoding::mil_std_1750a_f32}, {"mil_std_1750a_f48", Encoding::mil_std_1750a_f48},
    {"ibm_f32", Encoding::ibm_f32}, {"ibm_f64", Encoding::ibm_f64}, {"dec_f32", Encoding::dec_f32},
    {"dec_f64", Encoding::dec_f64}, {"ti_f32", Encoding::ti_f32}, {"ti_f40", Encoding::ti_f40},
    {"utf8", Encoding::utf8}, {"utf16", Encoding::utf16}, {"utf16le", Encoding::utf16le},
    {"utf16be", Encoding::utf16be}, {"utf32", Encoding::utf32}, {"utf32le", Encoding::utf32le},
    {"utf32be", Encoding::utf32be}, {"us_ascii", Encoding::us_ascii}, {"iso_8859_1", Encoding::iso_8859_1},
    {"windows_1252", Encoding::windows_1252}, {"binary", Encoding::binary},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "bitframe_capture._columns", "Column loops over captures of packets.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

PyObject* create_module() {
    if (PyArray_ImportNumPyAPI() < 0) return nullptr;
    if (!py::intern_recipe_keys()) return nullptr;
    PyRef module = PyRef::steal(PyModule_Create(&module_definition));
    if (!module) return nullptr;
    PyRef table = PyRef::steal(PyDict_New());
    if (!table) return nullptr;
    for (const auto& [name, encoding] : encoding_table) {
        PyRef number = PyRef::steal(PyLong_FromLong(static_cast<long>(encoding)));
        if (!number || PyDict_SetItemString(table.get(), name, number.get()) < 0) return nullptr;
    }
    if (PyModule_AddObjectRef(module.get(), "encodings", table.get()) < 0) return nullptr;
    if (!add_layout_type(module.get())) return nullptr;
    return module.release();
}

}  // namespace
}  // namespace bitframe::capture

PyMODINIT_FUNC PyInit__columns(void) { return bitframe::capture::create_module(); }
