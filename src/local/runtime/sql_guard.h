// Keeps SQL that comes from outside (a worker's own, the console's query box) inside its database
// file and inside its budget. SQLite's authorizer refuses what reaches other files (ATTACH,
// DETACH, VACUUM INTO), loads code (load_extension, fts3_tokenizer) or weakens the file (every
// pragma but a known list), with a message that says what is not allowed; the connection also
// runs in defensive mode, treats its schema as untrusted, cannot load extensions and has room for
// no attached database but the scratch copy of a plain VACUUM. In the console's reading mode the
// authorizer lets SQLite compile nothing but reading.
//
// Every statement run under the guard ends by its deadline: SQLite's progress handler stops it
// (and a wait for another writer's lock gives up) once the budget given to the guard has passed,
// and so do the functions whose one call could outlast it (sql_functions.h).
// No string, BLOB or row may be larger than kMaxValueBytes (SQLite's own length limit refuses
// it), and callers hold a result to kMaxResultBytes of its encoded answer while they read it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local/runtime/sql_functions.h"
#include "local/store/db.h"

namespace local::runtime {

class SqlGuard {
 public:
  // Worker: a worker's database binding, which may write when its scope lets it. Reading: the
  // console's, which only reads and only the pragmas that report.
  enum class Mode { Worker, Reading };
  // The largest string or BLOB a statement may make, bind or read, and the largest row.
  static constexpr int kMaxValueBytes = 16 * 1024 * 1024;
  // The largest answer a result may make, encoded as it is sent: enough for one value of
  // kMaxValueBytes in base64 or as text.
  static constexpr std::size_t kMaxResultBytes = 32 * 1024 * 1024;

  // Configures `db` and installs the authorizer, the progress handler and the busy handler,
  // which stay until the guard goes. The budget runs from now, for every statement run under the
  // guard together.
  SqlGuard(store::Db& db, std::chrono::milliseconds budget, Mode mode = Mode::Worker);
  ~SqlGuard();
  SqlGuard(const SqlGuard&) = delete;
  SqlGuard& operator=(const SqlGuard&) = delete;

  // Db::prepareNext, Statement::run and Statement::each under the guard. A refused statement
  // fails with the guard's message in place of SQLite's "not authorized", one stopped at its
  // deadline with "The statement ran past its time budget of N ms and was stopped.", and a value
  // past kMaxValueBytes with a message that names the limit.
  store::DbResult<std::optional<store::Statement>> prepareNext(std::string_view& sql);
  store::DbResult<std::vector<store::Row>> run(store::Statement& statement,
                                               std::span<const store::Param> params, bool keepRows);
  store::DbResult<void> each(store::Statement& statement, std::span<const store::Param> params,
                             const std::function<bool(const store::RowView&)>& onRow);

  // Whether the last refusal was of a statement that would change something (Reading mode).
  bool refusedAWrite() const { return refusedWrite_; }
  // Whether the last failure was the deadline's (SQLITE_INTERRUPT or SQLITE_BUSY carry it).
  bool pastBudget() const { return deadline_->reached; }
  std::chrono::milliseconds budget() const { return budget_; }

  // What a caller says when a result passes kMaxResultBytes.
  static std::string resultTooLarge();

 private:
  static int authorize(void* self, int action, const char* a, const char* b, const char* db,
                       const char* trigger);
  static int progress(void* self);
  static int busy(void* self, int attempts);
  int authorizeWorker(int action, const char* a, const char* b);
  int authorizeReading(int action, const char* a, const char* b);
  int refuseFunction(const char* name);
  int refuse(std::string why);
  void begin();
  // The error with what the guard refused or stopped, if it did, as its message.
  store::DbError explain(store::DbError e);

  store::Db& db_;
  Mode mode_;
  std::chrono::milliseconds budget_;
  std::shared_ptr<Deadline> deadline_;
  // While a statement steps, the only ATTACH is the scratch copy that VACUUM makes.
  bool stepping_ = false;
  bool refusedWrite_ = false;
  std::string refusal_;
};

}  // namespace local::runtime
