#include "compat/find_object.h"

#include <cstring>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

namespace compat {

namespace {

struct Search {
  std::uintptr_t pc;
  bool found = false;
  std::uintptr_t start = 0, end = 0, ehFrame = 0;
};

// The range glibc records for an object: from the page holding its first loadable segment to
// the end of its last one, gaps between the segments included.
int visit(dl_phdr_info* info, std::size_t, void* data) {
  auto* s = static_cast<Search*>(data);
  std::uintptr_t lo = UINTPTR_MAX, hi = 0, eh = 0;
  const std::uintptr_t page = static_cast<std::uintptr_t>(::getpagesize());
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      std::uintptr_t segStart = info->dlpi_addr + (ph.p_vaddr & ~(page - 1));
      std::uintptr_t segEnd = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
      if (segStart < lo) lo = segStart;
      if (segEnd > hi) hi = segEnd;
    } else if (ph.p_type == PT_GNU_EH_FRAME) {
      eh = info->dlpi_addr + ph.p_vaddr;
    }
  }
  if (lo < hi && s->pc >= lo && s->pc < hi) {
    s->found = true;
    s->start = lo;
    s->end = hi;
    s->ehFrame = eh;
    return 1;  // stops the iteration
  }
  return 0;
}

}  // namespace

int findObject(const void* pc, ObjectInfo* out) noexcept {
  Search s{reinterpret_cast<std::uintptr_t>(pc)};
  ::dl_iterate_phdr(visit, &s);
  if (!s.found) return -1;

  // The link map is what dladdr1 reports for the same address (it walks the same list).
  Dl_info dl;
  void* map = nullptr;
  if (::dladdr1(pc, &dl, &map, RTLD_DL_LINKMAP) == 0) map = nullptr;

  std::memset(out, 0, sizeof *out);
  out->mapStart = reinterpret_cast<void*>(s.start);
  out->mapEnd = reinterpret_cast<void*>(s.end);
  out->linkMap = static_cast<struct link_map*>(map);
  out->ehFrame = reinterpret_cast<void*>(s.ehFrame);
  return 0;
}

}  // namespace compat
