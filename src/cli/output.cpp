/*
 * Cleans and lays out text for the user, and reads lines and secrets back. Values become display
 * text through format, which table uses for its cells after flattening them to one line. Result
 * writes go through writeResult, which records a failure in a flag that is not reset; resultStatus
 * later turns that flag into the command's error. On the input side, readLine and the terminal
 * branch of readSecret share one raw line reader, and all input failures are reported with the
 * same message.
 */
#include "cli/output.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>

#include "support/utf8.h"

namespace cli {

std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    support::Rune r = support::decodeRune(text);
    char32_t c = r.cp;
    bool control = support::isControl(c) && c != '\t' && c != '\n' && c != '\r';
    // Only the offending character is replaced, and what follows stays visible: an escape
    // character followed by "[2J" becomes U+FFFD followed by "[2J", which a terminal shows as
    // ordinary text.
    if (!r.valid || control) {
      support::appendUtf8(out, support::kReplacement);
    } else {
      out.append(text.substr(0, r.size));
    }
    // Progress depends on decodeRune reporting a size of at least 1 for non-empty text, for
    // invalid bytes as well; with 0 the loop would not end.
    text.remove_prefix(r.size);
  }
  return out;
}

// Only the text is cleaned, not the prefix, so prefixes must be fixed strings from the program
// itself.
std::string Output::cleanLine(std::string_view prefix, const std::string& text) {
  std::string line(prefix);
  line += clean(text);
  line += '\n';
  return line;
}

void Output::writeResult(std::string_view text) const {
  // The method is const because handlers hold a const Output, so the flag is mutable. A later
  // successful write does not clear it, as the output would still have a gap.
  if (!out.write(text)) resultLost_ = true;
}

Status Output::resultStatus() const {
  if (!resultLost_) return {};
  // Whoever closed the pipe has all they wanted; an error line would only be noise.
  if (out.readerGone()) return std::unexpected(Failure(CliError{"", 1}));
  return std::unexpected(Failure(PlainError{"Could not write the output."}));
}

Status Output::printJSON(const support::Json& value) const {
  auto text = support::encode(value, {.escapeHtml = false, .indent = true});
  if (!text) return std::unexpected(Failure(PlainError{"Could not encode the response."}));
  writeResult(*text);
  // Reports any result write lost so far in the run, not just the one for this document.
  return resultStatus();
}

namespace {

// Go-like generic text of nested values, used where a table cell holds a list or an object.
void appendGeneric(std::string& out, const support::Json& v) {
  // Nested values are written without quotes or escapes: {"a": [1, null], "b": true} becomes
  // map[a:[1 <nil>] b:true]. The lists ["a b"] and ["a", "b"] both give [a b], so the text is for
  // display and cannot be parsed back.
  if (v.isNull()) {
    out += "<nil>";
  } else if (v.isBool()) {
    out += v.asBool() ? "true" : "false";
  } else if (v.isNumber()) {
    out += v.numberText();
  } else if (v.isString()) {
    out += v.asString();
  } else if (v.isArray()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.asArray()) {
      if (!first) out += ' ';
      first = false;
      appendGeneric(out, e);
    }
    out += ']';
  } else {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v.asObject()) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      appendGeneric(out, e);
    }
    out += ']';
  }
}

}  // namespace

// The top level has its own wording: null, absent and empty text become "-", and booleans become
// yes or no. Inside a list or object the generic forms <nil>, true and false apply instead.
std::string format(const support::Json* value) {
  if (value == nullptr || value->isNull()) return "-";
  const auto& v = *value;
  if (v.isString()) {
    std::string s = clean(v.asString());
    return s.empty() ? "-" : s;
  }
  if (v.isBool()) return v.asBool() ? "yes" : "no";
  if (v.isNumber()) return v.numberText();
  std::string out;
  appendGeneric(out, v);
  return out;
}

std::string format(const support::Json& value) { return format(&value); }

std::string genericText(const support::Json& value) {
  std::string out;
  appendGeneric(out, value);
  return out;
}

support::Json stripNewlines(const support::Json& value) {
  if (!value.isString()) return value;
  std::string cleaned = clean(value.asString());
  std::string out;
  // Splitting on whitespace and rejoining with single spaces also collapses runs and trims the
  // ends: "a\n  b " becomes "a b". Text made only of whitespace becomes empty, which format then
  // shows as "-".
  for (auto piece : support::fields(cleaned)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return support::Json(std::move(out));
}

std::string joinRow(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += "  ";
    line += cells[i];
    // A cell without a matching width is not padded. With widths 4 and 6, the cells "id" and "ok"
    // give "id    ok": two spaces of padding, two between columns, and the padding at the line's
    // end removed.
    std::size_t w = i < widths.size() ? widths[i] : 0;
    if (cells[i].size() < w) line.append(w - cells[i].size(), ' ');
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string table(const std::vector<std::string>& headers,
                  const std::vector<std::vector<support::Json>>& rows) {
  // All cells are formatted before any line is joined, since the last row may still widen a
  // column. Headers ID and STATE with one row holding just 1 give the lines "ID  STATE", "--
  // -----" and "1   -".
  std::vector<std::size_t> widths;
  for (const auto& h : headers) widths.push_back(h.size());

  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<std::string> line;
    // The headers set the number of columns: a short row is filled with "-", and values beyond the
    // last header are dropped.
    for (std::size_t i = 0; i < headers.size(); ++i) {
      std::string text = i < row.size() ? format(stripNewlines(row[i])) : format(nullptr);
      widths[i] = std::max(widths[i], text.size());
      line.push_back(std::move(text));
    }
    cells.push_back(std::move(line));
  }

  std::vector<std::string> dashes;
  for (auto w : widths) dashes.emplace_back(w, '-');

  std::string out = joinRow(headers, widths);
  out += '\n';
  std::string sep;
  for (std::size_t i = 0; i < dashes.size(); ++i) {
    if (i > 0) sep += "  ";
    sep += dashes[i];
  }
  out += sep;
  for (const auto& line : cells) {
    out += '\n';
    out += joinRow(line, widths);
  }
  return out;
}

// The returned text is not cleaned, so it should reach the user through a method that cleans, such
// as printf or errorf.
std::string issueText(const support::Object& issue) {
  // Gives a null pointer for a key that is absent or not text, so an oddly typed field is treated
  // as missing. The pointer refers into the issue and is valid only as long as that is.
  auto text = [&](std::string_view key) -> const std::string* {
    auto it = issue.find(key);
    if (it == issue.end() || !it->second.isString()) return nullptr;
    return &it->second.asString();
  };
  std::string path = text("path") ? *text("path") : "";
  std::string message;
  // An empty message or detail falls through to the next choice: path "web.port", message "" and
  // detail "too big" give "web.port: too big".
  if (auto* m = text("message"); m && !m->empty()) {
    message = *m;
  } else if (auto* d = text("detail"); d && !d->empty()) {
    message = *d;
  } else if (auto* c = text("code")) {
    message = *c;
  }
  if (path.empty() || path == "<root>") return message;
  return path + ": " + message;
}

namespace {

// Removes every trailing line-end character, not just one pair, and leaves spaces alone because
// they may belong to a secret: "abc \r\n\n" becomes "abc ".
std::string trimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

std::unexpected<std::string> noInput() { return std::unexpected(std::string(kNoInput)); }

// Reads up to and including the first line feed. Bytes after it in the same chunk are dropped:
// every command reads at most one line.
std::expected<std::string, std::string> readRawLine(Reader& in) {
  std::array<char, 4096> buf;
  std::string line;
  for (;;) {
    long n = in.read(buf.data(), buf.size());
    if (n < 0) return noInput();
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    auto nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl + 1));
      return line;
    }
    line.append(chunk);
  }
  // Input that ended without a line feed still counts as a line if it held any bytes. An empty
  // line was already returned above as "\n", so pressing Enter gives an empty string rather than
  // the no-input error.
  if (line.empty()) return noInput();
  return line;
}

// Restores the terminal's settings on every way out of a no-echo read.
class EchoOff {
 public:
  // ok_ becomes true only when both the reading and the changing of the settings succeeded;
  // callers must check ok() before they read a secret.
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // Line mode is switched on explicitly so that the read returns on Enter and the terminal's own
    // erase keys keep working, even if the terminal was in another mode before.
    quiet.c_lflag |= ICANON;
    ok_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    // Without a successful change, saved_ may still be all zeros, and writing it back would wreck
    // the terminal's settings.
    if (ok_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  // A copy would restore the settings when it is destroyed, turning echo back on while the
  // original is still in use.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  termios saved_{};
  bool ok_ = false;
};

}  // namespace

bool isTerminal(const Reader& in) {
  int fd = in.fd();
  if (fd < 0) return false;
  struct stat st {};
  // Only character devices go on to the isatty check, so regular files and pipes are ruled out
  // here.
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // /dev/null is a character device too, but nobody can type into it.
  return ::isatty(fd) == 1;
}

std::expected<std::string, std::string> readLine(Reader& in) {
  auto line = readRawLine(in);
  if (!line) return line;
  return trimLineEnd(std::move(*line));
}

std::expected<std::string, std::string> readSecret(Reader& in, Writer& prompt,
                                                   std::string_view promptText) {
  int fd = in.fd();
  if (fd < 0) return noInput();
  if (::isatty(fd) == 1) {
    // Starts as the no-input error, so if echo cannot be turned off nothing is read and the secret
    // is never typed visibly.
    std::expected<std::string, std::string> line = noInput();
    {
      // Echo goes off before the prompt shows, so nothing typed after it can be echoed.
      EchoOff guard(fd);
      (void)prompt.write(promptText);
      // The guard's scope ends right after this read, so echo is back before the line break is
      // written. That break is needed because the user's own Enter was not echoed.
      if (guard.ok()) line = readRawLine(in);
    }
    (void)prompt.write("\n");
    if (!line) return line;
    return trimLineEnd(std::move(*line));
  }
  // Piped input is read to its end, and only trailing line ends are removed, so a secret of
  // several lines keeps its inner line breaks. An empty pipe yields an empty string, not an error.
  std::string all;
  std::array<char, 4096> buf;
  for (;;) {
    long n = in.read(buf.data(), buf.size());
    if (n < 0) return noInput();
    if (n == 0) break;
    all.append(buf.data(), static_cast<std::size_t>(n));
  }
  return trimLineEnd(std::move(all));
}

// The prompt is written whether or not the input is a terminal, so callers decide beforehand
// whether asking makes sense.
std::expected<std::string, std::string> promptLine(Reader& in, Writer& prompt,
                                                   std::string_view promptText) {
  (void)prompt.write(promptText);
  return readLine(in);
}

}  // namespace cli
