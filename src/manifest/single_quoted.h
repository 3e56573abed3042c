// The text of a single-quoted scalar, composed from what lies between its quotes by the YAML 1.2
// rules: "''" stands for one quote, and line breaks fold as in every flow scalar. libfyaml makes
// a quote too many of each "''" that follows another one ("a''''b" came out as "a'''b", and
// shorter still through the length it reports), so the reader composes the text here.
#pragma once

#include <string>
#include <string_view>

namespace manifest {
namespace yaml {

std::string singleQuotedText(std::string_view inside);

}  // namespace yaml
}  // namespace manifest
