// The console's pages, scripts and style sheet, read once at start-up from share/vmr-local/console
// beside the worker harness, and served from memory.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace local::console {

struct StaticFile {
  std::string body;
  std::string type;  // Content-Type
};

class StaticFiles {
 public:
  // Reads the files below `folder` whose kind the console serves (.html, .js, .css, .svg); an
  // empty set when the folder is missing or unreadable.
  static StaticFiles load(const std::string& folder);

  // By path below the folder ("views/overview.js"); null when there is no such file.
  const StaticFile* find(std::string_view path) const;
  bool empty() const { return files_.empty(); }

 private:
  std::map<std::string, StaticFile, std::less<>> files_;
};

// share/vmr-local/console beside the worker harness (the build tree or the installed prefix);
// empty when it is not there.
std::string findConsoleFolder();

}  // namespace local::console
