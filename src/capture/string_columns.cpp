// Text columns written into numpy StringDType arrays.
//
// numpy's C interface packs one text at a time (NpyString_pack), and for a
// column of short texts that call costs several times what the column loop
// spends on the text. So where numpy's own layout is the one described below,
// a text is written straight into an element that holds nothing yet, the
// bytes that NpyString_pack would have written. The layout is numpy's, not
// part of its interface: it is checked the first time against NpyString_pack
// and NpyString_load, on an array of its own, and when anything differs every
// text goes through NpyString_pack. Texts of over 255 bytes, and texts into
// any other layout, always do.
//
// The elements are never read first: a fresh array's elements hold nothing
// (the sinks are only for those), and reading each before writing it costs
// the page faults of a fresh array twice over (a column of 1.7 million
// 1-byte texts took 2.6 ms with the check, 2.2 without).
//
// An element is 16 bytes; a fresh one is all zeros (the empty string) and
// owns no memory. A text of up to 15 bytes is kept inside its element, with
// its length and flags in the last byte:
//
//   byte:  0 ............ n-1 | n ...... 14 | 15
//          the text's bytes   | zeros       | flags | n
//
// A text of 16 to 255 bytes lives in the arena of the array's allocator: its
// length in one byte, then its bytes, after the arena's earlier texts. Its
// element holds the offset of those bytes in the arena, then a word of the
// length with the flags in its last byte:
//
//   element:   offset (8 bytes) | length (7 bytes) | flags
//   allocator: malloc | free | realloc | arena: cursor | size | buffer | lock
//
// `cursor` bytes of the arena's `size` are used; the arena grows through the
// allocator's own realloc, as numpy grows it.
#include "capture/string_columns.hpp"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "py/pyref.hpp"

namespace bitframe::capture {
namespace {

using py::PyRef;

constexpr std::size_t element_size = 16;

enum class Probe : std::uint8_t { unknown, usable, refused };

// Texts of up to 15 bytes, kept inside their elements.
struct ShortTexts {
    static constexpr std::size_t most = element_size - 1;
    Probe state = Probe::unknown;
    unsigned char flags = 0;  // the last byte's flags, beside the length

    // The element for a text of n <= 15 bytes, from its 16-byte slot (the
    // text, then zeros: AsciiRun's slots).
    void write_slot(unsigned char* e, const unsigned char* slot, std::size_t n) const noexcept {
        unsigned char packed[element_size];
        std::memcpy(packed, slot, element_size);
        packed[most] = static_cast<unsigned char>(flags | n);
        std::memcpy(e, packed, element_size);
    }
    void write(unsigned char* e, const char* text, std::size_t n) const noexcept {
        unsigned char slot[element_size] = {};
        copy_few_bytes(slot, reinterpret_cast<const unsigned char*>(text), n);
        write_slot(e, slot, n);
    }

    // Under the interpreter lock, with an allocator held: packs into
    // elements of its own, which own no memory.
    bool probe(npy_string_allocator* allocator) noexcept {
        static const char text[] = "0123456789abcde";
        alignas(16) unsigned char packed[element_size], mine[element_size];
        std::memset(packed, 0, element_size);
        if (NpyString_pack(allocator, reinterpret_cast<npy_packed_static_string*>(packed), text, 1) != 0) return false;
        const unsigned char learned = static_cast<unsigned char>(packed[most] & ~most);
        if (learned == 0 || (packed[most] & most) != 1) return false;
        flags = learned;
        for (std::size_t n = 1; n <= most; ++n) {
            std::memset(packed, 0, element_size);
            if (NpyString_pack(allocator, reinterpret_cast<npy_packed_static_string*>(packed), text, n) != 0)
                return false;
            write(mine, text, n);
            npy_static_string loaded{0, nullptr};
            if (std::memcmp(packed, mine, element_size) != 0 ||
                NpyString_load(allocator, reinterpret_cast<npy_packed_static_string*>(mine), &loaded) != 0 ||
                loaded.size != n || std::memcmp(loaded.buf, text, n) != 0)
                return false;
        }
        return true;
    }
};

// Texts of 16 to 255 bytes, in the arena.
struct ArenaTexts {
    static constexpr std::size_t least = element_size, most = 255;
    static_assert(least >= 16, "put copies a text in 16-byte pieces");
    // The allocator's words before the arena: malloc, free, realloc.
    static constexpr std::size_t arena_at = 3 * sizeof(void*);
    using Realloc = void* (*)(void*, std::size_t);
    struct Arena {
        std::size_t cursor, size;
        unsigned char* buffer;
    };
    static_assert(sizeof(Arena) == 3 * sizeof(std::size_t));

    Probe state = Probe::unknown;
    unsigned char flags = 0;  // the length word's last byte

    static Arena load(const npy_string_allocator* a) noexcept {
        Arena arena;
        std::memcpy(&arena, reinterpret_cast<const unsigned char*>(a) + arena_at, sizeof arena);
        return arena;
    }
    static void store(npy_string_allocator* a, const Arena& arena) noexcept {
        std::memcpy(reinterpret_cast<unsigned char*>(a) + arena_at, &arena, sizeof arena);
    }
    static void store_cursor(npy_string_allocator* a, std::size_t cursor) noexcept {
        std::memcpy(reinterpret_cast<unsigned char*>(a) + arena_at, &cursor, sizeof cursor);
    }
    static Realloc realloc_of(const npy_string_allocator* a) noexcept {
        Realloc r;
        std::memcpy(&r, reinterpret_cast<const unsigned char*>(a) + 2 * sizeof(void*), sizeof r);
        return r;
    }

    // The arena made `size` bytes long, for texts from `cursor` on. A large
    // stretch is offered huge pages before it is written: its pages are new
    // (the realloc's own), and faulting them in 4 KB at a time costs more
    // than the texts' copying.
    static bool resize(npy_string_allocator* a, Arena& arena, std::size_t size) noexcept {
        auto* buffer = static_cast<unsigned char*>(realloc_of(a)(arena.buffer, size));
        if (buffer == nullptr) return false;
        arena.buffer = buffer;
        arena.size = size;
        store(a, arena);
#if defined(MADV_HUGEPAGE)
        constexpr std::size_t worth = std::size_t{4} << 20;
        if (size - arena.cursor >= worth) {
            const long page_size = sysconf(_SC_PAGESIZE);
            const auto page = static_cast<std::uintptr_t>(page_size > 0 ? page_size : 4096);
            const auto from = (reinterpret_cast<std::uintptr_t>(buffer + arena.cursor) + page - 1) / page * page;
            const auto to = reinterpret_cast<std::uintptr_t>(buffer + size) / page * page;
            // Only pages wholly inside the block; a refusal changes nothing.
            if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
        }
#endif
        return true;
    }

    // Room for `bytes` more, grown as numpy grows it: a quarter more than
    // needed (reserve_texts has grown it once for the column before).
    static bool room(npy_string_allocator* a, Arena& arena, std::size_t bytes) noexcept {
        if (arena.size - arena.cursor >= bytes) return true;
        const std::size_t need = arena.cursor + bytes;
        if (need < bytes) return false;
        std::size_t size = need + (need + 3 * 256) / 4;
        if (size < need) size = need;
        return resize(a, arena, size);
    }

    // n is `least` (16) or more.
    void put(Arena& arena, unsigned char* e, const unsigned char* text, std::size_t n) const noexcept {
        unsigned char* at = arena.buffer + arena.cursor;
        at[0] = static_cast<unsigned char>(n);
        // In 16-byte pieces, the last one ending at the text's end (a call
        // of memcpy for each text took as long as the rest of its writing).
        std::size_t i = 0;
        for (; i + 16 < n; i += 16) std::memcpy(at + 1 + i, text + i, 16);
        std::memcpy(at + 1 + n - 16, text + n - 16, 16);
        const std::uint64_t words[2] = {arena.cursor + 1, n | (std::uint64_t{flags} << 56)};
        std::memcpy(e, words, sizeof words);
        arena.cursor += n + 1;
    }

    bool write(npy_string_allocator* a, unsigned char* e, const char* text, std::size_t n) const noexcept {
        Arena arena = load(a);
        if (!room(a, arena, n + 1)) return false;
        put(arena, e, reinterpret_cast<const unsigned char*>(text), n);
        store_cursor(a, arena.cursor);
        return true;
    }

    // Under the interpreter lock. The allocator of a new array of its own is
    // taken apart, then texts packed by numpy and written here are compared,
    // byte for byte and as numpy reads them back.
    bool probe(PyArray_Descr* like) noexcept {
        if constexpr (std::endian::native != std::endian::little || sizeof(std::size_t) != 8) return false;
        // A new instance of the column's dtype has an allocator of its own,
        // with an empty arena.
        PyRef dtype = PyRef::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(Py_TYPE(like))));
        if (!dtype || !PyArray_DescrCheck(dtype.get())) {
            PyErr_Clear();
            return false;
        }
        npy_intp four = 4;
        PyRef scratch = PyRef::steal(PyArray_Empty(1, &four, reinterpret_cast<PyArray_Descr*>(dtype.release()), 0));
        if (!scratch) {
            PyErr_Clear();
            return false;
        }
        auto* array = reinterpret_cast<PyArrayObject*>(scratch.get());
        if (PyArray_DESCR(array)->type_num != NPY_VSTRING || PyDataType_ELSIZE(PyArray_DESCR(array)) != element_size ||
            PyArray_STRIDE(array, 0) != static_cast<npy_intp>(element_size))
            return false;
        npy_string_allocator* a =
            NpyString_acquire_allocator(reinterpret_cast<PyArray_StringDTypeObject*>(PyArray_DESCR(array)));
        const bool fits = probe(a, reinterpret_cast<unsigned char*>(PyArray_BYTES(array)));
        NpyString_release_allocator(a);
        return fits;
    }

    bool probe(npy_string_allocator* a, unsigned char* elements) noexcept {
        void* words[3];
        std::memcpy(words, a, sizeof words);
        Arena arena = load(a);
        if (words[0] != reinterpret_cast<void*>(&PyMem_RawMalloc) || words[1] != reinterpret_cast<void*>(&PyMem_RawFree) ||
            words[2] != reinterpret_cast<void*>(&PyMem_RawRealloc) || arena.cursor != 0 || arena.size != 0 ||
            arena.buffer != nullptr)
            return false;
        unsigned char text[most];
        for (std::size_t k = 0; k < most; ++k) text[k] = static_cast<unsigned char>('a' + k % 26);
        const auto loads_as = [&](const unsigned char* e, std::size_t n) {
            npy_static_string loaded{0, nullptr};
            return NpyString_load(a, reinterpret_cast<const npy_packed_static_string*>(e), &loaded) == 0 &&
                   loaded.size == n && std::memcmp(loaded.buf, text, n) == 0;
        };
        // numpy packs the shortest and the longest text the arena keeps,
        // one after the other.
        std::size_t cursor = 0;
        for (const std::size_t n : {least, most}) {
            unsigned char* e = elements + (n == least ? 0 : element_size);
            if (NpyString_pack(a, reinterpret_cast<npy_packed_static_string*>(e), reinterpret_cast<const char*>(text),
                               n) != 0)
                return false;
            arena = load(a);
            std::uint64_t got[2];
            std::memcpy(got, e, sizeof got);
            if (n == least) flags = static_cast<unsigned char>(got[1] >> 56);
            if (flags == 0 || got[0] != cursor + 1 || got[1] != (n | (std::uint64_t{flags} << 56)) ||
                arena.cursor != cursor + n + 1 || arena.size < arena.cursor || arena.buffer == nullptr ||
                arena.buffer[cursor] != n || std::memcmp(arena.buffer + cursor + 1, text, n) != 0 || !loads_as(e, n))
                return false;
            cursor = arena.cursor;
        }
        // Then one written here, after the arena has grown here (which may
        // move it): every text reads back.
        if (!room(a, arena, arena.size - arena.cursor + 1)) return false;
        unsigned char* e = elements + 2 * element_size;
        if (!write(a, e, reinterpret_cast<const char*>(text), 100) || !loads_as(elements, least) ||
            !loads_as(elements + element_size, most) || !loads_as(e, 100) || load(a).cursor != cursor + 101)
            return false;
        // And numpy packs after it.
        e = elements + 3 * element_size;
        if (NpyString_pack(a, reinterpret_cast<npy_packed_static_string*>(e), reinterpret_cast<const char*>(text),
                           40) != 0)
            return false;
        std::uint64_t got[2];
        std::memcpy(got, e, sizeof got);
        return got[0] == cursor + 102 && loads_as(e, 40) && load(a).cursor == cursor + 142;
    }
};

ShortTexts short_texts;
ArenaTexts arena_texts;

}  // namespace

bool strings_out(PyObject* out_obj, StringsOut& sink) {
    if (PyArray_ImportNumPyAPI() < 0) return false;
    auto* out = reinterpret_cast<PyArrayObject*>(out_obj);
    PyArray_Descr* descr = PyArray_DESCR(out);
    // Probed once, under the interpreter lock, which guards the states.
    if (short_texts.state == Probe::unknown) {
        npy_string_allocator* allocator =
            NpyString_acquire_allocator(reinterpret_cast<PyArray_StringDTypeObject*>(descr));
        const bool fits = std::endian::native == std::endian::little && short_texts.probe(allocator);
        NpyString_release_allocator(allocator);
        short_texts.state = fits ? Probe::usable : Probe::refused;
    }
    if (short_texts.state == Probe::usable && arena_texts.state == Probe::unknown)
        arena_texts.state = arena_texts.probe(descr) ? Probe::usable : Probe::refused;
    // Texts of 16 bytes or more go to numpy where the arena is not known.
    const bool direct = short_texts.state == Probe::usable && PyDataType_ELSIZE(descr) == element_size;
    sink = StringsOut{nullptr, PyArray_BYTES(out), PyArray_STRIDE(out, 0), direct};
    return true;
}

std::size_t arena_bytes(std::size_t texts, std::size_t size) noexcept {
    if (arena_texts.state != Probe::usable || size < ArenaTexts::least || size > ArenaTexts::most) return 0;
    return texts > SIZE_MAX / (size + 1) ? SIZE_MAX : texts * (size + 1);
}

void reserve_texts(npy_string_allocator* allocator, std::size_t bytes) noexcept {
    if (arena_texts.state != Probe::usable || bytes == 0) return;
    ArenaTexts::Arena arena = ArenaTexts::load(allocator);
    if (arena.size - arena.cursor >= bytes || arena.cursor + bytes < bytes) return;
    (void)ArenaTexts::resize(allocator, arena, arena.cursor + bytes);
}

bool pack_string(void* context, std::size_t i, std::string_view utf8) noexcept {
    const auto* out = static_cast<const StringsOut*>(context);
    auto* at = reinterpret_cast<unsigned char*>(out->elements + static_cast<npy_intp>(i) * out->stride);
    const std::size_t n = utf8.size();
    if (out->direct && n != 0 && n <= ShortTexts::most) {
        short_texts.write(at, utf8.data(), n);
        return true;
    }
    if (out->direct && n >= ArenaTexts::least && n <= ArenaTexts::most && arena_texts.state == Probe::usable)
        return arena_texts.write(out->allocator, at, utf8.data(), n);
    return NpyString_pack(out->allocator, reinterpret_cast<npy_packed_static_string*>(at), utf8.data(), n) == 0;
}

// How far ahead of a run's writes their lines are asked for, for writing.
// Between the numeric columns' blocks the processor does not see the texts'
// stores as streams of their own: without this, layout (c)'s 1.67 million
// 16-byte texts cost 2 ms more read with the numeric columns than read in a
// pass of their own (8.4 ms against 6.4); with it, 6.9 (at 1 KB ahead 7.1, at
// 256 bytes 7.7). Short texts gain too: (f) 5.0 ms -> 4.6.
constexpr std::size_t write_ahead = 4096;

// A run of short ASCII texts, all of one size: the arena's room for all of
// them is made before the first.
bool pack_run(void* context, const AsciiRun& run) noexcept {
    const auto* out = static_cast<const StringsOut*>(context);
    auto* at = reinterpret_cast<unsigned char*>(out->elements + static_cast<npy_intp>(run.first) * out->stride);
    const std::size_t n = run.size;
    if (out->direct && n != 0 && n <= ShortTexts::most) {
        for (std::size_t j = 0; j < run.count; ++j, at += out->stride) {
            if (j % 4 == 0) __builtin_prefetch(at + write_ahead, 1);
            short_texts.write_slot(at, run.slots + j * run.stride, n);
        }
        return true;
    }
    if (out->direct && n >= ArenaTexts::least && n <= ArenaTexts::most && arena_texts.state == Probe::usable) {
        ArenaTexts::Arena arena = ArenaTexts::load(out->allocator);
        if (!ArenaTexts::room(out->allocator, arena, run.count * (n + 1))) return false;
        for (std::size_t j = 0; j < run.count; ++j, at += out->stride) {
            if (j % 4 == 0) {
                __builtin_prefetch(at + write_ahead, 1);
                __builtin_prefetch(arena.buffer + arena.cursor + write_ahead, 1);
            }
            arena_texts.put(arena, at, run.slots + j * run.stride, n);
        }
        ArenaTexts::store_cursor(out->allocator, arena.cursor);
        return true;
    }
    for (std::size_t j = 0; j < run.count; ++j)
        if (!pack_string(context, run.first + j,
                         std::string_view(reinterpret_cast<const char*>(run.slots + j * run.stride), n)))
            return false;
    return true;
}

}  // namespace bitframe::capture
