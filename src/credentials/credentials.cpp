#include "credentials/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "support/file.h"
#include "support/home_dir.h"
#include "support/json.h"

namespace credentials {

namespace fs = std::filesystem;

namespace {

// Removes the temporary file by name on every way out, unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

std::unexpected<std::string> err(std::string text) { return std::unexpected(std::move(text)); }

// Creates `dir` and its missing ancestors with owner-only access.
bool makeFolders(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return false;
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// Opens a new file ".credentials-<digits>.tmp" in `dir`, never an existing one or a link, with
// owner-only access from the first moment.
std::pair<support::UniqueFd, std::string> createTemp(const fs::path& dir) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = fmt::format(".credentials-{}.tmp", rng() % 10000000000ull);
    std::string path = (dir / name).string();
    support::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) return {std::move(fd), path};
    if (errno != EEXIST) break;
  }
  return {support::UniqueFd(), std::string()};
}

enum class ReadOutcome { ok, missing, failed };

ReadOutcome readAll(const std::string& path, std::string& out) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
  char buf[8192];
  for (;;) {
    auto n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::failed;
    }
    if (n == 0) return ReadOutcome::ok;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<std::string, std::string> Path() {
  auto home = support::homeDirectory();
  if (!home) return err("Could not find your home directory.");
  return (fs::path(*home) / ".config" / "velmora" / "credentials.json").string();
}

std::expected<Stored, std::string> Read() {
  auto path = Path();
  if (!path) return std::unexpected(path.error());

  std::string content;
  switch (readAll(*path, content)) {
    case ReadOutcome::missing: return Stored{};
    case ReadOutcome::failed: return err(fmt::format("Could not read {}.", *path));
    case ReadOutcome::ok: break;
  }

  // The file must hold one object and nothing else: text after it means the file was damaged
  // or hand-edited wrongly, and using the first object would hide that.
  auto doc = support::parseJsonDocument(content);
  if (!doc) return err(fmt::format("{} is not valid JSON. Run `vmr login` again.", *path));
  if (!doc->isObject()) return err(fmt::format("{} is not valid credentials.", *path));

  Stored stored;
  stored.found = true;
  for (auto [key, field] : {std::pair{"token", &stored.creds.Token},
                            std::pair{"base_url", &stored.creds.BaseURL}}) {
    const auto* v = doc->find(key);
    if (v == nullptr || v->isNull()) continue;
    if (!v->isString()) return err(fmt::format("{} has an invalid {}.", *path, key));
    *field = v->asString();
  }
  if (const auto* v = doc->find("stack"); v != nullptr && !v->isNull()) {
    if (!v->isString()) return err(fmt::format("{} has an invalid stack.", *path));
    stored.creds.Stack = v->asString();
  }
  return stored;
}

std::expected<void, std::string> Write(std::string_view origin, std::optional<std::string_view> stack,
                                       std::string_view token) {
  auto path = Path();
  if (!path) return std::unexpected(path.error());
  const fs::path dir = fs::path(*path).parent_path();
  const std::string couldNotWrite = fmt::format("Could not write {}.", *path);
  const std::string couldNotSecure = fmt::format("Could not secure {}.", *path);

  if (!makeFolders(dir)) return err(fmt::format("Could not create {}.", dir.string()));

  support::Object doc{{"base_url", support::Json(origin)},
                      {"stack", stack ? support::Json(*stack) : support::Json(nullptr)},
                      {"token", support::Json(token)}};
  auto text = support::encode(support::Json(std::move(doc)), {.escapeHtml = true, .indent = true});
  if (!text) return err("Could not encode the credentials.");

  auto [fd, tempPath] = createTemp(dir);
  if (!fd.valid()) return err(couldNotWrite);
  TempFile temp(tempPath);

  // The mode was asked for at creation, but the umask may have taken bits away from it.
  if (::fchmod(fd.get(), 0600) != 0) return err(couldNotSecure);
  if (!support::writeAll(fd.get(), *text)) return err(couldNotWrite);
  if (::fsync(fd.get()) != 0) return err(couldNotWrite);
  if (!fd.close()) return err(couldNotWrite);
  if (::rename(temp.path().c_str(), path->c_str()) != 0) return err(couldNotWrite);
  temp.release();

  // Make the rename itself durable; the new file is complete either way.
  support::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.valid()) (void)::fsync(dirFd.get());

  if (::chmod(path->c_str(), 0600) != 0) return err(couldNotSecure);
  return {};
}

}  // namespace credentials
