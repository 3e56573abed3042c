// What a console path names: a stack, one of its environments, a resource that environment runs
// now. Unknown names answer 404.
#pragma once

#include <cstdint>
#include <string>

#include "local/http/router.h"
#include "local/store/stacks.h"

namespace local::console {

struct EnvironmentPlace {
  store::StackRow stack;
  store::EnvironmentRow environment;
};

struct ResourcePlace {
  std::int64_t environmentId = 0;
  std::string name;
  std::string config;  // canonical JSON of the deployed resource
};

// The stack of capture 1 and its environment of capture 2.
Expected<EnvironmentPlace> environmentOf(http::Call& c);
// The resource of capture 3, which the environment must run now as a `kind`.
Expected<ResourcePlace> resourceOf(http::Call& c, std::string_view kind);

}  // namespace local::console
