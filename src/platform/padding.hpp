#pragma once

// Spare bytes kept after an answer's body. The JSON reader reads a little past the end of its
// text (it checks at build time that this is enough), so a body read with this much room is
// decoded in place, without a copy.

#include <cstddef>

namespace platform {

inline constexpr std::size_t kDecodePadding = 64;

}  // namespace platform
