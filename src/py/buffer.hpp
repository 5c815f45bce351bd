// Buffer: a move-only owner of one exported buffer (the buffer protocol's
// Py_buffer), released when the owner goes.
#pragma once

#include <Python.h>

#include <cstddef>

#include "common/bits.hpp"

namespace bitframe::py {

class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept : view_(other.view_), held_(other.held_) { other.held_ = false; }
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    bool get(PyObject* obj, bool writable) {
        if (PyObject_GetBuffer(obj, &view_, writable ? PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS : PyBUF_C_CONTIGUOUS) < 0)
            return false;
        held_ = true;
        return true;
    }
    // Gives the buffer back now (under the interpreter lock); nothing may read it after.
    void release() noexcept {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
        view_ = Py_buffer{};
    }
    ByteView bytes() const noexcept {
        return ByteView(static_cast<const unsigned char*>(view_.buf), static_cast<std::size_t>(view_.len));
    }
    void* data() const noexcept { return view_.buf; }
    std::size_t size() const noexcept { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace bitframe::py
