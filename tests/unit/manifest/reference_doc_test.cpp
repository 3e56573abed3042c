// The manifest reference (docs/manifest.md) against the real loader: every ```yaml example must
// load, and every ```yaml error example must fail with exactly the lines of the ```text block
// that follows it, written as `vmr` prints them. So the reference cannot drift from the code.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "manifest/manifest.h"

namespace {

struct Block {
  std::string info;  // the text after the opening fence
  std::string body;
  int line = 0;      // line of the opening fence, counted from 1
};

std::vector<Block> fencedBlocks(const std::string& text) {
  std::vector<Block> blocks;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  Block* open = nullptr;
  while (std::getline(in, line)) {
    ++number;
    if (line.starts_with("```")) {
      if (open) {
        open = nullptr;
      } else {
        blocks.push_back(Block{line.substr(3), "", number});
        open = &blocks.back();
      }
    } else if (open) {
      open->body += line + "\n";
    }
  }
  EXPECT_EQ(open, nullptr) << "a fenced block is not closed";
  return blocks;
}

// The lines `vmr` prints for a manifest error (each detail once, in order).
std::string printed(const manifest::Error& e) {
  std::string out;
  std::set<std::string> seen;
  auto line = [&](const std::string& path, const std::string& message) {
    std::string text = path.empty() ? message : path + ": " + message;
    if (seen.insert(text).second) out += "error: " + text + "\n";
  };
  if (e.details.empty()) line(e.path, e.message);
  for (const auto& d : e.details) line(d.path, d.message);
  return out;
}

std::string reference() {
  std::ifstream in(std::string(VMR_FIXTURES_DIR) + "/../../docs/manifest.md", std::ios::binary);
  EXPECT_TRUE(in) << "docs/manifest.md not found";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ManifestReference, EveryExampleLoadsOrFailsAsShown) {
  const auto blocks = fencedBlocks(reference());
  int valid = 0, wrong = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    if (b.info != "yaml" && b.info != "yaml error") continue;
    SCOPED_TRACE("example at docs/manifest.md:" + std::to_string(b.line));
    auto doc = manifest::LoadBytes(b.body, "velmora.yaml", "");
    if (b.info == "yaml") {
      ++valid;
      EXPECT_TRUE(doc.has_value()) << (doc ? "" : printed(doc.error()));
      continue;
    }
    ++wrong;
    ASSERT_LT(i + 1, blocks.size()) << "a wrong example needs the expected messages after it";
    ASSERT_EQ(blocks[i + 1].info, "text") << "a wrong example is followed by a ```text block";
    ASSERT_FALSE(doc.has_value()) << "the wrong example loads";
    EXPECT_EQ(printed(doc.error()), blocks[i + 1].body);
  }
  // The reference shows both kinds; losing the markers would make this test pass vacuously.
  EXPECT_GE(valid, 5);
  EXPECT_GE(wrong, 5);
}

// Each resource kind has a complete example that loads, so the reference teaches every kind.
TEST(ManifestReference, ShowsEveryResourceKind) {
  std::set<std::string> kinds;
  for (const auto& b : fencedBlocks(reference())) {
    if (b.info != "yaml") continue;
    auto doc = manifest::LoadBytes(b.body, "velmora.yaml", "");
    if (!doc) continue;
    for (const auto& [name, r] : doc->normalized.at("resources").asObject())
      kinds.insert(r.asObject().at("kind").asString());
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"bucket", "database", "kv", "queue", "worker"}));
}

}  // namespace
