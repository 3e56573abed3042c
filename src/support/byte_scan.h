// Finding the first byte of interest in a text sixteen bytes at a time, for the scans that run
// over whole files (the manifest's character check, JSON string encoding). A block is a vector
// of signed bytes, so every byte beyond ASCII is negative: below any ASCII bound.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace support {

using ByteBlock = signed char __attribute__((vector_size(16)));

// The offset of the first byte at or after `from` that `marks` flags; where fewer than sixteen
// bytes remain unflagged, the offset of the first of them, for the caller to go on byte by byte.
// `marks` maps a block to one that is nonzero at each flagged byte.
template <class Marks>
std::size_t firstMarked(std::string_view s, std::size_t from, Marks marks) {
  for (; from + 16 <= s.size(); from += 16) {
    ByteBlock block;
    std::memcpy(&block, s.data() + from, 16);
    const ByteBlock flagged = marks(block);
    std::uint64_t half[2];
    std::memcpy(half, &flagged, 16);
    if ((half[0] | half[1]) == 0) continue;
    // The lowest byte of each half is the first in memory.
    if constexpr (std::endian::native == std::endian::little) {
      const int bit = half[0] ? std::countr_zero(half[0]) : 64 + std::countr_zero(half[1]);
      from += static_cast<std::size_t>(bit) / 8;
    }
    return from;
  }
  return from;
}

}  // namespace support
