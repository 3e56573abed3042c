// Built with the release binary against the Debian 11 root and run inside that root by
// release_chroot_test.sh: exercises the replaced glibc symbols where glibc lacks them. Exceptions
// thrown through many frames on two threads need _dl_find_object, std::random_device needs
// arc4random, and shared_ptr copies across threads rely on __libc_single_threaded being false.
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

__attribute__((noinline)) void throwFrom(int depth) {
  if (depth == 0) throw std::runtime_error("deep");
  throwFrom(depth - 1);
}

int catchMany() {
  int caught = 0;
  for (int i = 0; i < 200; ++i) {
    try {
      throwFrom(20);
    } catch (const std::runtime_error&) {
      ++caught;
    }
  }
  return caught;
}

}  // namespace

int main() {
  int caughtHere = 0, caughtThere = 0;
  auto shared = std::make_shared<int>(0);
  std::thread other([&caughtThere, shared] {
    caughtThere = catchMany();
    for (int i = 0; i < 100000; ++i) {
      auto copy = shared;  // reference counts touched from two threads at once
    }
  });
  for (int i = 0; i < 100000; ++i) {
    auto copy = shared;
  }
  caughtHere = catchMany();
  other.join();

  std::random_device device;
  std::vector<unsigned> draws;
  for (int i = 0; i < 8; ++i) draws.push_back(device());
  bool allSame = true;
  for (unsigned d : draws) allSame = allSame && d == draws[0];

  bool ok = caughtHere == 200 && caughtThere == 200 && shared.use_count() == 1 && !allSame;
  std::printf("exceptions caught: %d and %d of 200; references left: %ld; random draws vary: %s\n",
              caughtHere, caughtThere, shared.use_count(), allSame ? "no" : "yes");
  return ok ? 0 : 1;
}
