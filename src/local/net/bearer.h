// The bearer token of an Authorization header, as the service and the bindings channel read it.
#pragma once

#include <string>
#include <string_view>

namespace local::net {

// The token of "Bearer TOKEN" (the scheme in any letter case); empty when there is none.
std::string bearerToken(std::string_view header);

}  // namespace local::net
