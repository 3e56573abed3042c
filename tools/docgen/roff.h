// Pieces of roff shared by the manual pages docgen writes.
#pragma once

#include <string>
#include <string_view>

namespace docgen {

// Text in a roff body line: backslashes and hyphens escaped, and a leading "." or "'" kept from
// being read as a request.
std::string roff(std::string_view text);

// Text inside a double-quoted macro argument.
std::string quotedArg(std::string_view text);

// The header of a page: a comment naming where it comes from, .TH with the date and the
// version, and the settings every page shares (no hyphenation, ragged right, so command and
// option names are never split).
std::string pageHeader(std::string_view name, int section, std::string_view manual,
                       std::string_view generatedFrom);

// The date of the pages: SOURCE_DATE_EPOCH when the build sets it (reproducible builds), else
// today, in UTC as YYYY-MM-DD.
std::string pageDate();

// ".TP" with an indent wide enough for the longest of the tags it will introduce (in characters,
// as printed), so that no tag runs into its text.
std::string tagIndent(std::size_t longestTag);

}  // namespace docgen
