#include "local/runtime/sql_guard.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace local::runtime {
namespace {

enum class PragmaUse { Any, ReadOnly };

struct Pragma {
  std::string_view name;
  PragmaUse use;
};

// Pragmas that act on this connection or this file only and cannot make it unsafe; those that
// matter to how the file survives a crash are read only. The rest (database_list,
// temp_store_directory, soft_heap_limit, ignore_check_constraints, ...) reach past the file or
// the connection, or weaken what SQLite promises about the file. docs/local-runtime.md lists them.
constexpr Pragma kPragmas[] = {
    {"analysis_limit", PragmaUse::Any},
    {"application_id", PragmaUse::Any},
    {"auto_vacuum", PragmaUse::Any},
    {"automatic_index", PragmaUse::Any},
    {"busy_timeout", PragmaUse::Any},
    {"cache_size", PragmaUse::Any},
    {"cache_spill", PragmaUse::Any},
    {"case_sensitive_like", PragmaUse::Any},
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
    {"temp_store", PragmaUse::Any},
    {"trusted_schema", PragmaUse::ReadOnly},
    {"user_version", PragmaUse::Any},
    {"writable_schema", PragmaUse::ReadOnly},
};

// load_extension runs a shared library; fts3_tokenizer registers a tokenizer at whatever address
// it is given, and the system's SQLite is built to allow that.
constexpr std::string_view kFunctions[] = {"load_extension", "fts3_tokenizer"};

std::string lower(const char* s) {
  std::string out(s ? s : "");
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

SqlGuard::SqlGuard(store::Db& db) : db_(db) {
  sqlite3* h = db.handle();
  sqlite3_db_config(h, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(h, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  // One: the scratch copy that VACUUM attaches while it rebuilds the file.
  sqlite3_limit(h, SQLITE_LIMIT_ATTACHED, 1);
  sqlite3_set_authorizer(h, &SqlGuard::authorize, this);
}

SqlGuard::~SqlGuard() { sqlite3_set_authorizer(db_.handle(), nullptr, nullptr); }

store::DbResult<std::optional<store::Statement>> SqlGuard::prepareNext(std::string_view& sql) {
  refusal_.clear();
  auto statement = db_.prepareNext(sql);
  if (!statement) return std::unexpected(explain(statement.error()));
  return std::move(*statement);
}

store::DbResult<std::vector<store::Row>> SqlGuard::run(store::Statement& statement,
                                                      std::span<const store::Param> params,
                                                      bool keepRows) {
  refusal_.clear();
  stepping_ = true;
  auto rows = statement.run(params, keepRows);
  stepping_ = false;
  if (!rows) return std::unexpected(explain(rows.error()));
  return std::move(*rows);
}

// A refused function fails with SQLITE_ERROR rather than SQLITE_AUTH; the refusal recorded
// since the call began is what tells.
store::DbError SqlGuard::explain(store::DbError e) const {
  if (!refusal_.empty()) e.message = refusal_;
  return e;
}

int SqlGuard::refuse(std::string why) {
  refusal_ = std::move(why);
  return SQLITE_DENY;
}

int SqlGuard::authorize(void* raw, int action, const char* a, const char* b, const char*,
                        const char*) {
  auto* self = static_cast<SqlGuard*>(raw);
  switch (action) {
    case SQLITE_ATTACH:
      // VACUUM attaches an unnamed scratch file while it steps; VACUUM INTO attaches its target.
      if (self->stepping_ && a && *a == '\0') return SQLITE_OK;
      if (self->stepping_)
        return self->refuse("VACUUM INTO is not allowed: a database binding writes no other file.");
      return self->refuse("ATTACH is not allowed: a database binding reaches only its own database.");
    case SQLITE_DETACH:
      if (self->stepping_) return SQLITE_OK;
      return self->refuse("DETACH is not allowed: a database binding reaches only its own database.");
    case SQLITE_PRAGMA: {
      std::string name = lower(a);
      const auto* known = std::find_if(std::begin(kPragmas), std::end(kPragmas),
                                       [&](const Pragma& p) { return p.name == name; });
      if (known == std::end(kPragmas))
        return self->refuse(fmt::format("PRAGMA {} is not allowed on a database binding.", name));
      if (known->use == PragmaUse::ReadOnly && b)
        return self->refuse(fmt::format(
            "Setting PRAGMA {} is not allowed on a database binding; it can only be read.", name));
      return SQLITE_OK;
    }
    case SQLITE_FUNCTION: {
      std::string name = lower(b);
      if (std::find(std::begin(kFunctions), std::end(kFunctions), name) != std::end(kFunctions))
        return self->refuse(fmt::format("{} is not allowed: a database binding loads no code.", name));
      return SQLITE_OK;
    }
    default:
      return SQLITE_OK;
  }
}

}  // namespace local::runtime
