/*
 * Checks how values become terminal text and how typed or piped input is read back. Text is
 * cleaned of control characters on its way out, then laid out as lines, tables or JSON; errors
 * come back as values. In-memory streams serve for the layout and line reading, but telling a
 * terminal from a pipe and hiding a secret need real descriptors, so those tests open a pipe,
 * /dev/null and a pseudo-terminal.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/output.h"
#include "cli_test_util.h"
#include "support/json.h"

namespace cli {
namespace {

using support::Array;
using support::Json;
using support::Number;
using support::Object;

TEST(Clean, ReplacesControlsKeepsLayout) {
  EXPECT_EQ(clean("a\tb\nc\rd"), "a\tb\nc\rd");
  // Only the escape byte is replaced; the rest stays as plain text and no longer changes the
  // colour.
  EXPECT_EQ(clean("\x1b[31mred"), "\xEF\xBF\xBD[31mred");
  // The length is given because a plain literal would end at the NUL.
  EXPECT_EQ(clean(std::string("nul\0x", 5)), "nul\xEF\xBF\xBDx");
  EXPECT_EQ(clean("del\x7f"), "del\xEF\xBF\xBD");
  EXPECT_EQ(clean("c1\xC2\x9B"), "c1\xEF\xBF\xBD");        // U+009B, a C1 control
  // Each invalid byte gets its own mark, whereas the two bytes of U+009B above form one character
  // and get one.
  EXPECT_EQ(clean("bad\xff\xfe"), "bad\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(clean("caf\xC3\xA9 \xE2\x9C\x93"), "caf\xC3\xA9 \xE2\x9C\x93");
}

TEST(OutputRecord, LinesAndModes) {
  Streams s;
  s.o.printf("%s has %d %-5s|", "stack", 3, "envs");
  s.o.info("progress %s", "note");
  // Arguments are cleaned as well as the format, so a title sequence inside a value cannot reach
  // the terminal.
  s.o.warnf("careful: %s", "\x1b]0;title\x07");
  s.o.errorf("failed\twith\ttabs");
  EXPECT_EQ(s.out.str(), "stack has 3 envs |\nprogress note\n");
  EXPECT_EQ(s.err.str(),
            "warning: careful: \xEF\xBF\xBD]0;title\xEF\xBF\xBD\n"
            "error: failed\twith\ttabs\n");

  Streams quiet;
  quiet.o.quiet = true;
  quiet.o.info("hidden");
  quiet.o.printf("shown");
  EXPECT_EQ(quiet.out.str(), "shown\n");

  Streams json;
  json.o.json = true;
  json.o.info("hidden");
  EXPECT_EQ(json.out.str(), "");
}

TEST(OutputRecord, PrintJSON) {
  Streams s;
  Object inner{{"z", Json(Array{})}, {"y", Json(Object{})}};
  // The number keeps all its digits and the final zero, which a double could not hold. Keys are
  // written sorted although "b" is given first, and <, > and & are not escaped.
  Object doc{{"b", Json(Number{"12345678901234567890.50"})},
             {"a", Json("<tag> & \"q\"\n")},
             {"c", Json(Array{Json(true), Json(nullptr)})},
             {"d", Json(inner)}};
  ASSERT_TRUE(s.o.printJSON(Json(doc)).has_value());
  EXPECT_EQ(s.out.str(),
            "{\n"
            "  \"a\": \"<tag> & \\\"q\\\"\\n\",\n"
            "  \"b\": 12345678901234567890.50,\n"
            "  \"c\": [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"d\": {\n"
            "    \"y\": {},\n"
            "    \"z\": []\n"
            "  }\n"
            "}\n");

  Streams bad;
  // Infinity has no JSON form. The error must come before any output, so that a reader never gets
  // half a document.
  auto r = bad.o.printJSON(Json(Object{{"x", Json(1.0 / 0.0)}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::get<PlainError>(r.error()).message, "Could not encode the response.");
  EXPECT_EQ(bad.out.str(), "");
}

TEST(Format, Values) {
  EXPECT_EQ(format(nullptr), "-");
  EXPECT_EQ(format(Json()), "-");
  EXPECT_EQ(format(Json("")), "-");
  // A control character is not the same as no value: it shows as the replacement mark, not as a
  // dash.
  EXPECT_EQ(format(Json("\x07")), "\xEF\xBF\xBD");
  EXPECT_EQ(format(Json("text")), "text");
  EXPECT_EQ(format(Json(true)), "yes");
  EXPECT_EQ(format(Json(false)), "no");
  EXPECT_EQ(format(Json(Number{"0042"})), "0042");
  EXPECT_EQ(format(Json(-7)), "-7");
  // Only an outer null becomes a dash; within a list it is `<nil>`, and booleans there stay true
  // or false instead of yes or no.
  EXPECT_EQ(format(Json(Array{Json("a"), Json(1), Json(nullptr), Json(false)})), "[a 1 <nil> false]");
  EXPECT_EQ(format(Json(Object{{"b", Json(Array{})}, {"a", Json("x y")}})), "map[a:x y b:[]]");
}

TEST(StripNewlines, CollapsesWhiteSpace) {
  // The no-break space counts as white space too. The literal is split after it because the f of
  // "four" is a hex digit.
  EXPECT_EQ(stripNewlines(Json("  one\ntwo\r\n\tthree\xC2\xA0" "four  ")), Json("one two three four"));
  EXPECT_EQ(stripNewlines(Json("\x1b" "x")), Json("\xEF\xBF\xBDx"));
  EXPECT_EQ(stripNewlines(Json(5)), Json(5));
}

TEST(Table, Layout) {
  EXPECT_EQ(table({"OP", "KIND", "NAME", "DETAIL"}, {}), "OP  KIND  NAME  DETAIL\n--  ----  ----  ------");

  // Short rows are filled with dashes and cells beyond the headers are dropped. A line break
  // inside a cell becomes a blank, so a row stays on one line. Widths count bytes here: the
  // accented name has four characters but five bytes, which makes its column five wide.
  std::vector<std::vector<Json>> rows = {
      {Json("create"), Json("worker"), Json("api"), Json("")},
      {Json("delete"), Json("kv")},
      {Json("update"), Json("db"), Json("caf\xC3\xA9"), Json("multi\nline"), Json("ignored")},
  };
  EXPECT_EQ(table({"OP", "KIND", "NAME", "DETAIL"}, rows),
            "OP      KIND    NAME   DETAIL\n"
            "------  ------  -----  ----------\n"
            "create  worker  api    -\n"
            "delete  kv      -      -\n"
            "update  db      caf\xC3\xA9  multi line");
}

TEST(JoinRow, PadsAndTrims) {
  // "a" is padded to three and followed by a gap of two, hence four blanks before "bb". The
  // padding of the last cells is trimmed away.
  EXPECT_EQ(joinRow({"a", "bb", ""}, {3, 3, 4}), "a    bb");
  // A cell wider than its column is kept whole and shifts the rest.
  EXPECT_EQ(joinRow({"toolong", "x"}, {3, 1}), "toolong  x");
}

TEST(IssueText, Cases) {
  struct Case {
    Object issue;
    std::string want;
  };
  // The text is the first of message, detail and code that is non-empty text; a message of 3 is
  // passed over. The path goes in front unless it is `<root>` or not text, and it stays even when
  // no text follows, as in "p: ".
  std::vector<Case> cases = {
      {{{"path", Json("workers.api")}, {"message", Json("Bad.")}}, "workers.api: Bad."},
      {{{"path", Json("<root>")}, {"message", Json("Bad.")}}, "Bad."},
      {{{"message", Json("")}, {"detail", Json("From detail.")}}, "From detail."},
      {{{"message", Json(3)}, {"detail", Json("")}, {"code", Json("some_code")}}, "some_code"},
      {{{"path", Json(7)}, {"code", Json("")}}, ""},
      {{{"path", Json("p")}}, "p: "},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(issueText(c.issue), c.want);
}

TEST(ReadLine, InMemory) {
  StringReader crlf("token-value\r\nnext line\n");
  EXPECT_EQ(readLine(crlf).value_or("?"), "token-value");
  StringReader last("no newline");
  EXPECT_EQ(readLine(last).value_or("?"), "no newline");
  // A blank line is a valid answer, while input that ends before any byte is an error.
  StringReader blank("\n");
  EXPECT_EQ(readLine(blank).value_or("?"), "");
  StringReader empty("");
  auto r = readLine(empty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No input was provided.");
  // A line longer than one read buffer.
  std::string longLine(10000, 'x');
  StringReader big(longLine + "\n");
  EXPECT_EQ(readLine(big).value_or("?"), longLine);
}

// A pipe whose write end has been filled and closed.
struct Pipe {
  int fds[2] = {-1, -1};
  // The content is written before anyone reads, so it has to fit the pipe's buffer or the write
  // would block. Closing the write end is what lets a reader see the end of input.
  explicit Pipe(const std::string& content) {
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], content.data(), content.size()), static_cast<long>(content.size()));
    ::close(fds[1]);
  }
  ~Pipe() { ::close(fds[0]); }
};

TEST(ReadSecret, PipedInputIsReadWhole) {
  Pipe p("first\nsecond\r\n\n");
  FdReader in(p.fds[0]);
  StringWriter prompt;
  EXPECT_FALSE(isTerminal(in));
  // Line ends are stripped from the end only; the one inside the secret stays, so multi-line
  // values survive.
  EXPECT_EQ(readSecret(in, prompt, "Value: ").value_or("?"), "first\nsecond");
  EXPECT_EQ(prompt.str(), "");  // no prompt when nobody is typing

  // An empty pipe gives an empty secret, not the error that readLine reports for empty input.
  Pipe empty("");
  FdReader emptyIn(empty.fds[0]);
  EXPECT_EQ(readSecret(emptyIn, prompt, "Value: ").value_or("?"), "");
}

TEST(ReadSecret, InMemoryInputIsRefused) {
  StringReader in("secret\n");
  StringWriter prompt;
  auto r = readSecret(in, prompt, "Value: ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No input was provided.");
}

TEST(IsTerminal, DevNullIsNotATerminal) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  FdReader in(fd);
  EXPECT_FALSE(isTerminal(in));
  ::close(fd);
}

// Calls back on every write, so a test can type into a terminal once the prompt shows.
class HookWriter final : public Writer {
 public:
  std::function<void(std::string_view)> hook;
  std::string text;
  bool write(std::string_view t) override {
    text.append(t);
    if (hook) hook(t);
    return true;
  }
};

TEST(ReadSecret, TerminalInputIsNotEchoed) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  FdReader in(slave);
  EXPECT_TRUE(isTerminal(in));
  HookWriter prompt;
  // The secret is typed the moment the prompt is written. A terminal echoes input as it arrives,
  // so echo has to be off before the prompt appears. The exact comparison keeps the later newline
  // from typing it twice.
  prompt.hook = [&](std::string_view t) {
    if (t == "Velmora token: ") {
      ASSERT_EQ(::write(master, "s3cret\n", 7), 7);
    }
  };
  auto r = readSecret(in, prompt, "Velmora token: ");
  EXPECT_EQ(r.value_or("?"), "s3cret");
  // The newline after the prompt comes from readSecret, because the user's own Enter is not
  // echoed.
  EXPECT_EQ(prompt.text, "Velmora token: \n");

  // Nothing typed came back to the screen, and echo is on again afterwards.
  pollfd p{master, POLLIN, 0};
  std::string echoed;
  // A timeout of 0 ends the loop once nothing is waiting, where a plain read could block.
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    char buf[256];
    auto n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    echoed.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(echoed.find("s3cret"), std::string::npos) << echoed;
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);

  ::close(slave);
  ::close(master);
}

TEST(PromptLine, WritesPromptThenReads) {
  StringReader in("y\n");
  StringWriter err;
  EXPECT_EQ(promptLine(in, err, "Destroy a/b? [y/N] ").value_or("?"), "y");
  EXPECT_EQ(err.str(), "Destroy a/b? [y/N] ");
}

}  // namespace
}  // namespace cli
