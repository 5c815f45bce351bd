// Text columns as Arrow lays out a large string array: the UTF-8 bytes of
// every text one after another in `data`, and int64 `offsets`, one more than
// the texts, where text i is bytes [offsets[i], offsets[i + 1]). The Dask
// reader hands them to pyarrow as they stand, with no numpy strings between.
//
// Texts are written in order: text i starts where offsets[i] says, which the
// text before it wrote (or the caller: 0 for the first, and where a copy of
// earlier texts ends). Whatever offsets[i] holds, nothing is written outside
// `data`: a text that would not fit fails its sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "decoder/column_decoder.hpp"

namespace bitframe::capture {

struct ArrowTextsOut {
    std::int64_t* offsets = nullptr;  // room for the column's elements and one more
    unsigned char* data = nullptr;
    std::uint64_t capacity = 0;       // bytes of `data`
    std::size_t first = 0;            // the column's element of the sink's text 0
};

// The sinks of decode_text_column (context: an ArrowTextsOut).
bool pack_arrow_text(void* context, std::size_t i, std::string_view utf8) noexcept;
bool pack_arrow_run(void* context, const AsciiRun& run) noexcept;

}  // namespace bitframe::capture
