// bitframe_capture._columns: a whole capture of CCSDS packets decoded by a
// packet definition in one call.
//
// The Python half (bitframe_capture/xtce.py) compiles a definition once into a
// plan, which definition_plan reads into C++ (decoder/definition_decoder.hpp)
// and keeps in a capsule:
//
//   plan  = (root, StringDType, [node, ...], [container name, ...])
//   node  = (abstract, [(child node, tests | None), ...], fields | None)
//   test  = (start, bits, encoding, little, reverse, operator, value)    value: int or float
//   field = (name, start, bits, encoding, little, reverse, kind, column type, sizing, slope, intercept)
//
// Field starts are from the packet's first bit with every dynamic field taken
// as empty; kind is numeric, text, binary or dynamic binary (sized by field
// number `sizing`). A node whose fields are None, or a child whose tests are
// None, is one this decoder does not take.
//
// definition_decode then frames the capture, sorts the packets into
// containers, and decodes every field of every container that has packets:
// numeric columns in one allocation per container (each a view of its own
// stretch), text columns as StringDType arrays, binary ones as arrays of
// bytes. It returns ({container: {parameter: column}}, {container: packet
// numbers} (None unless asked for), [(container, packets longer than it),
// ...]) for the containers that packets stopped at, in node order; or None,
// having raised nothing, whenever a packet is one it does not take (a framing
// failure, a packet no container takes, a packet too short, a value a decoder
// refuses, a dynamic size that is not whole bytes): the Python half then
// decodes the capture its own way, which says why.
//
// A capture of a few packets costs what its Python objects cost: the arrays,
// their dicts and the bytes of binary fields. Everything else is made once,
// in the plan (each column's dtype, the column loops' jobs), or taken from a
// buffer on the stack.
#include "capture/definition_decoder.hpp"
#include "capture/string_columns.hpp"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <new>
#include <vector>

#include "decoder/column_decoder.hpp"
#include "decoder/definition_decoder.hpp"
#include "decoder/framing.hpp"
#include "decoder/packet_parser.hpp"
#include "py/buffer.hpp"
#include "py/pyref.hpp"

namespace bitframe::capture {
namespace {

using py::PyRef;

constexpr const char* plan_capsule = "bitframe_capture.definition_plan";

enum class FieldKind : int { numeric, text, binary, dynamic_binary };

struct PlanField {
    PyRef name;
    ColumnField field;
    FieldKind kind = FieldKind::numeric;
    ColumnType type = ColumnType::u8;
    std::size_t sizing = 0;
    double slope = 1, intercept = 0;
    PyRef descr;  // the column's dtype, made once: numeric and binary fields
};

struct NodeFields {
    std::vector<PlanField> fields;
    // The column loops' job of every numeric field, in field order (each
    // call fills in where its column goes), and the jobs before field k.
    std::vector<ColumnJob> jobs;
    std::vector<std::size_t> jobs_before;
};

struct Plan {
    std::uint32_t root = 0;
    PyRef string_type;  // StringDType: called for a new instance per text column
    std::vector<ContainerNode> nodes;
    std::vector<PyRef> names;  // by node
    std::vector<NodeFields> fields;  // by node; empty for nodes that are not decoded
};

void free_plan(PyObject* capsule) {
    delete static_cast<Plan*>(PyCapsule_GetPointer(capsule, plan_capsule));
}

int numpy_type(ColumnType t) {
    switch (t) {
        case ColumnType::i8: return NPY_INT8;
        case ColumnType::i16: return NPY_INT16;
        case ColumnType::i32: return NPY_INT32;
        case ColumnType::i64: return NPY_INT64;
        case ColumnType::u8: return NPY_UINT8;
        case ColumnType::u16: return NPY_UINT16;
        case ColumnType::u32: return NPY_UINT32;
        case ColumnType::u64: return NPY_UINT64;
        case ColumnType::f16: return NPY_HALF;
        case ColumnType::f32: return NPY_FLOAT32;
        case ColumnType::f64: return NPY_FLOAT64;
    }
    return NPY_UINT8;
}

// The field's place: the packet size that holds it, as column loops take it.
bool read_place(PyObject* start_obj, PyObject* bits_obj, PyObject* encoding_obj, PyObject* little_obj,
                PyObject* reverse_obj, ColumnField& f) {
    const unsigned long long start = PyLong_AsUnsignedLongLong(start_obj);
    if (PyErr_Occurred()) return false;
    const unsigned long bits = PyLong_AsUnsignedLong(bits_obj);
    if (PyErr_Occurred()) return false;
    const long encoding = PyLong_AsLong(encoding_obj);
    if (PyErr_Occurred()) return false;
    const int little = PyObject_IsTrue(little_obj);
    const int reverse = little < 0 ? -1 : PyObject_IsTrue(reverse_obj);
    if (little < 0 || reverse < 0) return false;
    if (encoding < 0 || encoding > static_cast<long>(Encoding::last) || bits > 0xFFFFFFFFul ||
        start > (std::uint64_t{1} << 60)) {
        PyErr_SetString(PyExc_ValueError, "a field lies outside any packet or has an unknown encoding");
        return false;
    }
    f.start = start;
    f.bits = static_cast<std::uint32_t>(bits);
    f.encoding = static_cast<Encoding>(encoding);
    f.little = little != 0;
    f.reverse = reverse != 0;
    f.shuffle = ByteShuffle{};
    f.need = bits == 0 ? start / 8 : (start + bits + 7) / 8;
    return true;
}

bool read_test(PyObject* obj, RestrictionTest& test) {
    if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 7) {
        PyErr_SetString(PyExc_TypeError, "a test is (start, bits, encoding, little, reverse, operator, value)");
        return false;
    }
    PyObject** t = &PyTuple_GET_ITEM(obj, 0);
    if (!read_place(t[0], t[1], t[2], t[3], t[4], test.field)) return false;
    const long op = PyLong_AsLong(t[5]);
    if (PyErr_Occurred()) return false;
    if (op < 0 || op > static_cast<long>(TestOperator::greater_equal) || test.field.bits == 0 ||
        test.field.bits > 64 || !test_field_integer(0, test.field)) {
        PyErr_SetString(PyExc_ValueError, "a test reads an integer field of 1 to 64 bits with a known operator");
        return false;
    }
    test.op = static_cast<TestOperator>(op);
    if (PyFloat_Check(t[6])) {
        test.real = true;
        test.real_value = PyFloat_AS_DOUBLE(t[6]);
        return true;
    }
    if (!PyLong_Check(t[6])) {
        PyErr_SetString(PyExc_TypeError, "a test value is an int or a float");
        return false;
    }
    const Py_ssize_t needed = PyLong_AsNativeBytes(t[6], &test.whole_value, sizeof test.whole_value, -1);
    if (needed < 0) return false;
    if (static_cast<std::size_t>(needed) > sizeof test.whole_value) {
        PyErr_SetString(PyExc_OverflowError, "a test value needs more than 128 bits");
        return false;
    }
    return true;
}

bool read_field(PyObject* obj, std::size_t number, const std::vector<PlanField>& earlier, PlanField& out) {
    if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 11 || !PyUnicode_Check(PyTuple_GET_ITEM(obj, 0))) {
        PyErr_SetString(PyExc_TypeError, "a field is (name, start, bits, encoding, little, reverse, kind, type, "
                                         "sizing, slope, intercept)");
        return false;
    }
    PyObject** t = &PyTuple_GET_ITEM(obj, 0);
    out.name = PyRef::borrow(t[0]);
    if (!read_place(t[1], t[2], t[3], t[4], t[5], out.field)) return false;
    const long kind = PyLong_AsLong(t[6]);
    const long type = kind == -1 && PyErr_Occurred() ? -1 : PyLong_AsLong(t[7]);
    const long long sizing = type == -1 && PyErr_Occurred() ? -1 : PyLong_AsLongLong(t[8]);
    if (PyErr_Occurred()) return false;
    out.slope = PyFloat_AsDouble(t[9]);
    if (out.slope == -1.0 && PyErr_Occurred()) return false;
    out.intercept = PyFloat_AsDouble(t[10]);
    if (out.intercept == -1.0 && PyErr_Occurred()) return false;
    bool ok = kind >= 0 && kind <= static_cast<long>(FieldKind::dynamic_binary);
    out.kind = static_cast<FieldKind>(kind);
    if (ok && out.kind == FieldKind::numeric) {
        ok = type >= 0 && type <= static_cast<long>(ColumnType::f64) &&
             numeric_column_supported(out.field.encoding, out.field.bits, static_cast<ColumnType>(type));
        out.type = static_cast<ColumnType>(type);
    } else if (ok && out.kind == FieldKind::text) {
        ok = text_codec(out.field.encoding).has_value();
    } else if (ok && out.kind == FieldKind::dynamic_binary) {
        // Sized by an earlier numeric field.
        ok = sizing >= 0 && static_cast<std::size_t>(sizing) < number &&
             earlier[static_cast<std::size_t>(sizing)].kind == FieldKind::numeric && out.field.bits == 0;
        out.sizing = ok ? static_cast<std::size_t>(sizing) : 0;
    }
    if (!ok) {
        PyErr_SetString(PyExc_ValueError, "a field's kind, column type or sizing field does not fit it");
        return false;
    }
    if (out.kind != FieldKind::text) {
        out.descr = PyRef::steal(reinterpret_cast<PyObject*>(
            PyArray_DescrFromType(out.kind == FieldKind::numeric ? numpy_type(out.type) : NPY_OBJECT)));
        if (!out.descr) return false;
    }
    return true;
}

bool read_node(PyObject* obj, std::size_t count, Plan& plan, std::size_t k) {
    PyObject *children, *fields;
    int abstract;
    if (!PyArg_ParseTuple(obj, "pO!O;a node is (abstract, children, fields)", &abstract, &PyList_Type, &children,
                          &fields))
        return false;
    ContainerNode& node = plan.nodes[k];
    node.abstract = abstract != 0;
    for (Py_ssize_t c = 0; c < PyList_GET_SIZE(children); ++c) {
        PyObject* child_obj = PyList_GET_ITEM(children, c);
        unsigned int child_node;
        PyObject* tests;
        if (!PyArg_ParseTuple(child_obj, "IO;a child is (node, tests)", &child_node, &tests)) return false;
        if (child_node >= count) {
            PyErr_SetString(PyExc_ValueError, "a child names no node");
            return false;
        }
        ContainerChild child;
        child.node = child_node;
        child.readable = tests != Py_None;
        if (child.readable) {
            if (!PyTuple_Check(tests)) {
                PyErr_SetString(PyExc_TypeError, "tests are a tuple or None");
                return false;
            }
            for (Py_ssize_t t = 0; t < PyTuple_GET_SIZE(tests); ++t) {
                RestrictionTest test;
                if (!read_test(PyTuple_GET_ITEM(tests, t), test)) return false;
                child.need = std::max(child.need, test.field.need);
                child.tests.push_back(test);
            }
        }
        node.children.push_back(std::move(child));
    }
    node.decodable = fields != Py_None && !node.abstract;
    if (node.decodable) {
        if (!PyList_Check(fields)) {
            PyErr_SetString(PyExc_TypeError, "fields are a list or None");
            return false;
        }
        auto& out = plan.fields[k].fields;
        out.resize(static_cast<std::size_t>(PyList_GET_SIZE(fields)));
        NodeFields& node_fields = plan.fields[k];
        for (std::size_t f = 0; f < out.size(); ++f) {
            if (!read_field(PyList_GET_ITEM(fields, static_cast<Py_ssize_t>(f)), f, out, out[f])) return false;
            node_fields.jobs_before.push_back(node_fields.jobs.size());
            if (out[f].kind == FieldKind::numeric) node_fields.jobs.push_back({out[f].field, out[f].type, nullptr});
        }
        node_fields.jobs_before.push_back(node_fields.jobs.size());
    }
    return true;
}

// Element i of a numeric column as a double, as numpy's astype(float64) gives it.
double element_as_double(const void* data, ColumnType t, std::size_t i) {
    switch (t) {
        case ColumnType::i8: return static_cast<const std::int8_t*>(data)[i];
        case ColumnType::i16: return static_cast<const std::int16_t*>(data)[i];
        case ColumnType::i32: return static_cast<const std::int32_t*>(data)[i];
        case ColumnType::i64: return static_cast<double>(static_cast<const std::int64_t*>(data)[i]);
        case ColumnType::u8: return static_cast<const std::uint8_t*>(data)[i];
        case ColumnType::u16: return static_cast<const std::uint16_t*>(data)[i];
        case ColumnType::u32: return static_cast<const std::uint32_t*>(data)[i];
        case ColumnType::u64: return static_cast<double>(static_cast<const std::uint64_t*>(data)[i]);
        case ColumnType::f16: case ColumnType::f32: case ColumnType::f64: break;
    }
    return -1;  // sizing fields are integers; a negative size is refused
}

// A binary field's bytes: whole bytes at a byte boundary as they stand, other
// fields as the parser takes their bits out (leading bits zero).
PyObject* field_bytes(ByteView packet, std::uint64_t start, std::uint64_t bits) {
    const auto n = static_cast<Py_ssize_t>((bits + 7) / 8);
    if (start % 8 == 0 && bits % 8 == 0)
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(packet.data() + start / 8), n);
    PyObject* out = PyBytes_FromStringAndSize(nullptr, n);
    if (out == nullptr) return nullptr;
    extract_field_bytes(packet, start, bits, reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out)));
    return out;
}

enum class Outcome { done, not_taken, error };

// The interpreter lock released for a loop long enough to be worth it:
// releasing and taking it back costs about what a few thousand values do.
constexpr std::size_t unlocked_values = 4096;
class Unlocked {
public:
    explicit Unlocked(bool release) noexcept : state_(release ? PyEval_SaveThread() : nullptr) {}
    ~Unlocked() {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* state_;
};

// A dict sized for its entries from the start: a container of a hundred
// fields otherwise grows its table five times.
PyObject* new_dict(std::size_t entries) {
#if PY_VERSION_HEX < 0x030E0000
    return _PyDict_NewPresized(static_cast<Py_ssize_t>(entries));
#else
    (void)entries;
    return PyDict_New();
#endif
}

// Fills an object array with the bytes of a field over the packets of `index`;
// `bits` gives each packet's width when the field is dynamic.
Outcome fill_bytes(PyObject* array, const PacketIndex& index, const ColumnField& f, const std::uint64_t* bits) {
    auto** elements = reinterpret_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (std::size_t i = 0; i < index.count; ++i) {
        const ByteView packet = index.packet(i);
        const std::uint64_t width = bits != nullptr ? bits[i] : f.bits;
        if ((f.start + width + 7) / 8 > packet.size()) return Outcome::not_taken;
        PyObject* value = field_bytes(packet, f.start, width);
        if (value == nullptr) return Outcome::error;
        PyObject* old = elements[i];
        elements[i] = value;
        Py_XDECREF(old);
    }
    return Outcome::done;
}

// Room that one call reuses for every container it decodes: each vector
// grows to its largest size once a call, not once a container, and takes it
// from `memory`, which serves a small capture from a buffer on the stack.
// That saves more than the heap calls themselves: glibc answers a request of
// a kilobyte or more (the jobs of a container of twenty fields) by first
// merging every small free block back into large ones, after which each
// numpy array made next carves its 16-byte shape afresh instead of taking a
// freed one (the 13-packet capture of 135 columns in bench/xtce.py ran about
// 7% faster without those requests).
struct Scratch {
    explicit Scratch(std::pmr::memory_resource* memory)
        : owner(memory), counts(memory), offsets(memory), sizes(memory), shift(memory), before(memory),
          seg_offsets(memory), seg_sizes(memory), at(memory), room(memory), dynamic_bits(memory), places(memory),
          arrays(memory), jobs(memory), decoded(memory) {}
    std::pmr::vector<std::uint32_t> owner;  // by packet: the node it stops at
    std::pmr::vector<std::size_t> counts;   // by node: its packets
    std::pmr::vector<std::int64_t> offsets, sizes;  // the container's packets
    std::pmr::vector<std::int64_t> shift, before, seg_offsets, seg_sizes, at, room;
    std::pmr::vector<std::uint64_t> dynamic_bits;
    std::pmr::vector<std::size_t> places;
    std::pmr::vector<PyRef> arrays;  // every decoded container's columns, in field order
    std::pmr::vector<ColumnJob> jobs;
    struct Decoded {
        std::size_t node, first_array, longer;
    };
    std::pmr::vector<Decoded> decoded;
};
constexpr std::size_t stack_scratch_bytes = 16 * 1024;

// Every field of one container over its packets (scratch.offsets and
// scratch.sizes, in file order): a column for each field appended to
// scratch.arrays; `longer` counts packets with bytes after the last field.
Outcome decode_container(const Plan& plan, const NodeFields& node, ByteView data, Scratch& scratch,
                         std::size_t& longer) {
    const std::vector<PlanField>& fields = node.fields;
    const auto& offsets = scratch.offsets;
    const auto& sizes = scratch.sizes;
    const std::size_t n = offsets.size();
    npy_intp length = static_cast<npy_intp>(n);

    // The numeric columns share one allocation, as unpack_columns lays it out:
    // long columns on distinct cache lines mod 4 KiB, short ones (a few
    // packets: then the allocation is the cost) side by side.
    auto& places = scratch.places;
    places.assign(fields.size(), 0);
    std::size_t total = 0;
    const bool spread = n >= 512;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].kind != FieldKind::numeric) continue;
        total = spread ? (total + 63) / 64 * 64 + 64 * (k % 8) : (total + 7) / 8 * 8;
        places[k] = total;
        total += n * element_size(fields[k].type);
    }
    PyRef buffer;
    if (total > 0) {
        npy_intp bytes = static_cast<npy_intp>(total);
        buffer = PyRef::steal(PyArray_SimpleNew(1, &bytes, NPY_UINT8));
        if (!buffer) return Outcome::error;
    }
    // Every array is made here with the descriptor the plan holds: the
    // numeric ones as views of their stretch of the buffer, which each holds.
    const std::size_t first_array = scratch.arrays.size();
    scratch.arrays.resize(first_array + fields.size());
    PyRef* const arrays = scratch.arrays.data() + first_array;
    auto& jobs = scratch.jobs;
    jobs.assign(node.jobs.begin(), node.jobs.end());
    for (std::size_t k = 0; k < fields.size(); ++k) {
        const PlanField& f = fields[k];
        if (f.kind == FieldKind::numeric) {
            char* at = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(buffer.get())) + places[k];
            auto* descr = reinterpret_cast<PyArray_Descr*>(Py_NewRef(f.descr.get()));  // stolen by the array
            arrays[k] = PyRef::steal(PyArray_NewFromDescr(&PyArray_Type, descr, 1, &length, nullptr, at,
                                                          NPY_ARRAY_CARRAY, nullptr));
            if (!arrays[k]) return Outcome::error;
            if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arrays[k].get()), Py_NewRef(buffer.get())) < 0)
                return Outcome::error;
            jobs[node.jobs_before[k]].out = at;
        } else if (f.kind == FieldKind::text) {
            PyObject* descr = PyObject_CallNoArgs(plan.string_type.get());
            if (descr == nullptr) return Outcome::error;
            if (!PyArray_DescrCheck(descr)) {
                Py_DECREF(descr);
                PyErr_SetString(PyExc_TypeError, "the text type is not a numpy dtype");
                return Outcome::error;
            }
            arrays[k] = PyRef::steal(PyArray_Empty(1, &length, reinterpret_cast<PyArray_Descr*>(descr), 0));
        } else {
            auto* descr = reinterpret_cast<PyArray_Descr*>(Py_NewRef(f.descr.get()));  // stolen by the array
            arrays[k] = PyRef::steal(PyArray_Empty(1, &length, descr, 0));
        }
        if (!arrays[k]) return Outcome::error;
    }

    // Segments: the fields up to the first dynamic one, then each dynamic
    // field with the fields up to the next. A segment's fields are read from
    // each packet `shift` bytes further in: the dynamic sizes before them.
    auto& shift = scratch.shift;
    auto& before = scratch.before;
    shift.assign(n, 0);
    std::size_t k = 0;
    for (;;) {
        std::size_t end = k;
        if (end < fields.size() && fields[end].kind == FieldKind::dynamic_binary) ++end;
        while (end < fields.size() && fields[end].kind != FieldKind::dynamic_binary) ++end;
        const bool opens_dynamic = k < end && fields[k].kind == FieldKind::dynamic_binary;
        if (opens_dynamic) {
            const PlanField& d = fields[k];
            const PlanField& sizing = fields[d.sizing];
            const void* values = PyArray_DATA(reinterpret_cast<PyArrayObject*>(arrays[d.sizing].get()));
            scratch.dynamic_bits.resize(n);
            before.resize(n);  // each written here before it is read
            for (std::size_t i = 0; i < n; ++i) {
                const auto size = dynamic_size_bytes(element_as_double(values, sizing.type, i), d.slope, d.intercept);
                if (!size) return Outcome::not_taken;
                before[i] = shift[i];
                shift[i] += static_cast<std::int64_t>(*size);
                scratch.dynamic_bits[i] = *size * 8;
            }
        }
        // Every packet holds the segment: its static end, moved by the sizes before.
        const std::uint64_t end_bits = k < end ? fields[end - 1].field.start + fields[end - 1].field.bits : 0;
        const auto need = static_cast<std::int64_t>((end_bits + 7) / 8);
        for (std::size_t i = 0; i < n; ++i)
            if (sizes[i] - shift[i] < need) return Outcome::not_taken;
        PacketIndex seg{data, n, 0, offsets.data(), sizes.data()};
        if (k > 0) {
            scratch.seg_offsets.resize(n);
            scratch.seg_sizes.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                scratch.seg_offsets[i] = offsets[i] + shift[i];
                scratch.seg_sizes[i] = sizes[i] - shift[i];
            }
            seg.offsets = scratch.seg_offsets.data();
            seg.sizes = scratch.seg_sizes.data();
        }
        const std::size_t first_job = node.jobs_before[k];
        const std::size_t job_count = node.jobs_before[end] - first_job;
        std::size_t decoded;
        {
            Unlocked unlocked(n * job_count >= unlocked_values);
            decoded = decode_numeric_columns(seg, jobs.data() + first_job, job_count, n);
        }
        if (decoded < n) return Outcome::not_taken;
        for (std::size_t j = k; j < end; ++j) {
            const PlanField& f = fields[j];
            if (f.kind == FieldKind::text) {
                auto* out = reinterpret_cast<PyArrayObject*>(arrays[j].get());
                PyArray_Descr* descr = PyArray_DESCR(out);
                StringsOut sink;
                if (!strings_out(arrays[j].get(), sink)) return Outcome::error;
                TextColumnEnd stop;
                Py_BEGIN_ALLOW_THREADS
                sink.allocator = NpyString_acquire_allocator(reinterpret_cast<PyArray_StringDTypeObject*>(descr));
                reserve_texts(sink.allocator, arena_bytes(n, static_cast<std::size_t>((std::uint64_t{f.field.bits} + 7) / 8)));
                stop = decode_text_column(seg, f.field, pack_string, &sink, n, pack_run);
                NpyString_release_allocator(sink.allocator);
                Py_END_ALLOW_THREADS
                if (stop.why == TextStop::sink_failed || stop.why == TextStop::no_memory) {
                    PyErr_NoMemory();
                    return Outcome::error;
                }
                if (stop.why != TextStop::done) return Outcome::not_taken;
            } else if (f.kind == FieldKind::binary) {
                const Outcome got = fill_bytes(arrays[j].get(), seg, f.field, nullptr);
                if (got != Outcome::done) return got;
            } else if (f.kind == FieldKind::dynamic_binary) {
                // Read where it starts: after the sizes before it alone.
                scratch.at.resize(n);
                scratch.room.resize(n);
                for (std::size_t i = 0; i < n; ++i) {
                    scratch.at[i] = offsets[i] + before[i];
                    scratch.room[i] = sizes[i] - before[i];
                }
                const PacketIndex own{data, n, 0, scratch.at.data(), scratch.room.data()};
                const Outcome got = fill_bytes(arrays[j].get(), own, f.field, scratch.dynamic_bits.data());
                if (got != Outcome::done) return got;
            }
        }
        if (end == fields.size()) {
            longer = 0;
            for (std::size_t i = 0; i < n; ++i) longer += sizes[i] - shift[i] > need;
            break;
        }
        k = end;
    }

    return Outcome::done;
}

// {name: column} of a decoded container, a later field of a name replacing
// an earlier one in its place. The dicts are made once every container's
// arrays are: a dict of a hundred names asks the heap for kilobytes, which
// would make the next container's arrays slower to come by (see Scratch).
Outcome container_columns(const NodeFields& node, const PyRef* arrays, PyRef& columns) {
    const std::vector<PlanField>& fields = node.fields;
    columns = PyRef::steal(new_dict(fields.size()));
    if (!columns) return Outcome::error;
    for (std::size_t j = 0; j < fields.size(); ++j)
        if (PyDict_SetItem(columns.get(), fields[j].name.get(), arrays[j].get()) < 0) return Outcome::error;
    return Outcome::done;
}

}  // namespace

PyObject* definition_plan(PyObject*, PyObject* plan_obj) {
    if (PyArray_ImportNumPyAPI() < 0) return nullptr;
    unsigned int root;
    PyObject *string_type, *nodes, *names;
    if (!PyArg_ParseTuple(plan_obj, "IOO!O!;a plan is (root, text type, nodes, names)", &root, &string_type,
                          &PyList_Type, &nodes, &PyTuple_Type, &names))
        return nullptr;
    auto* plan = new (std::nothrow) Plan;
    if (plan == nullptr) return PyErr_NoMemory();
    PyRef owner = PyRef::steal(PyCapsule_New(plan, plan_capsule, free_plan));
    if (!owner) {
        delete plan;
        return nullptr;
    }
    // The list is copied before its items are read: reading runs no Python code, but holds nothing either.
    PyRef held = PyRef::steal(PySequence_Tuple(nodes));
    if (!held) return nullptr;
    const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(held.get()));
    if (root >= count || static_cast<std::size_t>(PyTuple_GET_SIZE(names)) != count) {
        PyErr_SetString(PyExc_ValueError, "the root names no node, or the nodes and names differ in number");
        return nullptr;
    }
    plan->root = root;
    plan->string_type = PyRef::borrow(string_type);
    try {
        plan->nodes.resize(count);
        plan->fields.resize(count);
        for (std::size_t k = 0; k < count; ++k) {
            PyObject* name = PyTuple_GET_ITEM(names, static_cast<Py_ssize_t>(k));
            if (!PyUnicode_Check(name)) {
                PyErr_SetString(PyExc_TypeError, "a container name is a str");
                return nullptr;
            }
            plan->names.push_back(PyRef::borrow(name));
        }
        for (std::size_t k = 0; k < count; ++k)
            if (!read_node(PyTuple_GET_ITEM(held.get(), static_cast<Py_ssize_t>(k)), count, *plan, k)) return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return owner.release();
}

PyObject* definition_decode(PyObject*, PyObject* args) {
    PyObject *capsule, *data_obj;
    unsigned long long skip;
    int ignore_trailing, want_rows;
    if (!PyArg_ParseTuple(args, "OOKpp", &capsule, &data_obj, &skip, &ignore_trailing, &want_rows)) return nullptr;
    // The capsule is held by the argument tuple for the whole call.
    const auto* plan = static_cast<const Plan*>(PyCapsule_GetPointer(capsule, plan_capsule));
    if (plan == nullptr) return nullptr;
    if (PyArray_ImportNumPyAPI() < 0) return nullptr;
    if (skip > (std::uint64_t{1} << 40)) Py_RETURN_NONE;
    py::Buffer data;
    if (!data.get(data_obj, false)) return nullptr;
    const ByteView bytes = data.bytes();
    try {
        // CCSDS framing: the 16-bit length field at bit 32 is the packet's size
        // minus 7; a prefix of `skip` bytes before each packet is framed with
        // it and then cut off.
        ColumnField length;
        length.start = 32 + 8 * skip;
        length.bits = 16;
        length.need = (length.start + 16) / 8;
        FramedIndex framed;
        {
            Unlocked unlocked(bytes.size() >= 64 * unlocked_values);
            framed = frame_by_length(bytes, length, static_cast<std::int64_t>(7 + skip));
        }
        if (framed.status == FrameStatus::no_memory) return PyErr_NoMemory();
        if (framed.status != FrameStatus::ok && !(framed.status == FrameStatus::partial && ignore_trailing))
            Py_RETURN_NONE;
        const std::size_t n = framed.offsets.size();
        for (std::size_t i = 0; i < n; ++i) {
            framed.offsets[i] += static_cast<std::int64_t>(skip);
            framed.sizes[i] -= static_cast<std::int64_t>(skip);
        }
        const PacketIndex index{bytes, n, 0, framed.offsets.data(), framed.sizes.data()};
        alignas(std::max_align_t) std::byte stack_room[stack_scratch_bytes];
        std::pmr::monotonic_buffer_resource memory(stack_room, sizeof stack_room);
        Scratch scratch(&memory);
        auto& owner = scratch.owner;
        owner.resize(n);
        std::size_t placed;
        {
            Unlocked unlocked(n >= unlocked_values);
            placed = place_packets(index, plan->nodes, plan->root, owner.data());
        }
        if (placed < n) Py_RETURN_NONE;

        auto& counts = scratch.counts;
        counts.assign(plan->nodes.size(), 0);
        for (std::size_t i = 0; i < n; ++i) ++counts[owner[i]];
        PyRef by_name = PyRef::steal(PyDict_New());
        PyRef rows_by_name = PyRef::borrow(Py_None);
        if (want_rows) rows_by_name = PyRef::steal(PyDict_New());
        PyRef longer_list = PyRef::steal(PyList_New(0));
        if (!by_name || !rows_by_name || !longer_list) return nullptr;
        for (std::size_t node = 0; node < plan->nodes.size(); ++node) {
            if (counts[node] == 0) continue;
            scratch.offsets.clear();
            scratch.sizes.clear();
            scratch.offsets.reserve(counts[node]);
            scratch.sizes.reserve(counts[node]);
            for (std::size_t i = 0; i < n; ++i) {
                if (owner[i] != node) continue;
                scratch.offsets.push_back(framed.offsets[i]);
                scratch.sizes.push_back(framed.sizes[i]);
            }
            std::size_t longer = 0;
            const std::size_t first_array = scratch.arrays.size();
            const Outcome got = decode_container(*plan, plan->fields[node], bytes, scratch, longer);
            if (got == Outcome::error) return nullptr;
            if (got == Outcome::not_taken) Py_RETURN_NONE;
            scratch.decoded.push_back({node, first_array, longer});
        }
        for (const Scratch::Decoded& d : scratch.decoded) {
            PyRef columns;
            if (container_columns(plan->fields[d.node], scratch.arrays.data() + d.first_array, columns) !=
                Outcome::done)
                return nullptr;
            const std::size_t node = d.node;
            PyObject* name = plan->names[node].get();
            if (PyDict_SetItem(by_name.get(), name, columns.get()) < 0) return nullptr;
            if (want_rows) {
                npy_intp m = static_cast<npy_intp>(counts[node]);
                PyRef rows = PyRef::steal(PyArray_SimpleNew(1, &m, NPY_INT64));
                if (!rows) return nullptr;
                auto* row = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(rows.get())));
                for (std::size_t i = 0; i < n; ++i)
                    if (owner[i] == node) *row++ = static_cast<std::int64_t>(i);
                if (PyDict_SetItem(rows_by_name.get(), name, rows.get()) < 0) return nullptr;
            }
            if (d.longer > 0) {
                PyRef entry = PyRef::steal(Py_BuildValue("(On)", name, static_cast<Py_ssize_t>(d.longer)));
                if (!entry || PyList_Append(longer_list.get(), entry.get()) < 0) return nullptr;
            }
        }
        return PyTuple_Pack(3, by_name.get(), rows_by_name.get(), longer_list.get());
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

}  // namespace bitframe::capture
