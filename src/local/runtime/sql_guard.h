// Keeps a worker's own SQL inside its own database file. SQLite's authorizer refuses what reaches
// other files (ATTACH, DETACH, VACUUM INTO), loads code (load_extension, fts3_tokenizer) or
// weakens the file (every pragma but a known list), with a message that says what is not
// allowed; the connection also runs in defensive mode, treats its schema as untrusted, cannot
// load extensions and has room for no attached database but the scratch copy of a plain VACUUM.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local/store/db.h"

namespace local::runtime {

class SqlGuard {
 public:
  // Configures `db` and installs the authorizer, which stays until the guard goes.
  explicit SqlGuard(store::Db& db);
  ~SqlGuard();
  SqlGuard(const SqlGuard&) = delete;
  SqlGuard& operator=(const SqlGuard&) = delete;

  // Db::prepareNext and Statement::run under the guard; a refused statement fails with the
  // guard's message in place of SQLite's "not authorized".
  store::DbResult<std::optional<store::Statement>> prepareNext(std::string_view& sql);
  store::DbResult<std::vector<store::Row>> run(store::Statement& statement,
                                               std::span<const store::Param> params, bool keepRows);

 private:
  static int authorize(void* self, int action, const char* a, const char* b, const char* db,
                       const char* trigger);
  int refuse(std::string why);
  // The error with what the guard refused, if it did, as its message.
  store::DbError explain(store::DbError e) const;

  store::Db& db_;
  // While a statement steps, the only ATTACH is the scratch copy that VACUUM makes.
  bool stepping_ = false;
  std::string refusal_;
};

}  // namespace local::runtime
