// A memo of the plain recipe items already read, keyed by the item dict.
//
// Callers hand the same recipe to the engines again and again, so most items
// are dicts that have not changed since the last call. Each remembered dict is
// watched (a dict watcher of the interpreter's own), and the watcher forgets
// it the moment it is changed or freed; while it is remembered, its entry is
// exactly what reading the dict again would give, with the encoding and byte
// order already matched in both vocabularies. The only change it follows
// instead of forgetting is a new object under "value", the usual way a packing
// recipe is fed: the entry then drops its value and reads it from the dict
// when it is next used, so it never holds an object the dict does not.
//
// Only exact dicts with a combined table are remembered: the values of a
// split table (an object's __dict__) can change through the object's
// attribute stores, which no watcher hears of. Items made anew for every call
// are remembered only while remembering pays: every entry that is used again
// earns room for more, and an engine that keeps remembering items that are
// freed before their next use soon remembers only one in a few hundred.
//
// Entries are copied out, or used in place only until Python code runs or
// another item is read: running Python code can change or free any item, and
// reading one can remember it, either of which changes the table.
#pragma once

#include <Python.h>

#include "recipe/plain_item.hpp"

namespace bitframe::py::item_memo {

// Registers the watcher; without one (every slot taken) nothing is remembered.
// Remembering stops for good when the interpreter begins to shut down (its
// exit handlers run): later it drops its watchers, and changes to dicts would
// no longer be heard of.
void start() noexcept;

// The entry for `dict` copied into `out`; false when it is not remembered.
bool find(PyObject* dict, PlainItem& out) noexcept;
// The entry itself, or nullptr: for a caller that has used it up before any
// Python code runs and before any other item is read or remembered, and that
// does not need the value (which may be unset).
PlainItem* peek(PyObject* dict) noexcept;

// Remembers a plain item just read from its dict (an exact dict), matching its
// encoding in both vocabularies and its byte order, and copies those matches
// into `p`. Does nothing when the table is full or remembering does not pay.
void remember(PlainItem& p) noexcept;

}  // namespace bitframe::py::item_memo
