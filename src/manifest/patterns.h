// The text patterns of the manifest rules, each written beside its matcher as the regular
// expression it stands for; the matchers take the whole text unless said otherwise.
#pragma once

#include <string_view>

namespace manifest {

// Stack, environment and resource names; depends_on entries; queue and bucket references.
bool isSlug(std::string_view s);
// The text form of an integer that coerceInt accepts.
bool isIntegerText(std::string_view s);
// True when the text starts with a drive letter and a colon (tests the start only).
bool startsWithDrive(std::string_view s);
// Variable names and the names that env entries point at.
bool isVariableName(std::string_view s);
// Binding names and queue trigger aliases.
bool isAlias(std::string_view s);
// Route host names.
bool isHostname(std::string_view s);
// The time zone of a schedule trigger.
bool isTimeZone(std::string_view s);
// One field of a cron expression, before its numbers are checked.
bool isCronFieldText(std::string_view s);

}  // namespace manifest
