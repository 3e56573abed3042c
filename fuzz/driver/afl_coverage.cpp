// Edge coverage for AFL++ from GCC's own instrumentation. The AFL++ GCC plugin must match the
// exact compiler build it was made for, which the distribution's packages do not always do;
// -fsanitize-coverage=trace-pc needs no plugin: GCC calls this hook at the start of every basic
// block, and the hook records the (previous block, this block) pair in AFL's shared map the way
// AFL's own instrumentation does. The fork server, the shared input and the persistent loop
// come from AFL++'s runtime and libFuzzer-style driver linked beside this file.
#include <cstdint>

extern "C" std::uint8_t* __afl_area_ptr;

namespace {
constexpr std::uintptr_t kMapMask = (1u << 16) - 1;  // AFL's default map of 64 KiB
thread_local std::uintptr_t previousBlock = 0;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uintptr_t block = (pc ^ (pc >> 12)) & kMapMask;
  __afl_area_ptr[block ^ previousBlock]++;
  previousBlock = block >> 1;
}
