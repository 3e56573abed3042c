// docgen: writes the manual page and the shell completions of vmr from its command table.
//
//   docgen man FILE bash FILE zsh FILE fish FILE local-man FILE
//          manifest-md SOURCE manifest-man FILE              (any subset, in any order, but
//                                                            manifest-md before manifest-man)
//
// Each file is written next to its final name and renamed into place, so an interrupted build
// never leaves a half-written file that looks up to date.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "local_man.h"
#include "markdown_man.h"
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
  std::fputs("usage: docgen KIND FILE [KIND FILE ...]\n"
             "  KIND: man, bash, zsh, fish, local-man, manifest-md (the source), manifest-man\n",
             stderr);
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

  std::string manifestSource;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& kind = args[i];
    std::string text;
    if (kind == "manifest-md") {
      manifestSource = args[i + 1];
      continue;
    }
    if (kind == "manifest-man") {
      std::ifstream in(manifestSource, std::ios::binary);
      if (manifestSource.empty() || !in) {
        std::fprintf(stderr, "docgen: cannot read the manifest reference '%s'\n", manifestSource.c_str());
        return 1;
      }
      std::ostringstream markdown;
      markdown << in.rdbuf();
      auto page = docgen::manualFromMarkdown(markdown.str(), "docs/manifest.md");
      if (!page) {
        std::fprintf(stderr, "docgen: %s\n", page.error().c_str());
        return 1;
      }
      text = *page;
    } else if (kind == "local-man") {
      auto page = docgen::localManualPage();
      if (!page) {
        std::fprintf(stderr, "docgen: %s\n", page.error().c_str());
        return 1;
      }
      text = *page;
    } else if (kind == "man") {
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
