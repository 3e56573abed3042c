// Worker output keeps its colours and styles and nothing else that would steer a terminal; each
// reader gets them as it can show them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/runtime/output_log.h"
#include "local/runtime/reporter.h"

namespace {

using local::runtime::keptText;
using local::runtime::OutputLog;
using local::runtime::withoutStyles;

// A complete style sequence stays byte for byte, another complete sequence goes whole, and a
// control byte that belongs to neither becomes one "?" while the text around it stays. In the case
// with a control byte inside a CSI, ESC gives "?", "[3" stays, the carriage return gives "?" and
// "1m" stays, so "?[3?1m" is kept and the line is not styled.
TEST(OutputStyles, ColoursStayAndOtherControlSequencesGo) {
  struct Case {
    const char* what;
    std::string written;
    std::string kept;
    bool styled;
  };
  const Case cases[] = {
      {"a request logger's status", "GET / \x1b[32m200\x1b[0m 3 ms", "GET / \x1b[32m200\x1b[0m 3 ms", true},
      {"parameters with colons and defaults", "\x1b[38;2;255;0;0mred\x1b[m \x1b[4:3mcurly\x1b[24m",
       "\x1b[38;2;255;0;0mred\x1b[m \x1b[4:3mcurly\x1b[24m", true},
      {"plain text and tabs", "a\tb", "a\tb", false},
      {"cursor moves and erasing", "\x1b[2J\x1b[1;1Hforged\x1b[K\x1b[3A", "forged", false},
      {"a private CSI ending in m", "\x1b[>4;2mkeys", "keys", false},
      {"a CSI ending in m after an intermediate", "\x1b[1 mx", "x", false},
      {"a window title ended by BEL", "\x1b]0;owned\x07" "after", "after", false},
      {"a hyperlink ended by ST", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link", false},
      {"a device control string", "\x1bPq#0\x1b\\x", "x", false},
      {"a character set and a reset", "\x1b(Bx\x1b" "cy", "xy", false},
      {"other control characters", "a\rb\x01\x7f" "c", "a?b??c", false},
      {"a lone ESC at the end", "done\x1b", "done?", false},
      {"an unfinished CSI", "\x1b[31", "?[31", false},
      {"an unfinished title", "\x1b]0;t", "?]0;t", false},
      {"a control byte inside a CSI", "\x1b[3\r1m", "?[3?1m", false},
      {"UTF-8 as written", "caf\xc3\xa9 \x1b[1m\xe2\x9c\x93\x1b[0m", "caf\xc3\xa9 \x1b[1m\xe2\x9c\x93\x1b[0m", true},
  };
  for (const auto& c : cases) {
    // The flag starts as the opposite of what is expected, so a keptText that left it alone would
    // fail in styled and unstyled cases alike.
    bool styled = !c.styled;
    EXPECT_EQ(keptText(c.written, styled), c.kept) << c.what;
    EXPECT_EQ(styled, c.styled) << c.what;
  }
  // Only sequences that begin with a real ESC are taken out. The "?[31m" below is what keptText
  // leaves of a broken one, by then ordinary text.
  EXPECT_EQ(withoutStyles("GET / \x1b[32m200\x1b[0m \x1b[38;2;1;2;3mx\x1b[m"), "GET / 200 x");
  EXPECT_EQ(withoutStyles("plain ?[31m"), "plain ?[31m");
}

// Records what a reporter is told.
class Recorder final : public local::runtime::Reporter {
 public:
  // The text arrives as a view, so it is copied into a string that can be compared after the call.
  void workerLine(const std::string&, bool, std::string_view text) override { lines.emplace_back(text); }
  void workerLive(const local::runtime::DeployedWorker&, int) override {}
  std::vector<std::string> lines;
};

// Erasing a line is no style, so the first text ends at its reset both in the log and in what the
// reporter is told.
TEST(OutputStyles, TheLogKeepsTheStylesAndMarksTheLine) {
  Recorder reporter;
  OutputLog log(10, &reporter);
  log.append("demo/production/api", false, "GET / \x1b[32m200\x1b[0m\x1b[2K");
  log.append("demo/production/api", false, "plain");
  auto lines = log.read("demo/production/api", 0, 10);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "GET / \x1b[32m200\x1b[0m");
  EXPECT_TRUE(lines[0].styled);
  EXPECT_FALSE(lines[1].styled);
  // A reporter given (dev's terminal) decides what to show of them.
  EXPECT_EQ(reporter.lines, (std::vector<std::string>{"GET / \x1b[32m200\x1b[0m", "plain"}));
}

}  // namespace
