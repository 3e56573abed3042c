// What `vmr-local dev` prints of a worker's coloured line: on a terminal the colours as written,
// ended with the line; anywhere else the text without them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "local/dev/terminal.h"

namespace {

// The terminal's output when it writes `line` of worker "api" into a file.
std::string shown(bool colour, const std::string& line) {
  std::FILE* f = std::tmpfile();
  if (!f) return "(no temporary file)";
  {
    local::dev::Terminal term(f, colour);
    term.workerLine("shop/production/api", false, line);
  }
  std::string out;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
  std::fclose(f);
  return out;
}

TEST(DevTerminal, AWorkersColoursReachATerminalOnly) {
  const std::string line = "GET / \x1b[32m200\x1b[0m \x1b[1mbold";
  EXPECT_EQ(shown(false, line), "api | GET / 200 bold\n");
  std::string onTerminal = shown(true, line);
  EXPECT_NE(onTerminal.find("| GET / \x1b[32m200\x1b[0m \x1b[1mbold\x1b[0m\n"), std::string::npos)
      << "a style left open ends with its line: " << onTerminal;
  EXPECT_EQ(shown(false, "plain ?[31m"), "api | plain ?[31m\n");
}

}  // namespace
