/*
 * Logs the database's own message to stderr and gives the client only a general error.
 */
#include "local/store/results.h"

#include <cstdio>

namespace local::store {

ServiceError failure(const DbError& e) {
  std::fprintf(stderr, "store error: %s\n", e.message.c_str());
  if (e.busy()) return ServiceError{503, "unavailable", "The service is busy; try again.", {}};
  return internalError();
}

}  // namespace local::store
