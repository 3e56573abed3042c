// vmr-local's --help text; its manual page is generated from it.
#pragma once

namespace local {

extern const char* const kUsage;

}  // namespace local
