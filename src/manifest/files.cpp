/*
 * Cleans, splits and joins paths as plain text, and asks the system only for the working directory
 * and for link targets. The other lexical helpers end in cleanPath, so their results share one
 * form.
 */
#include "manifest/files.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace manifest::files {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const auto piece = p.substr(i, j - i);
    i = j + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // Only a real name can be folded away. "a/../../b" drops a, keeps the second ".." and gives
      // "../b"; in "/../b" there is nothing above the root, so the result is "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(piece);
      }
      continue;
    }
    parts.push_back(piece);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string dirName(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the piece so that "/x" gives "/" and not the "." of an empty path.
  return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::optional<std::string> absPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  // With a null buffer getcwd allocates the result, which the caller must free.
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd) return std::nullopt;
  return joinPath(cwd.get(), path);
}

std::optional<std::string> resolveLinks(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace manifest::files
