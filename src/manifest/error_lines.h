// The lines that report a manifest error to a person, alike in `vmr` and `vmr-local dev`.
#pragma once

#include <string>
#include <vector>

#include "manifest/error.h"

namespace manifest {

// Each distinct detail ("path: message", or the message alone at the root); without details, the
// error's own text.
std::vector<std::string> ErrorLines(const Error& e);

}  // namespace manifest
