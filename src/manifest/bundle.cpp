/*
 * Finds, checks, reads and hashes the code files of a manifest's workers. Each worker's main path
 * is normalised, walked piece by piece from the resolved base directory, then read under a size
 * cap. WorkerBundles stops at the first problem and returns the code itself; CodeDigests takes the
 * same path to the file but skips a worker that fails and keeps only a digest. WorkerCodeHash
 * reduces a whole map of code to one hash.
 */
#include "manifest/bundle.h"

#include <optional>

#include <fmt/format.h>

#include "manifest/files.h"
#include "manifest/pipeline.h"
#include "support/file.h"
#include "support/sha256.h"
#include "support/utf8.h"

namespace manifest {

using support::Json;
using support::Object;

namespace {

std::string mainPathOf(std::string_view name) { return fmt::format("resources.{}.main", name); }

std::unexpected<Error> workerError(std::string code, std::string_view name, std::string message) {
  return std::unexpected(errorAt(std::move(code), mainPathOf(name), std::move(message)));
}

// Names of the normalised resources of kind worker, in byte order, with their maps.
template <class F>
void forEachWorker(const Document& doc, F&& visit) {
  auto it = doc.normalized.find("resources");
  if (it == doc.normalized.end() || !it->second.isObject()) return;
  for (const auto& [name, value] : it->second.asObject()) {
    // Resources of another shape or kind are passed over without an error.
    if (!value.isObject()) continue;
    const Json* kind = value.find("kind");
    if (!kind || !kind->isString() || kind->asString() != "worker") continue;
    // A visitor ends the walk by returning false, as WorkerBundles does at its first error.
    if (!visit(name, value.asObject())) return;
  }
}

// The worker's main path normalised again, its error moved to the worker's main.
Result<std::string> workerMainPath(std::string_view name, const Object& worker) {
  auto it = worker.find("main");
  // A missing main is passed on as a null value, so normalizeMainPath decides what that means.
  auto path = normalizeMainPath(it == worker.end() ? Json() : it->second);
  if (!path) return workerError(path.error().code, name, path.error().message);
  return path;
}

// Reads the file that workerFile found, refusing a different file put in its place since.
std::expected<support::FileContent, support::ReadFailure> readWorker(const WorkerFileInfo& file) {
  return support::readFileCapped(file.path,
                                 {.limit = kMaxWorkerBytes, .noFollow = true, .expect = &file.info});
}

}  // namespace

// Cannot fail: if the links cannot be resolved the absolute path is used, and if even that cannot
// be formed, the directory as given.
std::string bundleBase(std::string_view root) {
  const std::string dir = root.empty() ? std::string(".") : std::string(root);
  auto abs = files::absPath(dir);
  if (!abs) return dir;
  if (auto real = files::resolveLinks(*abs)) return *real;
  return *abs;
}

// Grows out.path by one piece per round and checks each prefix: for "src/a.js" under /repo that is
// /repo/src, then /repo/src/a.js. A link in a middle directory is thus caught as well as one at
// the end. After the loop out.info describes the last piece, which readWorker later compares with
// the file it opens.
Result<WorkerFileInfo> workerFile(std::string_view base, std::string_view mainPath,
                                  std::string_view name) {
  WorkerFileInfo out;
  out.path = std::string(base);
  bool any = false;
  for (std::string_view rest = mainPath; !rest.empty();) {
    const auto slash = rest.find('/');
    const auto piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (out.path.empty() || out.path.back() != '/') out.path += '/';
    out.path += piece;
    any = true;
    // lstat describes a link itself; stat would follow it and the test below would never see one.
    if (::lstat(out.path.c_str(), &out.info) != 0)
      return workerError("manifest_invalid", name,
                         fmt::format("Worker file '{}' does not exist.", mainPath));
    if (S_ISLNK(out.info.st_mode))
      return workerError("manifest_invalid", name,
                         fmt::format("Worker '{}' must not be a symlink.", name));
  }
  if (!any || !S_ISREG(out.info.st_mode))
    return workerError("manifest_invalid", name, fmt::format("Worker file '{}' is not a file.", mainPath));
  // The path relative to the base, worked out lexically on the cleaned forms.
  const std::string cleanBase = files::cleanPath(base);
  const std::string cleanFile = files::cleanPath(out.path);
  std::string_view rel;
  // The root needs its own case because cleanBase + "/" would be "//". Elsewhere the added slash
  // keeps /repo2/a.js from passing as a file under /repo; rel then stays empty and is refused
  // below.
  if (cleanBase == "/" && cleanFile.starts_with("/")) {
    rel = std::string_view(cleanFile).substr(1);
  } else if (cleanFile.starts_with(cleanBase + "/")) {
    rel = std::string_view(cleanFile).substr(cleanBase.size() + 1);
  }
  if (rel.empty() || rel == ".." || rel.starts_with("../") || rel.starts_with("/"))
    return workerError("manifest_invalid", name,
                       fmt::format("Worker file '{}' must stay inside the repository.", mainPath));
  return out;
}

Result<WorkerCode> WorkerBundles(const Document* doc, std::string_view root) {
  WorkerCode out;
  if (!doc) return out;
  const std::string base = bundleBase(root);
  std::size_t total = 0;
  // The visitor can return only a bool, so its error leaves through this variable, which is
  // checked after the walk.
  std::optional<Error> failure;
  forEachWorker(*doc, [&](const std::string& name, const Object& worker) {
    auto fail = [&](std::unexpected<Error> e) {
      failure = std::move(e.error());
      return false;
    };
    auto mainPath = workerMainPath(name, worker);
    if (!mainPath) return fail(std::unexpected(mainPath.error()));
    auto file = workerFile(base, *mainPath, name);
    if (!file) return fail(std::unexpected(file.error()));
    const auto tooLarge = [&] {
      return workerError("size_limit", name, fmt::format("Worker '{}' is larger than 1 MiB.", name));
    };
    // Refuses a large file before opening it; the capped read and the size test after it cover one
    // that has grown since. Exactly 1048576 bytes still passes.
    if (static_cast<std::uint64_t>(file->info.st_size) > kMaxWorkerBytes) return fail(tooLarge());
    auto content = readWorker(*file);
    if (!content) {
      if (content.error().kind == support::ReadFailure::TooLarge) return fail(tooLarge());
      return fail(workerError("manifest_invalid", name,
                              fmt::format("Could not read Worker file '{}'.", *mainPath)));
    }
    if (content->bytes.size() > kMaxWorkerBytes) return fail(tooLarge());
    if (!support::validUtf8(content->bytes))
      return fail(workerError("manifest_invalid", name,
                              fmt::format("Worker '{}' must be UTF-8 text.", name)));
    total += content->bytes.size();
    // The total belongs to no single worker, so this error carries an empty path.
    if (total > kMaxWorkerTotalBytes)
      return fail(std::unexpected(
          Error{"size_limit", "", "Worker code is larger than 10 MiB in total.", {}}));
    out.emplace(name, std::move(content->bytes));
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

// The values are hex digests although the type is WorkerCode, so the result is no input for
// WorkerCodeHash, which would digest them again. Neither the UTF-8 rule nor the total limit is
// applied here.
WorkerCode CodeDigests(const Document* doc, std::string_view root) {
  WorkerCode out;
  if (!doc) return out;
  const std::string base = bundleBase(root);
  forEachWorker(*doc, [&](const std::string& name, const Object& worker) {
    auto mainPath = workerMainPath(name, worker);
    if (!mainPath) return true;
    auto file = workerFile(base, *mainPath, name);
    if (!file || static_cast<std::uint64_t>(file->info.st_size) > kMaxWorkerBytes) return true;
    auto content = readWorker(*file);
    // A file that grew past the limit while being read has no digest either.
    if (!content || content->bytes.size() > kMaxWorkerBytes) return true;
    out.emplace(name, support::sha256Hex(content->bytes));
    return true;
  });
  return out;
}

// Hashes one "name:digest" line per worker, so renaming a worker changes the result as much as
// editing its code. The map's iteration order is part of the result.
std::string WorkerCodeHash(const WorkerCode& bundles) {
  support::Sha256 hash;
  for (const auto& [name, code] : bundles)
    hash.update(fmt::format("{}:{}\n", name, support::sha256Hex(code)));
  return hash.hexDigest();
}

}  // namespace manifest
