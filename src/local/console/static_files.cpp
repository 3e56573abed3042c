/*
 * Reads the console's folder into a map once and answers lookups from that map, so find never
 * touches the disk. load walks the tree, keeps the files whose extension contentType knows and
 * stores each under its slash-separated path below the folder. findConsoleFolder gives the folder
 * to hand to load, and its empty answer leads to an empty set rather than an error.
 */
#include "local/console/static_files.h"

#include <filesystem>

#include "local/runtime/runtime.h"
#include "support/file.h"

namespace local::console {
namespace {

namespace fs = std::filesystem;

// The console's files are small; anything larger, or more of them, is not the console.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
constexpr std::size_t kMaxFiles = 200;

// The extension is compared with its case, so page.HTML gives null, which load takes as a file to
// leave out.
const char* contentType(const fs::path& p) {
  std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  return nullptr;
}

}  // namespace

StaticFiles StaticFiles::load(const std::string& folder) {
  StaticFiles out;
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return out;
  // The error_code overloads keep the walk from throwing: an error while listing ends the loop,
  // and what was read up to then is kept.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Counts the files kept, not the entries visited.
    if (out.files_.size() >= kMaxFiles) break;
    const char* type = contentType(it->path());
    if (!type || !it->is_regular_file(ec)) continue;
    support::ReadOptions options;
    options.limit = kMaxFileBytes;
    options.noFollow = true;
    auto content = support::readFileCapped(it->path().string(), options);
    if (!content) continue;
    out.files_[fs::relative(it->path(), folder, ec).generic_string()] = StaticFile{std::move(content->bytes), type};
  }
  return out;
}

const StaticFile* StaticFiles::find(std::string_view path) const {
  // The pointer handed out leads into the map, so it lasts no longer than this object.
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

std::string findConsoleFolder() {
  std::string harness = runtime::findHarness();
  if (harness.empty()) return {};
  fs::path folder = fs::path(harness).parent_path() / "console";
  std::error_code ec;
  return fs::is_directory(folder, ec) ? folder.string() : std::string();
}

}  // namespace local::console
