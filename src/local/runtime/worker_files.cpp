/*
 * Opens the SQLite file behind a resource, making its folders first, and reads loosely typed
 * arguments out of JSON. openTable builds on openResource and adds the table, so a caller can
 * query straight away even on first use.
 */
#include "local/runtime/worker_files.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <filesystem>

namespace local::runtime {

std::expected<std::unique_ptr<store::Db>, std::string> openResource(const std::string& folder,
                                                                    const std::string& path,
                                                                    store::Db::Access access) {
  std::error_code ec;
  // The error code is not looked at here: if the folder cannot be made, opening the file below
  // fails and reports it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  ::chmod(folder.c_str(), 0700);
  // A read-only connection cannot create a file, so a writable one does it first. That one closes
  // at the end of this block, before the read-only open.
  if (access == store::Db::Access::ReadOnly && !std::filesystem::exists(path, ec)) {
    auto created = store::Db::openFile(path, store::Db::Access::ReadWrite);
    if (!created) return std::unexpected("cannot open the store: " + created.error().message);
  }
  auto db = store::Db::openFile(path, access);
  if (!db) return std::unexpected("cannot open the store: " + db.error().message);
  return std::move(*db);
}

std::expected<std::unique_ptr<store::Db>, std::string> openTable(const std::string& folder,
                                                                 const std::string& path,
                                                                 const std::string& createTable) {
  auto db = openResource(folder, path, store::Db::Access::ReadWrite);
  if (!db) return db;
  // Runs on each open, so the statement must tolerate an existing table, as CREATE TABLE IF NOT
  // EXISTS does.
  if (auto made = (*db)->script(createTable); !made) return std::unexpected(made.error().message);
  return db;
}

// A wrong type looks the same as a missing member, so callers that need a value test for empty.
std::string textArg(const support::Json& args, std::string_view key) {
  const support::Json* v = args.find(key);
  return v && v->isString() ? v->asString() : std::string();
}

// Parsing as a double accepts fractions and exponents: "2.9" gives 2, "-2.9" gives -2 and "1e3"
// gives 1000.
std::optional<std::int64_t> wholeNumber(const support::Json* v) {
  if (!v) return std::nullopt;
  if (v->isInt()) return static_cast<std::int64_t>(v->asInt());
  if (!v->isNumberText()) return std::nullopt;
  const std::string& t = v->asNumberText().text;
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || std::isnan(d)) return std::nullopt;
  // 2^63 is the first double beyond the range of int64.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  // Both bounds are tested before the cast, which is undefined for a double outside the range.
  // "1e30" thus gives INT64_MAX and "-1e30" INT64_MIN.
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

}  // namespace local::runtime
