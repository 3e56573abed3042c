/*
 * Loads a manifest from a file or from memory into a Document, and peeks at its stack name without
 * validating. Load expands the home directory, reads the file under the size cap and hands the
 * bytes to LoadBytes, which checks size and encoding, decodes the YAML, normalises it and fills
 * the document. The first step that fails ends the load with its error.
 */
#include "manifest/load.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "manifest/files.h"
#include "manifest/manifest.h"
#include "manifest/pipeline.h"
#include "manifest/yaml.h"
#include "support/file.h"
#include "support/utf8.h"

namespace manifest {

namespace {

// A non-empty HOME wins; otherwise the user database is asked for the real user id.
std::optional<std::string> homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir ||
      !*pw.pw_dir)
    return std::nullopt;
  return std::string(pw.pw_dir);
}

Error sizeLimitError() {
  return Error{"size_limit", "", "The manifest is larger than 256 KiB.", {}};
}

}  // namespace

std::string expandHome(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  auto home = homeDirectory();
  if (!home) return std::string(path);
  if (path == "~") return *home;
  // Dropping "~/" leaves a relative rest; for "~/" alone the rest is empty and the home directory
  // itself comes back, cleaned.
  return files::joinPath(*home, path.substr(2));
}

std::string resolveRoot(std::string_view path, std::string_view proposedRoot) {
  std::string root(proposedRoot);
  if (root.empty() && !path.empty()) root = files::dirName(expandHome(path));
  if (root.empty()) return root;
  auto abs = files::absPath(root);
  if (!abs) return root;
  if (auto real = files::resolveLinks(*abs)) return *real;
  return *abs;
}

Error readManifestError(std::string_view expandedPath) {
  return Error{"manifest_invalid", "", "Could not read " + std::string(expandedPath) + ".", {}};
}

Result<Document> Load(std::string_view path) {
  const std::string p = expandHome(path);
  struct stat st {};
  // Only regular files are opened; reading a named pipe, for example, could block. Links are
  // followed by stat, so a link to a regular file passes.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(readManifestError(p));
  auto content = support::readFileCapped(p, {.limit = kMaxManifestBytes});
  if (!content) {
    if (content.error().kind == support::ReadFailure::TooLarge) return std::unexpected(sizeLimitError());
    return std::unexpected(readManifestError(p));
  }
  std::string proposedRoot;
  // Links are resolved on the file before its directory is taken: if /a/m.yaml links to /b/m.yaml,
  // the root is /b. resolveRoot alone sees just the directory and would keep /a.
  if (auto abs = files::absPath(p)) {
    const auto real = files::resolveLinks(*abs);
    proposedRoot = files::dirName(real ? *real : *abs);
  }
  return LoadBytes(content->bytes, path, proposedRoot);
}

Result<Document> LoadBytes(std::string_view content, std::string_view path,
                           std::string_view proposedRoot) {
  // Repeated here because content can arrive without passing through Load.
  if (content.size() > kMaxManifestBytes) return std::unexpected(sizeLimitError());
  if (!support::validUtf8(content))
    return std::unexpected(Error{"manifest_invalid", "", "The manifest must be UTF-8 text.", {}});
  auto raw = decodeManifestYAML(content);
  if (!raw) return std::unexpected(raw.error());
  auto normalized = parseManifest(*raw);
  if (!normalized) return std::unexpected(normalized.error());
  Document doc;
  // Stack is copied out before the normalised map is moved into the document.
  if (auto it = normalized->find("stack"); it != normalized->end() && it->second.isString())
    doc.stack = it->second.asString();
  doc.raw = std::move(*raw);
  doc.normalized = std::move(*normalized);
  doc.path = std::string(path);
  doc.root = resolveRoot(path, proposedRoot);
  return doc;
}

std::string PeekStack(std::string_view path) {
  const std::string p = expandHome(path);
  struct stat st {};
  // The size from stat turns away a large file before any of it is read.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes)
    return "";
  auto content = support::readFileCapped(p, {.limit = kMaxManifestBytes});
  if (!content || content->bytes.size() > kMaxManifestBytes || !support::validUtf8(content->bytes))
    return "";
  auto value = decodeYAMLValue(content->bytes);
  if (!value || !*value) return "";
  const auto* map = std::get_if<yaml::Value::Mapping>(&(*value)->v);
  if (!map) return "";
  // Only a map whose keys are all text counts, as for a manifest.
  std::string stack;
  // The walk goes on after "stack" is found, since a later key that is not text still makes the
  // result empty. Should the key occur twice, the last one counts.
  for (const auto& entry : *map) {
    const auto* key = std::get_if<std::string>(&entry.key.v);
    if (!key) return "";
    if (*key == "stack") {
      const auto* text = std::get_if<std::string>(&entry.value.v);
      stack = text ? *text : "";
    }
  }
  return stack;
}

}  // namespace manifest
