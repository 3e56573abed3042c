// The replacements a release binary carries for glibc functions newer than the glibc it is
// linked against, checked against this machine's glibc, which has the real ones.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "compat/find_object.h"
#include "compat/random_bytes.h"

extern "C" {
extern char vmr_test___libc_single_threaded;
std::uint32_t vmr_test_arc4random() noexcept;
int vmr_test__dl_find_object(void* pc, compat::ObjectInfo* out) noexcept;
}

namespace {

int localFunction() { return 1; }

TEST(CompatRandom, EveryBitVariesAndFillsAreIndependent) {
  // A fill that leaves bytes untouched or repeats itself shows here: over 256 draws each bit of a
  // 32-bit value is set at least once and cleared at least once (failure odds 2^-250).
  std::uint32_t anySet = 0, allSet = ~0u;
  for (int i = 0; i < 256; ++i) {
    std::uint32_t v = vmr_test_arc4random();
    anySet |= v;
    allSet &= v;
  }
  EXPECT_EQ(anySet, ~0u);
  EXPECT_EQ(allSet, 0u);

  // Buffers are filled to the last byte, and two fills differ.
  std::array<std::byte, 4096> a{}, b{};
  compat::fillRandom(a);
  compat::fillRandom(b);
  EXPECT_NE(std::memcmp(a.data(), b.data(), a.size()), 0);
  std::size_t zeroTail = 0;
  for (std::size_t i = a.size(); i > 0 && a[i - 1] == std::byte{0}; --i) ++zeroTail;
  EXPECT_LT(zeroTail, 4u) << "the end of the buffer was not filled";
  compat::fillRandom({});  // an empty request returns at once
}

#ifdef DLFO_STRUCT_HAS_EH_DBASE
// The unwinder reads the structure by glibc's layout.
static_assert(sizeof(compat::ObjectInfo) == sizeof(struct dl_find_object));
static_assert(offsetof(compat::ObjectInfo, mapStart) == offsetof(struct dl_find_object, dlfo_map_start));
static_assert(offsetof(compat::ObjectInfo, mapEnd) == offsetof(struct dl_find_object, dlfo_map_end));
static_assert(offsetof(compat::ObjectInfo, linkMap) == offsetof(struct dl_find_object, dlfo_link_map));
static_assert(offsetof(compat::ObjectInfo, ehFrame) == offsetof(struct dl_find_object, dlfo_eh_frame));

TEST(CompatFindObject, AgreesWithGlibc) {
  int onStack = 0;
  static int inData = 0;
  void* libcFunction = reinterpret_cast<void*>(&std::fputs);
  struct Case {
    const char* what;
    void* pc;
  } cases[] = {
      {"this program's code", reinterpret_cast<void*>(&localFunction)},
      {"this program's data", &inData},
      {"the C library", libcFunction},
      {"the C++ runtime", reinterpret_cast<void*>(&std::terminate)},
      {"the loader", reinterpret_cast<void*>(&::_dl_find_object)},
      {"the stack", &onStack},
      {"address 0", nullptr},
      {"the last page", reinterpret_cast<void*>(~std::uintptr_t{0} & ~std::uintptr_t{0xfff})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct dl_find_object want{};
    compat::ObjectInfo got{};
    int wantRc = ::_dl_find_object(c.pc, &want);
    ASSERT_EQ(vmr_test__dl_find_object(c.pc, &got), wantRc);
    if (wantRc != 0) continue;
    EXPECT_EQ(got.ehFrame, want.dlfo_eh_frame);
    EXPECT_NE(got.ehFrame, nullptr);
    EXPECT_EQ(got.linkMap, want.dlfo_link_map);
    EXPECT_EQ(got.mapStart, want.dlfo_map_start);
    EXPECT_EQ(got.mapEnd, want.dlfo_map_end);
  }
}
#endif

TEST(CompatFindObject, FindsTheEhFrameOfThisProgram) {
  compat::ObjectInfo got{};
  ASSERT_EQ(compat::findObject(reinterpret_cast<void*>(&localFunction), &got), 0);
  auto pc = reinterpret_cast<std::uintptr_t>(&localFunction);
  EXPECT_LE(reinterpret_cast<std::uintptr_t>(got.mapStart), pc);
  EXPECT_GT(reinterpret_cast<std::uintptr_t>(got.mapEnd), pc);
  ASSERT_NE(got.ehFrame, nullptr);
  // .eh_frame_hdr starts with version 1.
  EXPECT_EQ(*static_cast<const unsigned char*>(got.ehFrame), 1);
}

TEST(CompatSingleThreaded, NeverClaimsASingleThread) {
  // libstdc++ skips atomic reference counting while this is non-zero; the replacement cannot
  // know when a second thread starts, so it must never say single-threaded.
  EXPECT_EQ(vmr_test___libc_single_threaded, 0);
}

}  // namespace
