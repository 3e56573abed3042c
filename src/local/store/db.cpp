/*
 * Wraps SQLite connections so that failures come back as DbError values and rows as copies that
 * outlive their statement. Calls on Db go through a cache of prepared statements, one per SQL
 * text, while a Statement is compiled for its holder and finalized with it. DbPool lends
 * connections out through leases and takes them back when the lease ends. Connections are opened
 * without SQLite's own mutex, so each must be used by one thread at a time, which holding a lease
 * provides for.
 */
#include "local/store/db.h"

#include <sqlite3.h>

#include <cstdint>

namespace local::store {
namespace {

constexpr int kBusyTimeoutMs = 10000;
// A worker waits less: its request has a time limit of its own.
constexpr int kFileBusyTimeoutMs = 5000;
// Bounds the connections kept idle, not those open at once: a 17th one given back is closed.
constexpr std::size_t kMaxIdleConnections = 16;

// The message is that of the connection's latest failure, so it is copied before another call on
// `db` can replace it.
DbError errorOf(sqlite3* db, int rc) { return DbError{rc, sqlite3_errmsg(db)}; }

// Binds `params` to the parameters ?1, ?2, ... of `stmt`.
DbResult<void> bindAll(sqlite3* db, sqlite3_stmt* stmt, std::span<const Param> params) {
  // Parameters count from 1, although result columns count from 0.
  int index = 1;
  for (const Param& p : params) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(p)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (auto* i = std::get_if<std::int64_t>(&p)) {
      rc = sqlite3_bind_int64(stmt, index, *i);
    } else if (auto* d = std::get_if<double>(&p)) {
      rc = sqlite3_bind_double(stmt, index, *d);
    } else if (auto* s = std::get_if<std::string_view>(&p)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes: a cached statement keeps its bindings after
      // the call, when the caller's view may be gone.
      rc = sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Blob>(&p)) {
      rc = sqlite3_bind_blob64(stmt, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    }
    // One parameter more than the statement has ends here with SQLITE_RANGE.
    if (rc != SQLITE_OK) return std::unexpected(errorOf(db, rc));
    ++index;
  }
  return {};
}

// Steps `stmt` to its end, collecting the rows into `rows` when it is given; with `maxRows`, only
// until that many are collected.
DbResult<void> stepAll(sqlite3* db, sqlite3_stmt* stmt, std::vector<Row>* rows,
                       std::size_t maxRows = SIZE_MAX) {
  for (;;) {
    // Tested before stepping, so no row past the limit is computed, and a limit of 0 does not run
    // the statement at all.
    if (rows && rows->size() >= maxRows) return {};
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(errorOf(db, rc));
    if (!rows) continue;
    int n = sqlite3_column_count(stmt);
    std::vector<Cell> cells;
    cells.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER:
          cells.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c)));
          break;
        case SQLITE_FLOAT:
          cells.emplace_back(sqlite3_column_double(stmt, c));
          break;
        case SQLITE_NULL:
          cells.emplace_back(nullptr);
          break;
        // Text and blobs are copied by length, so zero bytes inside them survive. SQLite gives a
        // null pointer for an empty blob, which becomes an empty string.
        default: {
          const void* data = sqlite3_column_blob(stmt, c);
          int len = sqlite3_column_bytes(stmt, c);
          std::string bytes = data ? std::string(static_cast<const char*>(data),
                                                 static_cast<std::size_t>(len))
                                   : std::string();
          if (sqlite3_column_type(stmt, c) == SQLITE_BLOB) cells.emplace_back(Bytes{std::move(bytes)});
          else cells.emplace_back(std::move(bytes));
        }
      }
    }
    rows->emplace_back(std::move(cells));
  }
}

}  // namespace

// The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, SQLITE_BUSY.
bool DbError::busy() const {
  int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool DbError::readOnly() const { return (code & 0xff) == SQLITE_READONLY; }

// A real is cut toward zero (2.9 gives 2); null, text and blobs give 0, so the text "42" does too.
// An index past the last column throws.
std::int64_t Row::integer(std::size_t i) const {
  const Cell& c = cells_.at(i);
  if (auto* v = std::get_if<std::int64_t>(&c)) return *v;
  if (auto* d = std::get_if<double>(&c)) return static_cast<std::int64_t>(*d);
  return 0;
}

// Integers are written in decimal and blobs given byte for byte; null and reals give an empty
// string. optText tells null from empty text.
std::string Row::text(std::size_t i) const {
  const Cell& c = cells_.at(i);
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  if (auto* b = std::get_if<Bytes>(&c)) return b->data;
  if (auto* v = std::get_if<std::int64_t>(&c)) return std::to_string(*v);
  return {};
}

std::optional<std::string> Row::optText(std::size_t i) const {
  if (isNull(i)) return std::nullopt;
  return text(i);
}

std::optional<std::int64_t> Row::optInteger(std::size_t i) const {
  if (isNull(i)) return std::nullopt;
  return integer(i);
}

DbResult<std::unique_ptr<Db>> Db::connect(const std::string& path, int flags, int busyTimeoutMs) {
  sqlite3* raw = nullptr;
  // NOFOLLOW makes SQLite refuse a path that goes through a symbolic link.
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    // Even a failed open usually leaves a handle, which holds the message and must be closed, so
    // the message is copied first. Without a handle the text comes from the code alone, and
    // closing null does nothing.
    DbError err{rc, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
    sqlite3_close(raw);
    return std::unexpected(err);
  }
  std::unique_ptr<Db> db(new Db(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busyTimeoutMs);
  return db;
}

DbResult<std::unique_ptr<Db>> Db::open(const std::string& path) {
  auto opened = connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kBusyTimeoutMs);
  if (!opened) return opened;
  std::unique_ptr<Db>& db = *opened;
  // WAL lets readers proceed while one writer commits; NORMAL sync is durable at checkpoints and
  // never corrupts the file.
  if (auto r = db->script("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                          "PRAGMA foreign_keys = ON;");
      !r)
    return std::unexpected(r.error());
  auto fk = db->query("PRAGMA foreign_keys");
  if (!fk) return std::unexpected(fk.error());
  if (fk->empty() || fk->front().integer(0) != 1)
    return std::unexpected(DbError{SQLITE_ERROR, "foreign keys are not available"});
  return opened;
}

DbResult<std::unique_ptr<Db>> Db::openFile(const std::string& path, Access access) {
  return connect(path,
                 access == Access::ReadWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                             : SQLITE_OPEN_READONLY,
                 kFileBusyTimeoutMs);
}

Db::~Db() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  // With close_v2 a Statement still alive keeps the underlying connection until it is finalized;
  // plain close would refuse.
  sqlite3_close_v2(db_);
}

DbError Db::lastError(int rc) const { return errorOf(db_, rc); }

// An entry stays until the connection closes, so values belong in parameters: each different SQL
// text adds a statement. Only the first statement of `sql` is compiled; script() runs several.
DbResult<sqlite3_stmt*> Db::prepared(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(lastError(rc));
  cache_.emplace(std::string(sql), stmt);
  return stmt;
}

// On success the statement comes back stepped to its end but not reset; query, execute and insert
// each reset it.
DbResult<sqlite3_stmt*> Db::run(std::string_view sql, std::initializer_list<Param> params,
                                std::vector<Row>* rows) {
  auto prep = prepared(sql);
  if (!prep) return std::unexpected(prep.error());
  sqlite3_stmt* stmt = *prep;
  // SQLite refuses to bind to a statement that has been stepped and not reset. Clearing makes a
  // parameter left out null instead of its value from the previous call.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  auto done = bindAll(db_, stmt, std::span<const Param>(params.begin(), params.size()));
  if (done) done = stepAll(db_, stmt, rows);
  if (!done) {
    // Lets go of what the failed statement held; the error was already copied into `done`.
    sqlite3_reset(stmt);
    return std::unexpected(done.error());
  }
  return stmt;
}

DbResult<std::vector<Row>> Db::query(std::string_view sql, std::initializer_list<Param> params) {
  std::vector<Row> rows;
  auto r = run(sql, params, &rows);
  if (!r) return std::unexpected(r.error());
  sqlite3_reset(*r);
  return rows;
}

DbResult<std::int64_t> Db::execute(std::string_view sql, std::initializer_list<Param> params) {
  auto r = run(sql, params, nullptr);
  if (!r) return std::unexpected(r.error());
  sqlite3_reset(*r);
  // Counts the latest INSERT, UPDATE or DELETE: after a statement such as BEGIN it is still the
  // count from before.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

DbResult<std::int64_t> Db::insert(std::string_view sql, std::initializer_list<Param> params) {
  auto r = run(sql, params, nullptr);
  if (!r) return std::unexpected(r.error());
  sqlite3_reset(*r);
  // When nothing was inserted, as with an ignored conflict, this is still the row id of an earlier
  // insert.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

// Runs the statements in turn and stops at the first failure; those before it keep their effect
// unless the text opens a transaction.
DbResult<void> Db::script(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    DbError err{rc, msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return std::unexpected(err);
  }
  return {};
}

std::int64_t Db::changes() const { return static_cast<std::int64_t>(sqlite3_changes64(db_)); }

std::int64_t Db::lastInsertRowId() const {
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

// `sql` is a copy of the caller's view, so what follows the first statement is neither compiled
// nor reported back.
DbResult<Statement> Db::prepareOnce(std::string_view sql) {
  auto first = prepareNext(sql);
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::unexpected(DbError{SQLITE_MISUSE, "the statement is empty"});
  return std::move(**first);
}

// Moves the caller's view past the compiled statement, so repeated calls walk a script: "SELECT 1;
// SELECT 2" becomes " SELECT 2". Nothing comes back when only blanks or comments remain; on an
// error the view stays put.
DbResult<std::optional<Statement>> Db::prepareNext(std::string_view& sql) {
  if (sql.empty()) return std::optional<Statement>{};
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(lastError(rc));
  sql.remove_prefix(tail ? static_cast<std::size_t>(tail - sql.data()) : sql.size());
  if (!stmt) return std::optional<Statement>{};
  return std::optional<Statement>{Statement(this, stmt)};
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

bool Statement::readOnly() const { return sqlite3_stmt_readonly(stmt_) != 0; }

std::vector<std::string> Statement::columns() const {
  std::vector<std::string> out;
  for (int i = 0; i < sqlite3_column_count(stmt_); ++i) out.emplace_back(sqlite3_column_name(stmt_, i));
  return out;
}

// Expects a statement not yet stepped, as do firstRows and each: none of them resets it, and
// SQLite refuses to bind otherwise.
DbResult<std::vector<Row>> Statement::run(std::span<const Param> params, bool keepRows) {
  std::vector<Row> rows;
  if (auto b = bindAll(db_->db_, stmt_, params); !b) return std::unexpected(b.error());
  if (auto r = stepAll(db_->db_, stmt_, keepRows ? &rows : nullptr); !r) return std::unexpected(r.error());
  return rows;
}

// Stopping at `maxRows` leaves the statement active until it is destroyed.
DbResult<std::vector<Row>> Statement::firstRows(std::span<const Param> params, std::size_t maxRows) {
  std::vector<Row> rows;
  if (auto b = bindAll(db_->db_, stmt_, params); !b) return std::unexpected(b.error());
  if (auto r = stepAll(db_->db_, stmt_, &rows, maxRows); !r) return std::unexpected(r.error());
  return rows;
}

DbResult<void> Statement::each(std::span<const Param> params,
                               const std::function<bool(const RowView&)>& onRow) {
  if (auto b = bindAll(db_->db_, stmt_, params); !b) return std::unexpected(b.error());
  // One view serves every row, reading whichever the statement stands on; what it returns must be
  // copied to outlast the callback.
  const RowView row(stmt_);
  for (;;) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(errorOf(db_->db_, rc));
    // False from the callback ends the walk early and still counts as success.
    if (!onRow(row)) return {};
  }
}

int RowView::size() const { return sqlite3_column_count(stmt_); }

RowView::Type RowView::type(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Real;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    default: return Type::Null;
  }
}

// SQLite converts here: text "42" gives 42, null gives 0. Ask type() first, as it is not
// dependable after a conversion.
std::int64_t RowView::integer(int i) const { return sqlite3_column_int64(stmt_, i); }

double RowView::real(int i) const { return sqlite3_column_double(stmt_, i); }

std::string_view RowView::bytes(int i) const {
  // The pointer first, then the length: asking for the length first could convert the value.
  const void* data = sqlite3_column_blob(stmt_, i);
  int len = sqlite3_column_bytes(stmt_, i);
  if (!data || len <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(len)};
}

DbResult<Transaction> Transaction::begin(Db& db, Mode mode) {
  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here. A deferred
  // transaction that reads first can fail as busy at its first write.
  auto r = db.execute(mode == Mode::Write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return std::unexpected(r.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  // A destructor cannot report a failed rollback; release() checks the connection instead. The
  // transaction must therefore end before its lease.
  if (db_) (void)db_->execute("ROLLBACK");
}

DbResult<void> Transaction::commit() {
  if (!db_) return {};
  auto r = db_->execute("COMMIT");
  if (!r) return std::unexpected(r.error());  // the destructor rolls back
  // Cleared only after success, which also makes a second commit do nothing.
  db_ = nullptr;
  return {};
}

DbPool::Lease::~Lease() {
  // The lease holds a plain pointer, so the pool must outlive it.
  if (pool_ && db_) pool_->release(std::move(db_));
}

DbResult<DbPool::Lease> DbPool::acquire() {
  {
    // The lock covers only the idle list; opening a connection may wait on the database and must
    // not hold up other threads.
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(db));
    }
  }
  auto db = Db::open(path_);
  if (!db) return std::unexpected(db.error());
  return Lease(this, std::move(*db));
}

void DbPool::release(std::unique_ptr<Db> db) {
  // A connection left inside a transaction (a failed COMMIT or ROLLBACK) is not reused.
  if (!sqlite3_get_autocommit(db->handle())) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(db));
}

}  // namespace local::store
