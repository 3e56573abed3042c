/*
 * Decodes, measures, splits and quotes UTF-8 text, with decodeRune() as the base of nearly all of
 * it. The scanning functions call it at a byte offset and advance by the size it returns, which is
 * at least 1 even for an invalid byte, so their loops always end. Functions that return
 * string_view point into the caller's text and copy nothing, so that text must outlive the result.
 * maximalSubpart() applies its own byte ranges, because it measures a broken sequence as one unit
 * where decodeRune() steps over a single byte.
 */
#include "support/utf8.h"

#include <cstdint>
#include <cstring>

#include <cwctype>

#include <fmt/format.h>

namespace support {

Rune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  // Checks the length before reading, so byte(i) is used only after cont(i) has succeeded.
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  // For a valid pair, C3 A9 gives (3 << 6) | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2, true};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t cp = ((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      // The lower limit rejects overlong forms such as E0 80 80, and the second test rejects
      // surrogates.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3, true};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t cp = ((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                    (byte(3) & 0x3F);
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4, true};
    }
  }
  // Only the first byte is given up, so the next call looks at the following one afresh: E2 82 41
  // decodes as two invalid bytes and then "A".
  return {kReplacement, 1, false};
}

// Expects a real code point and does not check for surrogates or values above U+10FFFF. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t maximalSubpart(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  // Allowed range of the second byte and the sequence length, by lead byte.
  unsigned lo = 0x80, hi = 0xBF;
  std::size_t length = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) length = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) length = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF4) length = 4;
  else return 1;
  // These four leads narrow the second byte, which rules out overlong forms (E0, F0), surrogates
  // (ED) and values above U+10FFFF (F4). ED A0 therefore has a subpart of 1 byte, while E2 82
  // followed by "A" has one of 2.
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  std::size_t n = 1;
  while (n < length && n < s.size()) {
    const auto b = static_cast<unsigned char>(s[n]);
    if (b < lo || b > hi) break;
    // The narrowed range applies to the second byte only; later ones may be any continuation byte.
    lo = 0x80;
    hi = 0xBF;
    ++n;
  }
  // A complete sequence would have been valid; callers only ask about invalid text.
  return n < length ? n : 1;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Worker code is megabytes of mostly ASCII: skip it eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      // memcpy allows a read from an unaligned address. Byte order does not matter, since the mask
      // tests the top bit of all eight bytes alike.
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The skip above may have reached the end exactly, and s[i] must not be read then.
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = decodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

std::size_t runeLen(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    // Each ASCII byte is one character; count plain ASCII eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
      n += 8;
    }
    // Leaving by break skips the loop's ++n, so text that ends with an eight-byte block is not
    // counted one too high.
    if (i >= s.size()) break;
    i += decodeRune(s.substr(i)).size;
  }
  return n;
}

// Cuts only between characters, and returns the whole text when it has fewer than n.
std::string_view prefixRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += decodeRune(s.substr(i)).size;
  return s.substr(0, i);
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    Rune r = decodeRune(s.substr(start));
    if (!r.valid || !isSpace(r.cp)) break;
    start += r.size;
  }
  std::size_t end = start;
  // White space inside the text must stay, so `end` moves up only after a character that is not a
  // space. For " a b " start is 1 and end goes from 2 to 4, leaving "a b". Text of white space
  // alone never enters this loop and gives an empty view.
  for (std::size_t i = start; i < s.size();) {
    Rune r = decodeRune(s.substr(i));
    i += r.size;
    if (!r.valid || !isSpace(r.cp)) end = i;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open; otherwise this is where the current field began.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s.substr(i));
    bool space = r.valid && isSpace(r.cp);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  // A field that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Bytes of multi-byte characters are all 0x80 or above, so they are untouched and the length stays
// the same.
std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return false;
  if (cp == 0xAD) return false;  // soft hyphen: a format character
  if (isSpace(cp) && cp != 0x20) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;       // non-characters
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s.substr(i));
    if (!r.valid) {
      // Writes the raw byte, so an invalid 0xFF shows as \xff and stays distinct from a real
      // U+FFFD in the text, which is printed as it is.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += r.size;
    char32_t c = r.cp;
    // `continue` here belongs to the for loop; `i` has already moved past the character.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(c)) {
      appendUtf8(out, c);
    } else if (c < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
  }
  out += '"';
  return out;
}

}  // namespace support
