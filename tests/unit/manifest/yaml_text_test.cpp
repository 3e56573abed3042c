// YAML 1.2 as users write it: characters that only LF and CR may break lines around, anchor
// names, byte-order marks, flow scalars that start with indicators, and a property test that any
// Unicode text survives decoding and canonical JSON unchanged in every scalar style.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "manifest/yaml.h"
#include "support/json.h"
#include "support/utf8.h"

namespace {

using support::Json;

const std::string kNEL = "\xc2\x85";
const std::string kLS = "\xe2\x80\xa8";
const std::string kPS = "\xe2\x80\xa9";
const std::string kBOM = "\xef\xbb\xbf";

// The manifest map of `yaml` as canonical JSON, or the error message.
std::string canonical(const std::string& yaml) {
  auto map = manifest::decodeManifestYAML(yaml);
  if (!map) return "error: " + map.error().message;
  auto bytes = manifest::CanonicalJSON(Json(std::move(*map)));
  return bytes ? *bytes : "error: " + bytes.error();
}

TEST(YamlText, WhatUsersWriteDecodesAsWritten) {
  const struct {
    std::string name;
    std::string yaml;
    std::string want;
  } cases[] = {
      // Only LF and CR break lines; NEL, LS and PS are ordinary characters in every style.
      {"NEL in double quotes", "a: \"a" + kNEL + "b\"\n", "{\"a\":\"a" + kNEL + "b\"}"},
      {"NEL in single quotes", "a: 'a" + kNEL + "b'\n", "{\"a\":\"a" + kNEL + "b\"}"},
      {"PS ending a plain scalar", "a: x" + kPS + "\n", R"({"a":"x\u2029"})"},
      {"LS inside a plain scalar", "a: x" + kLS + "y\n", R"({"a":"x\u2028y"})"},
      {"NEL in a plain key", "k" + kNEL + "1: v\n", "{\"k" + kNEL + "1\":\"v\"}"},
      {"PS in a literal block", "a: |\n  x" + kPS + "y\n", R"({"a":"x\u2029y\n"})"},
      // Anchor names: any non-space characters but the flow indicators.
      {"anchor with a dot", "a: &v.1 x\nb: *v.1\n", R"({"a":"x","b":"x"})"},
      {"anchor not in ASCII", "a: &\xc3\xa9 x\nb: *\xc3\xa9\n", R"({"a":"x","b":"x"})"},
      {"anchor with a slash", "a: &a/b [1]\nb: *a/b\n", R"({"a":[1],"b":[1]})"},
      {"anchor ending in a colon", "a: &x: 1\nb: *x:\n", R"({"a":1,"b":1})"},
      // A byte-order mark may start the stream, before block or flow content.
      {"BOM before a block mapping", kBOM + "stack: web\n", R"({"stack":"web"})"},
      {"BOM before a flow mapping", kBOM + "{stack: web}\n", R"({"stack":"web"})"},
      {"BOM before a comment", kBOM + "# hi\nstack: web\n", R"({"stack":"web"})"},
      // Flow plain scalars may start with "?" or ":" followed by a safe character.
      {"flow value starting with ?", "{A: ?x}\n", R"({"A":"?x"})"},
      {"flow value starting with :", "{A: :x}\n", R"({"A":":x"})"},
      {"flow value holding :?", "{A: a:?b}\n", R"({"A":"a:?b"})"},
      {"flow node with only a tag", "{A: !!str}\n", R"({"A":""})"},
      {"flow node with only a tag in a list", "a: [!!str , !!null ]\n", R"({"a":["",null]})"},
      // Directives the parser does not know are ignored.
      {"unknown directive", "%FOO bar\n---\na: 1\n", R"({"a":1})"},
      {"YAML 1.2 directive", "%YAML 1.2\n---\na: 1\n", R"({"a":1})"},
      // Streams without a document are not maps.
      {"only a document end", "...\n", "error: The manifest must be a map."},
      {"only document ends", "...\n...\n", "error: The manifest must be a map."},
      {"only a BOM", kBOM, "error: The manifest must be a map."},
      // A quoted scalar's continuation lines must be indented inside a block mapping.
      {"double-quoted continuation at column 0", "a: \"x\ny\"\n",
       "error: Invalid YAML: line 1: wrongly indented double-quoted scalar"},
      {"single-quoted continuation at column 0", "m:\n  a: 'x\ny'\n",
       "error: Invalid YAML: line 2: wrongly indented single-quoted scalar"},
      {"indented continuation folds", "a: \"x\n  y\"\n", R"({"a":"x y"})"},
      // In single quotes each "''" is one quote, however many follow each other.
      {"quotes in a row", "a: 'it''''s'\n", R"({"a":"it''s"})"},
      {"only quotes", "a: ''''''''\n", R"({"a":"'''"})"},
      {"quotes in a row on folded lines", "a: '''''x\n   ''''\n\n  y'''''\n",
       R"({"a":"''x ''\ny''"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.yaml), c.want) << c.name;
}

// ---- property: any text survives every style ----

// Characters the texts are drawn from: ASCII, the line-break look-alikes, no-break space,
// byte-order mark, combining and right-to-left marks, CJK, the last BMP code points YAML allows
// and astral ones up to the last code point.
const std::vector<char32_t>& specials() {
  static const std::vector<char32_t> cps{0x85,   0xA0,   0x2028, 0x2029,  0xFEFF,  0x301,
                                         0x200F, 0x202E, 0x4E16, 0xFFFD,  0xE000,  0x1F600,
                                         0x10000, 0x10FFFF, 0xE9,  0x3000, 0x1680, 0x2003};
  return cps;
}

// A random text of 1..24 characters: half special characters, half from `ascii`.
std::string randomText(std::mt19937& rng, std::string_view ascii) {
  std::uniform_int_distribution<int> len(1, 24), coin(0, 1);
  std::uniform_int_distribution<std::size_t> pickSpecial(0, specials().size() - 1);
  std::uniform_int_distribution<std::size_t> pickAscii(0, ascii.size() - 1);
  std::string out;
  for (int i = len(rng); i > 0; --i) {
    if (coin(rng)) support::appendUtf8(out, specials()[pickSpecial(rng)]);
    else out += ascii[pickAscii(rng)];
  }
  return out;
}

constexpr std::string_view kWord = "abcXYZ019-_./+()!";
constexpr std::string_view kUnescaped = "abcXYZ019 -_./+()!*:#,[]{}&'@`%|>?";
constexpr std::string_view kPrintable =
    " abcXYZ019-_./+()!#:?&*{}[],|>@`%\"'\\~\t";

std::string escapeU(char32_t cp) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
  return buf;
}

// Double quotes hold anything: controls, quotes and backslashes are escaped.
std::string doubleQuoted(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto r = support::decodeRune(std::string_view(text).substr(i));
    const std::string raw = text.substr(i, r.size);
    i += r.size;
    if (r.cp == '"' || r.cp == '\\') out += "\\" + raw;
    else if (r.cp < 0x20 || r.cp == 0x7F) out += escapeU(r.cp);
    else out += raw;
  }
  return out + "\"";
}

std::string singleQuoted(const std::string& text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

TEST(YamlText, AnyTextSurvivesEveryScalarStyle) {
  std::mt19937 rng(20261214);
  // Each style with a text it can hold exactly and the YAML that writes it.
  struct Style {
    const char* name;
    std::string (*text)(std::mt19937&);
    std::string (*write)(const std::string&);
  };
  const Style styles[] = {
      {"plain",
       // Starts and ends with a letter; no ": ", " #" or indicators at the start.
       [](std::mt19937& r) { return "p" + randomText(r, kWord) + " q" + randomText(r, kWord) + "z"; },
       [](const std::string& t) { return t; }},
      {"single-quoted", [](std::mt19937& r) { return randomText(r, kPrintable); }, singleQuoted},
      {"single-quoted, quotes in a row", [](std::mt19937& r) { return randomText(r, "''' a"); },
       singleQuoted},
      {"double-quoted",
       [](std::mt19937& r) { return randomText(r, kPrintable) + "\n\x01" + randomText(r, kPrintable); },
       doubleQuoted},
      // Nothing to escape: the text is read straight from the line.
      {"double-quoted, one line", [](std::mt19937& r) { return randomText(r, kUnescaped); },
       [](const std::string& t) { return "\"" + t + "\""; }},
      {"literal block",
       // Lines of any printable text; no final line break (the block is chomped).
       [](std::mt19937& r) { return randomText(r, kPrintable) + "\n\n" + randomText(r, kPrintable) + "x"; },
       [](const std::string& t) {
         std::string out = "|2-\n  ";
         for (char ch : t) out += ch == '\n' ? std::string("\n  ") : std::string(1, ch);
         return out;
       }},
  };
  for (const auto& style : styles) {
    for (int i = 0; i < 300; ++i) {
      const std::string text = style.text(rng);
      const std::string yaml = "v: " + style.write(text) + "\n";
      auto map = manifest::decodeManifestYAML(yaml);
      ASSERT_TRUE(map) << style.name << ": " << yaml << "\n" << map.error().message;
      const Json* v = support::member(*map, "v");
      ASSERT_TRUE(v && v->isString()) << style.name << ": " << yaml;
      ASSERT_EQ(v->asString(), text) << style.name << ": " << yaml;
      // The canonical JSON sent to the service reads back as the same text.
      auto bytes = manifest::CanonicalJSON(Json(std::move(*map)));
      ASSERT_TRUE(bytes);
      auto back = support::parseJson(*bytes);
      ASSERT_TRUE(back && back->isObject()) << *bytes;
      const Json* w = support::member(back->asObject(), "v");
      ASSERT_TRUE(w && w->isString()) << *bytes;
      EXPECT_EQ(w->asString(), text) << style.name << ": " << *bytes;
    }
  }
}

}  // namespace
