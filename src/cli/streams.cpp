#include "cli/streams.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cli {

long FdReader::read(char* buf, std::size_t n) {
  auto r = ::read(fd_, buf, n);
  return r < 0 ? -1 : static_cast<long>(r);
}

bool FdWriter::write(std::string_view text) {
  while (!text.empty()) {
    auto r = ::write(fd_, text.data(), text.size());
    if (r < 0) {
      // Output must not be lost to a signal that only asked the command to stop.
      if (errno == EINTR) continue;
      if (errno == EPIPE) readerGone_ = true;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(r));
  }
  return true;
}

long StringReader::read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return static_cast<long>(k);
}

}  // namespace cli
