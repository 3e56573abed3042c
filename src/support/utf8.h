// UTF-8 and Unicode white space, with the conventions used throughout the program: an invalid
// byte decodes as U+FFFD of width 1, lengths count code points, white space is Unicode's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace support {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;       // the code point, or U+FFFD for an invalid byte
  std::size_t size;  // bytes consumed (1 for an invalid byte)
  bool valid;        // false when the bytes were not a valid encoding
};

// Decodes the character at the start of `s` (which must not be empty). Overlong forms,
// surrogates and code points above U+10FFFF are invalid.
Rune decodeRune(std::string_view s);

void appendUtf8(std::string& out, char32_t cp);

bool validUtf8(std::string_view s);

// For text that starts with an invalid sequence: the length of its maximal subpart, the longest
// start that could still have begun a valid character (at least 1). Readers that repair text
// replace each such subpart by one U+FFFD, as Unicode recommends, so a character cut short
// shows as one replacement and the byte after it is kept.
std::size_t maximalSubpart(std::string_view s);

// Number of code points (each invalid byte counts as one).
std::size_t runeLen(std::string_view s);

// The first `n` code points of `s`.
std::string_view prefixRunes(std::string_view s, std::size_t n);

// Unicode White_Space: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t cp);

// C0 and C1 control characters and DEL.
bool isControl(char32_t cp);

// Removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);

// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> fields(std::string_view s);

// ASCII-only case mapping (other bytes unchanged).
std::string toLowerAscii(std::string_view s);

// Go-style %q: double quotes around the text; quote and backslash escaped; control and
// non-printable characters as \n, \t, \x01, \u00a0 ...; printable characters, non-ASCII letters
// included, as they are.
std::string quote(std::string_view s);

}  // namespace support
