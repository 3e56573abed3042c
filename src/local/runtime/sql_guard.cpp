#include "local/runtime/sql_guard.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <thread>

#include <fmt/format.h>

namespace local::runtime {
namespace {

enum class PragmaUse { Any, ReadOnly };

struct Pragma {
  std::string_view name;
  PragmaUse use;
};

// Pragmas that act on this connection or this file only and cannot make it unsafe; those that
// matter to how the file survives a crash are read only. So are two for the budget's sake:
// busy_timeout would replace the busy handler that ends a wait at the deadline, and temp_store =
// MEMORY would keep the scratch tables of sorts, DISTINCT and UNION in vmr-local's memory (some
// 40 MiB for each second of a statement) instead of in files. The rest (database_list,
// temp_store_directory, soft_heap_limit, ignore_check_constraints, ...) reach past the file or
// the connection, or weaken what SQLite promises about the file; case_sensitive_like would put
// SQLite's own like() back in place of the guard's (sql_functions.h). docs/local-runtime.md lists
// them.
constexpr Pragma kPragmas[] = {
    {"analysis_limit", PragmaUse::Any},
    {"application_id", PragmaUse::Any},
    {"auto_vacuum", PragmaUse::Any},
    {"automatic_index", PragmaUse::Any},
    {"busy_timeout", PragmaUse::ReadOnly},
    {"cache_size", PragmaUse::Any},
    {"cache_spill", PragmaUse::Any},
    {"cell_size_check", PragmaUse::Any},
    {"collation_list", PragmaUse::Any},
    {"data_version", PragmaUse::ReadOnly},
    {"defer_foreign_keys", PragmaUse::Any},
    {"encoding", PragmaUse::ReadOnly},
    {"foreign_key_check", PragmaUse::Any},
    {"foreign_key_list", PragmaUse::Any},
    {"foreign_keys", PragmaUse::Any},
    {"freelist_count", PragmaUse::Any},
    {"function_list", PragmaUse::Any},
    {"incremental_vacuum", PragmaUse::Any},
    {"index_info", PragmaUse::Any},
    {"index_list", PragmaUse::Any},
    {"index_xinfo", PragmaUse::Any},
    {"integrity_check", PragmaUse::Any},
    {"journal_mode", PragmaUse::ReadOnly},
    {"legacy_alter_table", PragmaUse::Any},
    {"locking_mode", PragmaUse::ReadOnly},
    {"max_page_count", PragmaUse::Any},
    {"module_list", PragmaUse::Any},
    {"optimize", PragmaUse::Any},
    {"page_count", PragmaUse::Any},
    {"page_size", PragmaUse::Any},
    {"pragma_list", PragmaUse::Any},
    {"query_only", PragmaUse::Any},
    {"quick_check", PragmaUse::Any},
    {"recursive_triggers", PragmaUse::Any},
    {"reverse_unordered_selects", PragmaUse::Any},
    {"schema_version", PragmaUse::ReadOnly},
    {"secure_delete", PragmaUse::Any},
    {"shrink_memory", PragmaUse::Any},
    {"synchronous", PragmaUse::ReadOnly},
    {"table_info", PragmaUse::Any},
    {"table_list", PragmaUse::Any},
    {"table_xinfo", PragmaUse::Any},
    {"temp_store", PragmaUse::ReadOnly},
    {"trusted_schema", PragmaUse::ReadOnly},
    {"user_version", PragmaUse::Any},
    {"writable_schema", PragmaUse::ReadOnly},
};

// load_extension runs a shared library; fts3_tokenizer registers a tokenizer at whatever address
// it is given (and tells the address of a built-in one), and the system's SQLite is built to
// allow that.
constexpr std::string_view kFunctions[] = {"load_extension", "fts3_tokenizer"};

// The console's pragmas, all of them in kPragmas: those of the first list take the name of what
// they describe; the others, given a value, would set it, so they are refused with one.
constexpr std::array<std::string_view, 7> kDescribingPragmas = {
    "table_info", "table_xinfo", "table_list", "index_list", "index_info", "index_xinfo", "foreign_key_list"};
constexpr std::array<std::string_view, 5> kReportingPragmas = {
    "user_version", "page_count", "page_size", "freelist_count", "collation_list"};

constexpr const char* kReadsOnly = "The console only reads: this statement would change the database.";

// SQLite calls the progress handler after this many steps of its virtual machine: a few
// microseconds of work, so that a statement stops well within a millisecond of its deadline.
constexpr int kProgressSteps = 1000;

std::string lower(const char* s) {
  std::string out(s ? s : "");
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

SqlGuard::SqlGuard(store::Db& db, std::chrono::milliseconds budget, Mode mode)
    : db_(db), mode_(mode), budget_(std::max(budget, std::chrono::milliseconds(0))),
      deadline_(std::make_shared<Deadline>(Deadline{std::chrono::steady_clock::now() + budget_})) {
  sqlite3* h = db.handle();
  sqlite3_db_config(h, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(h, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  // One: the scratch copy that VACUUM attaches while it rebuilds the file.
  sqlite3_limit(h, SQLITE_LIMIT_ATTACHED, 1);
  sqlite3_limit(h, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_set_authorizer(h, &SqlGuard::authorize, this);
  sqlite3_progress_handler(h, kProgressSteps, &SqlGuard::progress, this);
  // In place of the connection's busy timeout, which would wait its whole length past the deadline.
  sqlite3_busy_handler(h, &SqlGuard::busy, this);
  registerBoundedFunctions(h, deadline_);
}

SqlGuard::~SqlGuard() {
  sqlite3* h = db_.handle();
  sqlite3_set_authorizer(h, nullptr, nullptr);
  sqlite3_progress_handler(h, 0, nullptr, nullptr);
  sqlite3_busy_handler(h, nullptr, nullptr);
}

std::string SqlGuard::resultTooLarge() {
  return fmt::format("The result is larger than {} MiB, the most one statement may answer; read it in "
                     "parts (LIMIT and OFFSET, or substr of a large value).",
                     kMaxResultBytes / (1024 * 1024));
}

void SqlGuard::begin() {
  refusal_.clear();
  refusedWrite_ = false;
}

store::DbResult<std::optional<store::Statement>> SqlGuard::prepareNext(std::string_view& sql) {
  begin();
  auto statement = db_.prepareNext(sql);
  if (!statement) return std::unexpected(explain(statement.error()));
  return std::move(*statement);
}

store::DbResult<std::vector<store::Row>> SqlGuard::run(store::Statement& statement,
                                                      std::span<const store::Param> params,
                                                      bool keepRows) {
  begin();
  if (deadline_->passed()) return std::unexpected(explain(store::DbError{SQLITE_INTERRUPT, "interrupted"}));
  stepping_ = true;
  auto rows = statement.run(params, keepRows);
  stepping_ = false;
  if (!rows) return std::unexpected(explain(rows.error()));
  return std::move(*rows);
}

store::DbResult<void> SqlGuard::each(store::Statement& statement, std::span<const store::Param> params,
                                     const std::function<bool(const store::RowView&)>& onRow) {
  begin();
  if (deadline_->passed()) return std::unexpected(explain(store::DbError{SQLITE_INTERRUPT, "interrupted"}));
  stepping_ = true;
  auto done = statement.each(params, onRow);
  stepping_ = false;
  if (!done) return std::unexpected(explain(done.error()));
  return {};
}

// A refused function fails with SQLITE_ERROR rather than SQLITE_AUTH; the refusal recorded
// since the call began is what tells. The deadline's interruption and a value past the length
// limit come back in SQLite's words ("interrupted", "string or blob too big"), which say less.
store::DbError SqlGuard::explain(store::DbError e) {
  int primary = e.code & 0xff;
  if (!refusal_.empty()) {
    e.message = refusal_;
  } else if (deadline_->reached && primary == SQLITE_INTERRUPT) {
    e.message = fmt::format("The statement ran past its time budget of {} ms and was stopped.",
                            budget_.count());
  } else if (deadline_->reached && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)) {
    e.message = fmt::format(
        "The database stayed locked by another writer past the statement's time budget of {} ms.",
        budget_.count());
  } else if (primary == SQLITE_TOOBIG) {
    e.message = fmt::format("A string, BLOB or row would be larger than {} MiB, the most a statement "
                            "may make or read.",
                            kMaxValueBytes / (1024 * 1024));
  }
  return e;
}

int SqlGuard::progress(void* raw) { return static_cast<SqlGuard*>(raw)->deadline_->passed() ? 1 : 0; }

// Waits for another connection's lock in growing steps, never past the deadline.
int SqlGuard::busy(void* raw, int attempts) {
  auto* self = static_cast<SqlGuard*>(raw);
  if (self->deadline_->passed()) return 0;
  auto left = self->deadline_->at - std::chrono::steady_clock::now();
  constexpr int kStepsMs[] = {1, 2, 5, 10, 20, 50};
  auto step = std::chrono::milliseconds(kStepsMs[std::min<std::size_t>(attempts, std::size(kStepsMs) - 1)]);
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, left));
  return 1;
}

int SqlGuard::refuse(std::string why) {
  refusal_ = std::move(why);
  return SQLITE_DENY;
}

int SqlGuard::refuseFunction(const char* b) {
  std::string name = lower(b);
  if (std::find(std::begin(kFunctions), std::end(kFunctions), name) == std::end(kFunctions)) return SQLITE_OK;
  if (mode_ == Mode::Reading) return refuse(fmt::format("{} is not allowed: the console loads no code.", name));
  return refuse(fmt::format("{} is not allowed: a database binding loads no code.", name));
}

int SqlGuard::authorize(void* raw, int action, const char* a, const char* b, const char*,
                        const char*) {
  auto* self = static_cast<SqlGuard*>(raw);
  return self->mode_ == Mode::Reading ? self->authorizeReading(action, a, b)
                                      : self->authorizeWorker(action, a, b);
}

int SqlGuard::authorizeReading(int action, const char* a, const char* b) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      return refuseFunction(b);
    case SQLITE_PRAGMA: {
      std::string name = lower(a);
      for (std::string_view p : kDescribingPragmas)
        if (p == name) return SQLITE_OK;
      for (std::string_view p : kReportingPragmas)
        if (p == name && !b) return SQLITE_OK;
      break;
    }
    default:
      break;
  }
  refusedWrite_ = true;
  return refuse(kReadsOnly);
}

int SqlGuard::authorizeWorker(int action, const char* a, const char* b) {
  switch (action) {
    case SQLITE_ATTACH:
      // VACUUM attaches an unnamed scratch file while it steps; VACUUM INTO attaches its target.
      if (stepping_ && a && *a == '\0') return SQLITE_OK;
      if (stepping_) return refuse("VACUUM INTO is not allowed: a database binding writes no other file.");
      return refuse("ATTACH is not allowed: a database binding reaches only its own database.");
    case SQLITE_DETACH:
      if (stepping_) return SQLITE_OK;
      return refuse("DETACH is not allowed: a database binding reaches only its own database.");
    case SQLITE_PRAGMA: {
      std::string name = lower(a);
      const auto* known = std::find_if(std::begin(kPragmas), std::end(kPragmas),
                                       [&](const Pragma& p) { return p.name == name; });
      if (known == std::end(kPragmas))
        return refuse(fmt::format("PRAGMA {} is not allowed on a database binding.", name));
      if (known->use == PragmaUse::ReadOnly && b)
        return refuse(fmt::format(
            "Setting PRAGMA {} is not allowed on a database binding; it can only be read.", name));
      return SQLITE_OK;
    }
    case SQLITE_FUNCTION:
      return refuseFunction(b);
    default:
      return SQLITE_OK;
  }
}

}  // namespace local::runtime
