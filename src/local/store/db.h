// Thin RAII layer over SQLite: one connection (`Db`) with its prepared statements cached, a
// transaction guard that rolls back unless committed, and a small pool of connections that
// request threads and the deployment runner lease one at a time. The runtime's worker data (kv,
// database, queue and bucket files) goes through the same layer; the SQL that workers write
// themselves runs as a `Statement` of its own, never cached.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace local::store {

struct DbError {
  int code = 0;  // SQLite result code
  std::string message;
  // The database stayed locked for longer than the busy timeout.
  bool busy() const;
  // A change was refused because the connection or file is read-only.
  bool readOnly() const;
};

template <class T>
using DbResult = std::expected<T, DbError>;

struct Blob {
  std::string_view bytes;
};

// A value bound to a statement parameter. Texts are copied by SQLite when bound.
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string_view, Blob>;

// The contents of a BLOB column, told apart from TEXT for callers that hand values on as they
// are (a worker's own queries).
struct Bytes {
  std::string data;
};

// One column of a result row.
using Cell = std::variant<std::nullptr_t, std::int64_t, double, std::string, Bytes>;

class Row {
 public:
  explicit Row(std::vector<Cell> cells) : cells_(std::move(cells)) {}
  std::size_t size() const { return cells_.size(); }
  const Cell& cell(std::size_t i) const { return cells_.at(i); }
  bool isNull(std::size_t i) const { return std::holds_alternative<std::nullptr_t>(cells_.at(i)); }
  std::int64_t integer(std::size_t i) const;
  // Text or blob contents; empty for null.
  std::string text(std::size_t i) const;
  std::optional<std::string> optText(std::size_t i) const;
  std::optional<std::int64_t> optInteger(std::size_t i) const;

 private:
  std::vector<Cell> cells_;
};

// The row a statement stands on, read where SQLite holds it: valid only while the callback of
// Statement::each that was given it runs. For results too large to copy row by row.
class RowView {
 public:
  enum class Type { Null, Integer, Real, Text, Blob };
  int size() const;
  Type type(int i) const;
  std::int64_t integer(int i) const;
  double real(int i) const;
  // The bytes of a TEXT or BLOB, as SQLite holds them.
  std::string_view bytes(int i) const;

 private:
  friend class Statement;
  explicit RowView(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_;
};

class Statement;

class Db {
 public:
  // Opens (creating if needed) the database file with foreign keys on, WAL journaling and a busy
  // timeout, so that concurrent writers wait for each other instead of failing at once.
  static DbResult<std::unique_ptr<Db>> open(const std::string& path);
  // Opens a file as it is, with none of the control plane's settings: a worker's own database
  // chooses its own. Read-only connections make SQLite itself refuse every change.
  enum class Access { ReadWrite, ReadOnly };
  static DbResult<std::unique_ptr<Db>> openFile(const std::string& path, Access access);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one statement with the given parameters and returns every row it produced.
  DbResult<std::vector<Row>> query(std::string_view sql, std::initializer_list<Param> params = {});
  // Runs one statement and returns the number of rows it changed.
  DbResult<std::int64_t> execute(std::string_view sql, std::initializer_list<Param> params = {});
  // Runs an INSERT and returns the new row id.
  DbResult<std::int64_t> insert(std::string_view sql, std::initializer_list<Param> params = {});
  // Runs a script without parameters (schema changes, a worker's exec).
  DbResult<void> script(const std::string& sql);
  // Prepares one statement of SQL that comes from outside, outside the cache.
  DbResult<Statement> prepareOnce(std::string_view sql);
  // The same for the first statement of a script; `sql` is left holding what follows it.
  // Nothing when no statement is left (only blanks and comments).
  DbResult<std::optional<Statement>> prepareNext(std::string_view& sql);
  // Of the last statement that wrote.
  std::int64_t changes() const;
  std::int64_t lastInsertRowId() const;

  sqlite3* handle() { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  static DbResult<std::unique_ptr<Db>> connect(const std::string& path, int flags, int busyTimeoutMs);
  DbResult<sqlite3_stmt*> prepared(std::string_view sql);
  DbResult<sqlite3_stmt*> run(std::string_view sql, std::initializer_list<Param> params,
                              std::vector<Row>* rows);
  DbError lastError(int rc) const;
  friend class Statement;

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// One statement prepared for SQL from outside (a worker's own query), finalised when it goes.
class Statement {
 public:
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // True when the statement cannot change the database.
  bool readOnly() const;
  std::vector<std::string> columns() const;
  // Binds `params` in order and runs the statement to its end; the rows when `keepRows`.
  DbResult<std::vector<Row>> run(std::span<const Param> params, bool keepRows);
  // Binds `params` and collects rows until there are `maxRows` of them; the statement stops there.
  DbResult<std::vector<Row>> firstRows(std::span<const Param> params, std::size_t maxRows);
  // Binds `params` and hands each row to `onRow` as it is stepped to, without copying it; the
  // statement stops where `onRow` answers false.
  DbResult<void> each(std::span<const Param> params, const std::function<bool(const RowView&)>& onRow);

 private:
  friend class Db;
  Statement(Db* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Db* db_;
  sqlite3_stmt* stmt_;
};

// BEGIN on construction (IMMEDIATE for writers, so that a read-then-write sequence cannot be
// overtaken by another writer), ROLLBACK on destruction unless committed.
class Transaction {
 public:
  enum class Mode { Read, Write };
  static DbResult<Transaction> begin(Db& db, Mode mode);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  DbResult<void> commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;
};

// Connections to one database file, opened on demand and kept for reuse.
class DbPool {
 public:
  explicit DbPool(std::string path) : path_(std::move(path)) {}

  class Lease {
   public:
    Lease(DbPool* pool, std::unique_ptr<Db> db) : pool_(pool), db_(std::move(db)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Db& operator*() { return *db_; }
    Db* operator->() { return db_.get(); }

   private:
    DbPool* pool_;
    std::unique_ptr<Db> db_;
  };

  DbResult<Lease> acquire();

 private:
  void release(std::unique_ptr<Db> db);

  std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Db>> idle_;
};

}  // namespace local::store
