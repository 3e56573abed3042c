// Helpers shared by the manifest tests that start from YAML text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "manifest/yaml.h"
#include "support/json.h"

namespace manifesttest {

// The YAML document as a map; a decoding failure fails the test and gives an empty map.
inline support::Object yamlMap(const std::string& text) {
  auto m = manifest::decodeManifestYAML(text);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text()) << "\n" << text;
  return m ? *m : support::Object{};
}

// Compact JSON with keys in byte order, so expectations can be written in any key order.
inline std::string canonical(const support::Json& v) { return *support::encode(v); }

}  // namespace manifesttest
