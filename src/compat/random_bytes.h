#pragma once
// Random bytes from the kernel, for the C library functions a release binary cannot take from
// the oldest glibc it supports (see glibc_names.cpp).

#include <cstddef>
#include <cstdint>
#include <span>

namespace compat {

// Fills `out` from getrandom(2), or from /dev/urandom on a kernel without it. There is no
// sensible way to go on without randomness, so a failure of both aborts, as glibc does.
void fillRandom(std::span<std::byte> out) noexcept;

std::uint32_t random32() noexcept;

}  // namespace compat
