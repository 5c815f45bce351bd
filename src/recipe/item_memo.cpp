#include "recipe/item_memo.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "common/vocabulary.hpp"
#include "py/pyref.hpp"

namespace bitframe::py::item_memo {

namespace {

struct Entry {
    PlainItem item;  // item.item is the dict, nullptr in an empty slot
    bool used = false;  // found at least once since it was remembered
};

// Open addressing with linear probing; deletion shifts the following entries
// back, so no slot is ever a tombstone. Kept at most half full.
constexpr std::size_t first_capacity = 64;
constexpr std::size_t max_capacity = std::size_t{1} << 13;

// Remembering costs a watch, a copy and a callback when the dict goes; an
// entry that is found again pays for that many times over. Each new entry
// spends a credit, each entry's first reuse earns two, and without credit
// only every `trial_interval`th plain item read is remembered.
constexpr int first_credit = 256;
constexpr int max_credit = 1 << 16;
constexpr unsigned trial_interval = 256;

struct Table {
    Entry* slots = nullptr;
    std::size_t capacity = 0;  // a power of two, or 0 before the first entry
    std::size_t count = 0;
    int shift = 64;
    int credit = first_credit;
    unsigned skipped = 0;
};

Table table;
int watcher = -1;
PyObject* value_key = nullptr;

std::size_t home(const PyObject* dict, int shift) noexcept {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(dict) * 0x9E3779B97F4A7C15ull) >> shift);
}

Entry* slot_of(PyObject* dict) noexcept {
    if (table.count == 0) return nullptr;
    const std::size_t mask = table.capacity - 1;
    for (std::size_t i = home(dict, table.shift);; i = (i + 1) & mask) {
        Entry& e = table.slots[i];
        if (e.item.item == dict) return &e;
        if (e.item.item == nullptr) return nullptr;
    }
}

void erase(Entry* e) noexcept {
    const std::size_t mask = table.capacity - 1;
    std::size_t hole = static_cast<std::size_t>(e - table.slots);
    for (std::size_t j = (hole + 1) & mask; table.slots[j].item.item != nullptr; j = (j + 1) & mask) {
        const std::size_t want = home(table.slots[j].item.item, table.shift);
        // The entry at j may move back into the hole unless its home lies
        // cyclically after the hole, up to j.
        const bool stays = hole < j ? (want > hole && want <= j) : (want > hole || want <= j);
        if (stays) continue;
        table.slots[hole] = table.slots[j];
        hole = j;
    }
    table.slots[hole] = Entry{};
    --table.count;
}

void place(const Entry& e) noexcept {
    const std::size_t mask = table.capacity - 1;
    std::size_t i = home(e.item.item, table.shift);
    while (table.slots[i].item.item != nullptr) i = (i + 1) & mask;
    table.slots[i] = e;
}

bool grow() noexcept {
    const std::size_t capacity = table.capacity == 0 ? first_capacity : table.capacity * 2;
    if (capacity > max_capacity) return false;
    auto* slots = static_cast<Entry*>(std::calloc(capacity, sizeof(Entry)));
    if (slots == nullptr) return false;
    for (std::size_t i = 0; i < capacity; ++i) new (&slots[i]) Entry{};
    Entry* old = table.slots;
    const std::size_t old_capacity = table.capacity;
    table.slots = slots;
    table.capacity = capacity;
    table.shift = 64 - std::countr_zero(capacity);
    for (std::size_t i = 0; i < old_capacity; ++i)
        if (old[i].item.item != nullptr) place(old[i]);
    std::free(old);
    return true;
}

bool is_value_key(PyObject* key) noexcept {
    return key == value_key || (PyUnicode_CheckExact(key) && PyUnicode_EqualToUTF8(key, "value"));
}

// Runs inside every change to a remembered dict, before the change is made.
// It calls no Python code and never fails.
int on_change(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
    Entry* e = slot_of(dict);
    if (e == nullptr) return 0;
    // A new object under an existing "value" key is the one change followed:
    // the entry forgets only its value, read from the dict at its next use.
    // (The dict holds the new object only once every watcher has returned, so
    // it is not taken from here.) Anything else may change what reading the
    // item gives.
    if (event == PyDict_EVENT_MODIFIED && is_value_key(key)) {
        e->item.value = nullptr;
        return 0;
    }
    erase(e);
    return 0;
}

template <class T>
Match<T> matched(std::optional<T> found) noexcept {
    return {found ? Match<T>::found : Match<T>::absent, found.value_or(T{})};
}

// Forgets everything and remembers nothing more.
PyObject* stop(PyObject*, PyObject*) noexcept {
    watcher = -1;
    for (std::size_t i = 0; i < table.capacity; ++i) table.slots[i] = Entry{};
    table.count = 0;
    Py_RETURN_NONE;
}

PyMethodDef stop_definition = {"_stop_remembering_items", stop, METH_NOARGS, nullptr};

// Calls stop() when the interpreter's exit handlers run.
bool stop_at_exit() noexcept {
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    PyRef function = PyRef::steal(PyCFunction_New(&stop_definition, nullptr));
    if (!function) return false;
    PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
    return static_cast<bool>(done);
}

}  // namespace

void start() noexcept {
    if (watcher >= 0) return;
    value_key = PyUnicode_InternFromString("value");
    if (value_key == nullptr || !stop_at_exit()) {
        PyErr_Clear();
        return;
    }
    watcher = PyDict_AddWatcher(on_change);
    if (watcher < 0) PyErr_Clear();
}

PlainItem* peek(PyObject* dict) noexcept {
    Entry* e = slot_of(dict);
    if (e == nullptr) return nullptr;
    if (!e->used) {
        e->used = true;
        table.credit = std::min(table.credit + 2, max_credit);
    }
    return &e->item;
}

bool find(PyObject* dict, PlainItem& out) noexcept {
    PlainItem* p = peek(dict);
    if (p == nullptr) return false;
    if (p->value == nullptr) {
        // Every key of a remembered dict is an exact str: the lookup runs no
        // Python code. (An absent value leaves it unset, for the careful reader.)
        p->value = PyDict_GetItemWithError(dict, value_key);
        if (p->value == nullptr) PyErr_Clear();
    }
    out = *p;
    return true;
}

void remember(PlainItem& p) noexcept {
    // A split table keeps its values apart from the dict: an object's
    // __dict__ shares them with the object, whose attribute stores may change
    // them without the watcher hearing of it. Only a combined table, which
    // never becomes split again, changes through the dict alone.
    if (watcher < 0 || reinterpret_cast<PyDictObject*>(p.item)->ma_values != nullptr) return;
    if (table.credit > 0) {
        --table.credit;
    } else if (++table.skipped % trial_interval != 0) {
        return;
    }
    if ((table.count + 1) * 2 > table.capacity && !grow()) return;
    // A plain item's encoding and byte order are ASCII: matching them runs no
    // Python code.
    char buf[longest_name];
    const auto lowered = lower_ascii(p.encoding_text, buf);
    p.encoding_match[0] = matched(lowered ? parser_encoding(*lowered) : std::nullopt);
    p.encoding_match[1] = matched(lowered ? builder_encoding(*lowered) : std::nullopt);
    const auto order = lower_ascii(p.byte_order_text, buf);
    p.order_match = matched(order ? byte_order(*order) : std::nullopt);
    if (PyDict_Watch(watcher, p.item) < 0) {
        PyErr_Clear();
        return;
    }
    if (Entry* e = slot_of(p.item)) erase(e);  // cannot be there, but never twice
    place(Entry{p, false});
    ++table.count;
}

}  // namespace bitframe::py::item_memo
