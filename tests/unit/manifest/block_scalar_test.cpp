// Block scalars decode to the text that the YAML 1.2 rules give. A generator writes literal and
// folded blocks with every chomping, with and without an indentation indicator, in several
// places of a document, ending the stream or followed by a comment, a document end or the next
// entry. The expected text is composed from what was generated (which lines hold text, which
// are empty, how far each is indented), never from the YAML text. The end of the stream ends
// the last line as a line break would, as in the conformance suite's cases L24T and JEF9.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "manifest/yaml.h"
#include "support/utf8.h"

namespace {

using manifest::yaml::Value;

// Every text of a decoded value (mapping keys included), in document order.
void collectTexts(const Value& v, std::vector<std::string>& out) {
  if (const auto* s = std::get_if<std::string>(&v.v)) {
    out.push_back(*s);
  } else if (const auto* seq = std::get_if<Value::Sequence>(&v.v)) {
    for (const auto& item : *seq) collectTexts(item, out);
  } else if (const auto* map = std::get_if<Value::Mapping>(&v.v)) {
    for (const auto& e : *map) {
      collectTexts(e.key, out);
      collectTexts(e.value, out);
    }
  }
}

std::set<char32_t> charactersOf(std::string_view text) {
  std::set<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto r = support::decodeRune(text.substr(i));
    out.insert(r.valid ? r.cp : 0xFFFFFFFF);
    i += r.size > 0 ? r.size : 1;
  }
  return out;
}

// The texts of a stream's single document, or a test failure.
std::vector<std::string> decodedTexts(const std::string& yaml) {
  auto docs = manifest::yaml::decodeDocuments(yaml);
  std::vector<std::string> texts;
  EXPECT_TRUE(docs.has_value()) << yaml << (docs ? "" : docs.error().message);
  if (!docs) return texts;
  EXPECT_EQ(docs->size(), 1u) << yaml;
  for (const auto& d : *docs) collectTexts(d, texts);
  // No value holds a character that its document does not contain.
  const auto allowed = charactersOf(yaml);
  for (const auto& t : texts)
    for (char32_t c : charactersOf(t))
      EXPECT_TRUE(allowed.contains(c)) << "U+" << std::hex << static_cast<unsigned>(c)
                                       << " in " << testing::PrintToString(t) << " from "
                                       << testing::PrintToString(yaml);
  return texts;
}

TEST(BlockScalar, AtTheEndOfTheStream) {
  const struct {
    std::string yaml;
    std::string want;
  } cases[] = {
      // An empty block as the last line, with and without its line break.
      {"NOTE: |\n", ""},
      {"NOTE: >1\n", ""},
      {"NOTE: >+\n", ""},
      {"NOTE: |-\n", ""},
      {"NOTE: |", ""},
      {"NOTE: >+", ""},
      {"NOTE: |+\n\n", "\n"},
      // A more indented line after an empty one keeps both line breaks.
      {"a: >\n x\n\n  y\n", "x\n\n y\n"},
      {"a: >+\n  c d\n \n   c d\n", "c d\n\n c d\n"},
      {"a: >2\n  x\n\n   y\n\n  z\n", "x\n\n y\n\nz\n"},
      // The last line without its line break.
      {"a: |\n x", "x\n"},
      {"a: >-\n x\n y", "x y"},
  };
  for (const auto& c : cases) {
    const auto texts = decodedTexts(c.yaml);
    ASSERT_EQ(texts.size(), 2u) << testing::PrintToString(c.yaml);
    EXPECT_EQ(texts[1], c.want) << testing::PrintToString(c.yaml);
  }
}

// ---- property ----

enum class LineKind {
  text,    // indented text: the content indentation, maybe more, and a word
  empty,   // spaces up to the content indentation, or none
  spaces,  // only spaces, more than the content indentation: content of its own
};

struct Line {
  LineKind kind;
  std::string content;  // what the line holds beyond the content indentation
  int spaces = 0;       // for an empty line
};

// Where the block stands: what comes before its header, the indentation of the collection that
// holds it, what may follow it as the next entry, and the position of its text among the
// document's texts.
struct Place {
  const char* before;
  int parentIndent;
  const char* next;  // nullptr at the root of a document, where the stream ends after it
  std::size_t index;
};

// An indentation indicator at the root of a document counts from column 0, as the parser counts
// it (YAML's own rules count from -1, one column further left).
const Place kPlaces[] = {
    {"--- ", 0, nullptr, 0},
    {"key: ", 0, "other: v", 1},
    {"outer:\n  key: ", 2, "  other: v", 2},
    {"- ", 0, "- v", 0},
    {"- - ", 2, "  - v", 0},
    {"- key: ", 2, "  other: v", 1},
};

// Properties before the indicator; the anchor's name holds both indicator characters.
const char* const kProperties[] = {"", "", "!!str ", "&a ", "&a|> "};

const char* const kWords[] = {"x",           "two words", "trailing ", "a # not a comment",
                              "tab\tinside", "\xc3\xa9t\xc3\xa9", "- dash", "key: value"};

struct Case {
  std::string yaml;
  std::string want;
  std::size_t index;
  // libfyaml would read the next entry as the block's text (see manifest/block_scalar.h): the
  // document is refused instead.
  bool refused = false;
};

// The text the rules give: lines after the indentation, folded or kept, then chomped.
std::string expectedText(bool folded, char chomping, const std::vector<Line>& lines) {
  std::size_t last = lines.size();  // the last line with content
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].kind != LineKind::empty) last = i;
  std::string out;
  if (last == lines.size()) {
    // No content: only a kept block has anything, a line break for each line.
    return chomping == '+' ? std::string(lines.size(), '\n') : "";
  }
  // A folded line break becomes a space between two lines that start with text, and disappears
  // before empty lines; every other one is kept.
  auto startsWithText = [](const Line& l) {
    return l.kind == LineKind::text && l.content[0] != ' ' && l.content[0] != '\t';
  };
  const Line* previous = nullptr;
  int emptyRun = 0;
  for (std::size_t i = 0; i <= last; ++i) {
    const Line& l = lines[i];
    if (l.kind == LineKind::empty) {
      ++emptyRun;
      continue;
    }
    if (previous == nullptr) {
      out += std::string(emptyRun, '\n');
    } else if (folded && startsWithText(*previous) && startsWithText(l)) {
      out += emptyRun == 0 ? std::string(" ") : std::string(emptyRun, '\n');
    } else {
      out += std::string(emptyRun + 1, '\n');
    }
    out += l.content;
    previous = &l;
    emptyRun = 0;
  }
  if (chomping == '-') return out;
  out += '\n';
  if (chomping == '+') out += std::string(lines.size() - 1 - last, '\n');
  return out;
}

Case randomCase(std::mt19937& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto pickOf = [&](const auto& options) {
    return options[pick(0, static_cast<int>(std::size(options)) - 1)];
  };
  const Place& place = pickOf(kPlaces);
  const bool folded = pick(0, 1) == 1;
  const char chomping = "\0-+"[pick(0, 2)];
  const int indicator = pick(0, 1) == 1 ? pick(1, 9) : 0;
  // The content indentation: given by the indicator, else that of the first text line.
  const int n = indicator > 0 ? place.parentIndent + indicator
                              : place.parentIndent + pick(1, 3);

  std::vector<Line> lines;
  bool sawText = false;
  for (int i = pick(0, 6); i > 0; --i) {
    const int roll = pick(0, 9);
    if (roll < 5) {
      // Indicated indentation lets the first text line be indented further; detected does not.
      const int more = indicator == 0 && !sawText ? 0 : std::max(0, pick(-3, 2));
      lines.push_back({LineKind::text, std::string(more, ' ') + pickOf(kWords)});
      sawText = true;
    } else if (roll < 8 || (indicator == 0 && !sawText)) {
      lines.push_back({LineKind::empty, "", pick(0, n)});
    } else {
      lines.push_back({LineKind::spaces, std::string(pick(1, 2), ' ')});
    }
  }
  // Without text, a detected indentation is never settled: every line is empty, whatever its
  // spaces.
  const bool content = sawText || indicator > 0;

  // What follows the block: a comment (less indented than the content), a document end, the
  // next entry of the collection, or nothing. At the root of a document nothing does: a line at
  // column 0 may be content there, and libfyaml refuses some document ends after a root block
  // ("--- |-" then "...": an error, never a wrong value; no manifest is a lone block scalar).
  enum { nothing, comment, documentEnd, nextEntry } follower =
      static_cast<decltype(nothing)>(pick(0, 3));
  if (place.next == nullptr) follower = nothing;
  auto written = [&](const Line& l) {
    if (l.kind == LineKind::empty) return std::string(content ? l.spaces : 0, ' ');
    return std::string(n, ' ') + l.content;
  };
  // Only a stream can end without the last line break; a last line of nothing would vanish.
  const bool finalBreak = follower != nothing || pick(0, 2) > 0 ||
                          (!lines.empty() && written(lines.back()).empty());
  const std::string br = pick(0, 4) == 0 ? "\r\n" : "\n";

  std::string header = folded ? ">" : "|";
  std::string indicators;
  if (indicator > 0) indicators += static_cast<char>('0' + indicator);
  if (chomping) indicators.insert(pick(0, 1) == 1 ? indicators.size() : 0, 1, chomping);
  header += indicators;
  if (pick(0, 4) == 0) header += "  # a comment | >";

  std::string yaml = place.before;
  for (std::size_t i = 0; i < yaml.size(); ++i)
    if (yaml[i] == '\n') yaml.replace(i, 1, br), i += br.size() - 1;
  yaml += pickOf(kProperties) + header;
  for (const Line& l : lines) yaml += br + written(l);
  if (finalBreak) yaml += br;
  if (follower == comment) yaml += "# the end" + br;
  if (follower == documentEnd) yaml += "..." + br;
  if (follower == nextEntry) yaml += std::string(place.next) + br;

  const bool refused = indicator == 0 && !sawText && follower == nextEntry && place.parentIndent > 0;
  return {yaml, expectedText(folded, chomping, lines), place.index, refused};
}

TEST(BlockScalar, DecodesToTheTextTheRulesGive) {
  std::mt19937 rng(20260114);
  int refused = 0;
  for (int i = 0; i < 4000; ++i) {
    const Case c = randomCase(rng);
    if (c.refused) {
      auto docs = manifest::yaml::decodeDocuments(c.yaml);
      ASSERT_FALSE(docs.has_value()) << testing::PrintToString(c.yaml);
      EXPECT_NE(docs.error().message.find("has no text, and this line is not indented under it"),
                std::string::npos)
          << docs.error().message;
      ++refused;
      continue;
    }
    const auto texts = decodedTexts(c.yaml);
    ASSERT_GT(texts.size(), c.index) << testing::PrintToString(c.yaml);
    ASSERT_EQ(texts[c.index], c.want) << testing::PrintToString(c.yaml);
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
