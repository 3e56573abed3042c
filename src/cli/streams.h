// The byte streams the front end reads and writes. The real program wraps descriptors 0, 1 and 2;
// tests run the whole front end in-process over strings. A stream that wraps a descriptor says so
// through `fd()`, which is how terminal checks and no-echo reads find the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cli {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes: the count read, 0 at the end of input, -1 on failure (a read
  // interrupted by a signal counts as a failure so that Ctrl-C ends a prompt).
  virtual long read(char* buf, std::size_t n) = 0;
  // The operating-system descriptor behind the stream, or -1 when there is none.
  virtual int fd() const { return -1; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `text`; false when that failed.
  virtual bool write(std::string_view text) = 0;
  virtual int fd() const { return -1; }
  // True once a write failed because nobody reads the stream any more (a closed pipe).
  virtual bool readerGone() const { return false; }
};

// A descriptor that the caller owns (it is not closed here).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  long read(char* buf, std::size_t n) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  bool write(std::string_view text) override;
  int fd() const override { return fd_; }
  bool readerGone() const override { return readerGone_; }

 private:
  int fd_;
  bool readerGone_ = false;
};

// Input held in memory; never a terminal.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data = {}) : data_(std::move(data)) {}
  long read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Collects everything written, in memory.
class StringWriter final : public Writer {
 public:
  bool write(std::string_view text) override {
    text_.append(text);
    return true;
  }
  const std::string& str() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

}  // namespace cli
