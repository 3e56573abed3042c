// docgen: writes the manual page and the shell completions of vmr from its command table.
//
//   docgen man FILE bash FILE zsh FILE fish FILE   (any subset, in any order)
//
// Each file is written next to its final name and renamed into place, so an interrupted build
// never leaves a half-written file that looks up to date.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model.h"

namespace {

bool writeFile(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
  return !ec;
}

int usage() {
  std::fputs("usage: docgen {man|bash|zsh|fish} FILE [{man|bash|zsh|fish} FILE ...]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args.size() % 2 != 0) return usage();

  auto model = docgen::buildModel();
  if (!model) {
    std::fprintf(stderr, "docgen: %s\n", model.error().c_str());
    return 1;
  }

  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& kind = args[i];
    std::string text;
    if (kind == "man") {
      auto page = docgen::manualPage(*model);
      if (!page) {
        std::fprintf(stderr, "docgen: %s\n", page.error().c_str());
        return 1;
      }
      text = *page;
    } else if (kind == "bash") {
      text = docgen::bashCompletion(*model);
    } else if (kind == "zsh") {
      text = docgen::zshCompletion(*model);
    } else if (kind == "fish") {
      text = docgen::fishCompletion(*model);
    } else {
      return usage();
    }
    if (!writeFile(args[i + 1], text)) {
      std::fprintf(stderr, "docgen: could not write %s\n", args[i + 1].c_str());
      return 1;
    }
  }
  return 0;
}
