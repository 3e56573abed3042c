#pragma once
// Locating the loaded object (program or shared library) that contains an address, with its
// exception handling data: what glibc 2.35's _dl_find_object answers, built on the
// dl_iterate_phdr that every glibc has. The unwinder of this compiler's static libgcc asks it
// for every frame an exception passes.

#include <cstdint>

struct link_map;

namespace compat {

// The x86-64 layout of glibc's struct dl_find_object, which the unwinder fills in by address.
struct ObjectInfo {
  unsigned long long flags;
  void* mapStart;
  void* mapEnd;
  struct link_map* linkMap;
  void* ehFrame;  // start of the object's PT_GNU_EH_FRAME segment, or null
  unsigned long long reserved[7];
};

// 0 and `out` filled when `pc` lies in the address range of a loaded object; -1 otherwise.
int findObject(const void* pc, ObjectInfo* out) noexcept;

}  // namespace compat
