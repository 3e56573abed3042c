// The one-pass decoding of common manifests must agree with the general way (node tree, values,
// JSON safety) wherever it gives a map, and leave every other stream to it. Checked over the
// conformance suite, the manifest fuzz corpus, random edits of both, and documents at each edge
// of what it takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "manifest/yaml.h"
#include "support/json.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using manifest::yaml::decodePlainObject;

// The general way to a manifest map, as decodeManifestYAML takes it when the one pass gives up.
manifest::Result<support::Json> generalWay(const std::string& yaml) {
  auto decoded = manifest::decodeYAMLValue(yaml);
  if (!decoded) return std::unexpected(decoded.error());
  if (!*decoded) return support::Json();
  return manifest::jsonSafe(**decoded);
}

// Empty when the one pass gives up or agrees with the general way, else what differs.
std::string disagreement(const std::string& yaml) {
  auto plain = decodePlainObject(yaml);
  if (!plain) return "";
  auto general = generalWay(yaml);
  if (!general) return "the general way refuses it: " + general.error().message;
  if (!general->isObject()) return "the general way does not make a map of it";
  if (general->asObject() != *plain) {
    auto a = support::encode(*plain), b = support::encode(*general);
    return "one pass: " + a.value_or("?") + "\ngeneral:  " + b.value_or("?");
  }
  return "";
}

TEST(PlainObject, TakesCommonManifestsAndLeavesTheRest) {
  const struct {
    const char* name;
    std::string yaml;
    bool taken;  // whether the one pass gives a map
  } cases[] = {
      {"scalars of every kind",
       "s: text\nq: \"a\\tb\"\nsq: 'it''s'\nn: ~\nb: true\ni: -12\nu: 18446744073709551615\n"
       "big: 18446744073709551616\nf: 1.5e3\nx: 0x1F\no: 0o17\ne:\nlit: |\n  a\n  b\nfold: >-\n  a\n  b\n",
       true},
      {"nested blocks and flows",
       "a:\n  - {k: v, n: [1, two, 3.5]}\n  - - x\n    - y\n  -\n  - b: |+\n      keep\n\n",
       true},
      {"keys quoted, empty and odd", "\"\": 1\n'q': 2\n\"<<\": 3\nk y: 4\n? |\n  block key\n: 5\n", true},
      {"comments and document markers", "%YAML 1.2\n--- # start\na: 1 # one\n...\n", true},
      {"CRLF line breaks", "a: 1\r\nb:\r\n  - x\r\n", true},
      {"an anchor and its alias", "a: &x 1\nb: *x\n", false},
      {"an anchor that no alias uses", "a: &x 1\n", false},
      {"a tag on a scalar", "a: !!str 1\n", false},
      {"a tag on a collection", "a: !!map {b: 1}\n", false},
      {"a local tag", "a: !thing x\n", false},
      {"a merge key", "base: {a: 1}\nm:\n  <<: {b: 2}\n", false},
      {"a key written twice", "a: 1\na: 2\n", false},
      {"a key written twice, once quoted", "a: 1\n\"a\": 2\n", false},
      {"a number as a key", "1: one\n", false},
      {"a null key", "? \n: v\n", false},
      {"true as a key", "true: v\n", false},
      {"a collection as a key", "? [a]\n: v\n", false},
      {"a flow mapping as a key", "? {a: 1}\n: v\n", false},
      {"a timestamp", "a: 2024-01-02\n", false},
      {"infinity", "a: .inf\n", false},
      {"not a number", "a: .nan\n", false},
      {"a second document", "a: 1\n---\nb: 2\n", false},
      {"an empty second document", "a: 1\n--- \n", false},
      {"a fault after the document", "a: 1\n---\n[\n", false},
      {"a fault inside the document", "a: [1\n", false},
      {"a sequence at the root", "- a\n", false},
      {"a scalar at the root", "text\n", false},
      {"no document", "# only a comment\n", false},
      {"an empty document", "---\n...\n", false},
      {"a control character", "a: \"x\x01\"\n", false},
      {"a stray block line", "a:\n  - |\n  b\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodePlainObject(c.yaml).has_value(), c.taken);
    EXPECT_EQ(disagreement(c.yaml), "");
    // What callers see is the general way's answer either way.
    auto viaLoad = manifest::decodeManifestYAML(c.yaml);
    auto general = generalWay(c.yaml);
    if (!general) {
      ASSERT_FALSE(viaLoad);
      EXPECT_EQ(viaLoad.error(), general.error());
    } else if (general->isObject()) {
      ASSERT_TRUE(viaLoad) << viaLoad.error().message;
      EXPECT_EQ(*viaLoad, general->asObject());
    } else {
      EXPECT_FALSE(viaLoad);
    }
  }
}

TEST(PlainObject, NestingAtTheLimitIsLeftToTheGeneralWay) {
  for (std::size_t depth : {manifest::yaml::kMaxDepth - 2, manifest::yaml::kMaxDepth + 2}) {
    std::string yaml = "a: ";
    for (std::size_t i = 0; i < depth; ++i) yaml += "[";
    for (std::size_t i = 0; i < depth; ++i) yaml += "]";
    yaml += "\n";
    SCOPED_TRACE(depth);
    EXPECT_EQ(disagreement(yaml), "");
    EXPECT_EQ(manifest::decodeManifestYAML(yaml).has_value(), generalWay(yaml).has_value());
  }
}

// Every input the repository holds: the conformance cases and the manifest fuzz corpus.
std::vector<std::pair<fs::path, std::string>> storedInputs() {
  const fs::path data(VMR_TESTDATA_DIR);
  std::vector<std::pair<fs::path, std::string>> inputs;
  for (const fs::path& root : {data / "yaml-test-suite", data / "../../fuzz/corpus/manifest_load"}) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      if (root.filename() == "yaml-test-suite" && e.path().filename() != "in.yaml") continue;
      inputs.emplace_back(e.path(), testutil::readFile(e.path()));
    }
  }
  return inputs;
}

TEST(PlainObject, AgreesWithTheGeneralWayOverEveryStoredInput) {
  std::size_t inputs = 0, taken = 0;
  for (const auto& [path, yaml] : storedInputs()) {
    ++inputs;
    if (decodePlainObject(yaml)) ++taken;
    EXPECT_EQ(disagreement(yaml), "") << path;
  }
  EXPECT_GT(inputs, 1000u);
  // Enough of them take the one pass for the comparison to mean something.
  EXPECT_GT(taken, 300u);
}

// The stored inputs edited at random (seeded): bytes replaced, inserted or dropped with YAML's
// indicator characters, and runs copied elsewhere, so that near misses of every rule turn up.
TEST(PlainObject, AgreesWithTheGeneralWayOverEditedInputs) {
  const auto inputs = storedInputs();
  ASSERT_FALSE(inputs.empty());
  const std::string pieces = "ab1.-:#&*!|>'\"\\{}[],? \n\t<~\r%@`0x2024-01-02.inf";
  std::mt19937_64 rng(25);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::size_t taken = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string yaml = inputs[below(inputs.size())].second;
    for (std::size_t edits = 1 + below(4); edits > 0 && !yaml.empty(); --edits) {
      const std::size_t at = below(yaml.size());
      switch (below(4)) {
        case 0: yaml[at] = pieces[below(pieces.size())]; break;
        case 1: yaml.insert(at, 1, pieces[below(pieces.size())]); break;
        case 2: yaml.erase(at, 1 + below(3)); break;
        default: yaml.insert(at, yaml.substr(below(yaml.size()), below(20))); break;
      }
    }
    if (decodePlainObject(yaml)) ++taken;
    ASSERT_EQ(disagreement(yaml), "") << yaml;
  }
  EXPECT_GT(taken, 1000u);
}

}  // namespace
