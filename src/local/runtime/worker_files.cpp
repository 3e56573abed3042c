#include "local/runtime/worker_files.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

namespace local::runtime {
namespace {

std::expected<DbHandle, std::string> open(const std::string& path, bool write) {
  auto db = store::Db::openFile(path, write ? store::Db::Access::ReadWrite : store::Db::Access::ReadOnly);
  if (!db) return std::unexpected(fmt::format("cannot open the store: {}", db.error().message));
  return std::move(*db);
}

}  // namespace

std::expected<DbHandle, std::string> openWorkerFile(const std::string& folder,
                                                    const std::string& path, bool write) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  ::chmod(folder.c_str(), 0700);
  if (!write && !std::filesystem::exists(path, ec)) {
    auto created = open(path, true);
    if (!created) return created;
  }
  return open(path, write);
}

std::expected<DbHandle, std::string> openWorkerStore(const std::string& folder,
                                                     const std::string& path, const char* schema) {
  auto db = openWorkerFile(folder, path, true);
  if (!db) return db;
  if (auto made = (*db)->script(schema); !made) return std::unexpected(made.error().message);
  return db;
}

std::string argText(const support::Json& args, std::string_view key) {
  const support::Json* v = args.find(key);
  return v && v->isString() ? v->asString() : std::string();
}

std::optional<std::int64_t> argInteger(const support::Json* v) {
  if (!v) return std::nullopt;
  if (v->isInt()) return v->asInt();
  if (!v->isNumberText()) return std::nullopt;
  // A JavaScript number may come written with a fraction or an exponent; whole seconds count.
  const std::string& text = v->asNumberText().text;
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size() || !(d > -9.2e18 && d < 9.2e18))
    return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace local::runtime
