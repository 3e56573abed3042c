// The C library symbols that this compiler's static C++ runtime and unwinder refer to but glibc
// 2.31 lacks, defined under their glibc names. Only the release binary links this file (it is
// built against a Debian 11 root, see cmake/release_sysroot.cmake); everywhere else the C
// library's own definitions are used. The unit tests include it with VMR_COMPAT_SYMBOL renaming
// the symbols, so the definitions themselves are tested beside glibc's.

#include <cstdint>

#include "compat/find_object.h"
#include "compat/random_bytes.h"

#ifndef VMR_COMPAT_SYMBOL
#define VMR_COMPAT_SYMBOL(name) name
#endif

extern "C" {

// glibc 2.32: whether the process has only ever had one thread, which lets libstdc++ count
// shared_ptr references without atomic operations. Nothing here keeps it true to the process,
// so it always says "maybe several threads": always the atomic path, which is correct either way.
char VMR_COMPAT_SYMBOL(__libc_single_threaded) = 0;

// glibc 2.36: used by std::random_device.
std::uint32_t VMR_COMPAT_SYMBOL(arc4random)() noexcept { return compat::random32(); }

// glibc 2.35: how the unwinder finds the exception handling data of a frame's object.
int VMR_COMPAT_SYMBOL(_dl_find_object)(void* pc, compat::ObjectInfo* out) noexcept {
  return compat::findObject(pc, out);
}

}  // extern "C"
