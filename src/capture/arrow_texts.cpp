/*
 * Packs decoded UTF-8 texts back to back into one byte buffer and records where each ends. Both
 * sinks read their start from the offset stored at their first element, check the room left, copy,
 * then store the end, which is the next text's start, so calls must come in element order. A
 * refused call writes nothing.
 */
#include "capture/arrow_texts.hpp"

#include <cstring>

namespace bitframe::capture {

namespace {

// Where text k of the column starts, if `n` more bytes fit from there.
bool place(const ArrowTextsOut& out, std::size_t k, std::size_t n, std::uint64_t& at) noexcept {
    const std::int64_t start = out.offsets[k];
    // The start is bounded first, so the subtraction cannot wrap: with capacity 10 and start 8, 2
    // bytes fit and 3 do not.
    if (start < 0 || static_cast<std::uint64_t>(start) > out.capacity || n > out.capacity - start) return false;
    at = static_cast<std::uint64_t>(start);
    return true;
}

}  // namespace

bool pack_arrow_text(void* context, std::size_t i, std::string_view utf8) noexcept {
    const auto* out = static_cast<const ArrowTextsOut*>(context);
    const std::size_t k = out->first + i;
    std::uint64_t at;
    if (!place(*out, k, utf8.size(), at)) return false;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!utf8.empty()) std::memcpy(out->data + at, utf8.data(), utf8.size());
    out->offsets[k + 1] = static_cast<std::int64_t>(at + utf8.size());
    return true;
}

bool pack_arrow_run(void* context, const AsciiRun& run) noexcept {
    const auto* out = static_cast<const ArrowTextsOut*>(context);
    const std::size_t k = out->first + run.first;
    const std::size_t n = run.size;
    std::uint64_t at;
    // The whole run at once: count texts of n bytes each.
    if (run.count != 0 && (n != 0 && run.count > SIZE_MAX / n)) return false;
    if (!place(*out, k, run.count * n, at)) return false;
    unsigned char* to = out->data + at;
    // Ends sit one element after their texts: three 2-byte texts from offset 0 at k = 0 store 2,
    // 4, 6 in elements 1 to 3.
    std::int64_t* ends = out->offsets + k + 1;
    const unsigned char* from = run.slots;
    if (n <= AsciiRun::slot) {
        for (std::size_t j = 0; j < run.count; ++j, to += n, from += run.stride) {
            copy_few_bytes(to, from, n);
            at += n;
            ends[j] = static_cast<std::int64_t>(at);
        }
    } else {
        for (std::size_t j = 0; j < run.count; ++j, to += n, from += run.stride) {
            std::memcpy(to, from, n);
            at += n;
            ends[j] = static_cast<std::int64_t>(at);
        }
    }
    return true;
}

}  // namespace bitframe::capture
