// Everything the program writes for the user, and everything it reads from the user, goes
// through here. Text from the service or from files is cleaned of control characters first so it
// cannot drive the terminal.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/printf.h>

#include "cli/errors.h"
#include "cli/streams.h"
#include "support/json.h"

namespace cli {

// Replaces control characters (other than tab, line feed and carriage return), DEL, the C1
// controls and invalid UTF-8 by U+FFFD.
std::string clean(std::string_view text);

// The output record of one run: the three streams and the output modes.
struct Output {
  Output(Reader& input, Writer& output, Writer& errors) : in(input), out(output), err(errors) {}

  Reader& in;
  Writer& out;  // results and JSON documents
  Writer& err;  // warnings, errors, prompts
  bool json = false;
  bool quiet = false;        // always true when json is true
  bool interactive = false;  // standard input is a terminal

  // A result line on `out` (format, clean, newline).
  template <class... Args>
  void printf(const char* format, const Args&... args) const {
    writeResult(cleanLine("", fmt::sprintf(format, args...)));
  }

  // A progress or confirmation line: dropped in quiet and JSON mode.
  template <class... Args>
  void info(const char* format, const Args&... args) const {
    if (quiet || json) return;
    writeResult(cleanLine("", fmt::sprintf(format, args...)));
  }

  // Warnings and errors: a failed write to `err` is ignored, there is nowhere left to report it.
  template <class... Args>
  void warnf(const char* format, const Args&... args) const {
    (void)err.write(cleanLine("warning: ", fmt::sprintf(format, args...)));
  }

  template <class... Args>
  void errorf(const char* format, const Args&... args) const {
    (void)err.write(cleanLine("error: ", fmt::sprintf(format, args...)));
  }

  // One indented JSON document with sorted keys on `out`, in a single write.
  Status printJSON(const support::Json& value) const;

  // Writes text that is part of the command's result to `out`. A failure is remembered, so
  // that the command cannot end in success when its result never arrived (`resultStatus`).
  void writeResult(std::string_view text) const;

  // True once a result write failed; long-running commands stop when nobody gets their output.
  bool resultLost() const { return resultLost_; }

  // The error for a lost result: "Could not write the output.", or, when the reader closed
  // the pipe (`vmr logs 5 | head -1`), an error that ends the command quietly. Success when
  // every result write arrived.
  Status resultStatus() const;

 private:
  static std::string cleanLine(std::string_view prefix, const std::string& text);

  mutable bool resultLost_ = false;
};

// Display text of one value; `nullptr` stands for an absent value.
std::string format(const support::Json* value);
std::string format(const support::Json& value);

// The generic one-line text of a value, uncleaned: lists as "[a b]", objects as "map[k:v]",
// booleans as true/false, null as "<nil>", text as it is.
std::string genericText(const support::Json& value);

// Text values cleaned and flattened onto one line; other values unchanged.
support::Json stripNewlines(const support::Json& value);

// Column-aligned table (widths in bytes), header and dashes first, no final newline.
std::string table(const std::vector<std::string>& headers,
                  const std::vector<std::vector<support::Json>>& rows);

std::string joinRow(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths);

// One line for an issue object of a service answer: "path: message" or the message alone.
std::string issueText(const support::Object& issue);

// The only error the input functions return.
inline constexpr std::string_view kNoInput = "No input was provided.";

// One line without its line ending. Fails on a read error or when the input is empty.
std::expected<std::string, std::string> readLine(Reader& in);

// A secret: typed without echo on a terminal (prompt on `prompt`), or the whole of piped input.
std::expected<std::string, std::string> readSecret(Reader& in, Writer& prompt,
                                                   std::string_view promptText);

std::expected<std::string, std::string> promptLine(Reader& in, Writer& prompt,
                                                   std::string_view promptText);

// True when the stream is a terminal.
bool isTerminal(const Reader& in);

}  // namespace cli
