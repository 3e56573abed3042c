// A database binding in-process: what a worker's SQL may run, and values that come back as they
// went in.
#include "local/runtime/worker_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/base64.h"
#include "support/test_util.h"

namespace {

using local::runtime::WorkerData;
using ::testing::HasSubstr;

// Runs SQL through one database binding and checks three things: which statements the guard
// refuses, how scripts stop part way, and how values cross between JSON and SQLite. The helpers
// wrap dbAll for single statements and dbExec for scripts on the same database, so a table made
// with exec is visible to all, and first unwraps a one-value answer. Every test gets a fresh
// folder and so starts with no tables.
class WorkerSqlTest : public ::testing::Test {
 protected:
  // Runs `sql` through the binding's "all" (write scope unless `write` is false).
  local::runtime::StoreResult all(const std::string& sql, support::Array params = {}, bool write = true) {
    support::Object args;
    args["sql"] = sql;
    args["params"] = std::move(params);
    return data_.dbAll(1, "notes", write, support::Json(std::move(args)));
  }
  local::runtime::StoreResult exec(const std::string& sql, bool write = true) {
    support::Object args;
    args["sql"] = sql;
    return data_.dbExec(1, "notes", write, support::Json(std::move(args)));
  }
  // The one value of the first row.
  support::Json first(const local::runtime::StoreResult& r) {
    // An error becomes a string value, so a failed comparison prints the reason.
    if (!r) return support::Json("error: " + r.error());
    // Needs at least one row. Queries should select one column, because the value is taken from
    // the row object's first key.
    return r->find("results")->asArray().front().asObject().begin()->second;
  }

  testutil::TempDir dir_{"worker-data"};
  // The data sits in a subfolder so that other.db, beside it, is a path outside the store.
  WorkerData data_{(dir_.path() / "data").string()};
};

// Builds the one-key objects that carry values plain JSON cannot hold exactly: bytes as base64,
// large integers as digits, and infinities by name.
support::Json tagged(const char* tag, std::string text) {
  support::Object o;
  o[tag] = std::move(text);
  return support::Json(std::move(o));
}

TEST_F(WorkerSqlTest, GuardRefusesWhatReachesPastTheFileAndKeepsTheRest) {
  ASSERT_TRUE(exec("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('mine')"));
  std::string other = (dir_.path() / "other.db").string();
  struct Case {
    std::string sql;
    std::string refusal;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"ATTACH '" + other + "' AS o", "ATTACH is not allowed"},
      {"ATTACH ':memory:' AS m", "ATTACH is not allowed"},
      {"DETACH main", "DETACH is not allowed"},
      {"VACUUM INTO '" + other + "'", "VACUUM INTO is not allowed"},
      {"SELECT load_extension('x')", "load_extension is not allowed"},
      {"SELECT Fts3_Tokenizer('simple')", "fts3_tokenizer is not allowed"},
      {"PRAGMA Writable_Schema = 1", "Setting PRAGMA writable_schema is not allowed"},
      {"PRAGMA journal_mode = MEMORY", "Setting PRAGMA journal_mode is not allowed"},
      {"PRAGMA locking_mode = EXCLUSIVE", "Setting PRAGMA locking_mode is not allowed"},
      {"PRAGMA ignore_check_constraints = 1", "PRAGMA ignore_check_constraints is not allowed"},
      {"PRAGMA hard_heap_limit = 1", "PRAGMA hard_heap_limit is not allowed"},
      {"PRAGMA data_store_directory = '/tmp'", "PRAGMA data_store_directory is not allowed"},
      {"SELECT file FROM pragma_database_list", "PRAGMA database_list is not allowed"},
      {"PRAGMA writable_schema", ""},
      {"PRAGMA main.user_version = 3", ""},
      {"PRAGMA foreign_key_check", ""},
      {"SELECT name FROM pragma_table_list WHERE name = 'notes'", ""},
      {"VACUUM", ""},
      {"SELECT count(*) FROM notes", ""},
  };
  for (const auto& c : cases) {
    // Write scope is on, so a refusal comes from the guard and not from the read-only check.
    auto r = all(c.sql);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << c.sql << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.sql;
      EXPECT_THAT(r.error(), HasSubstr(c.refusal)) << c.sql;
    }
  }
  // Refusal must come before execution: neither ATTACH nor VACUUM INTO may have created the file.
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_EQ(first(all("SELECT body FROM notes")), support::Json("mine"));
  EXPECT_EQ(first(all("PRAGMA user_version")).numberText(), "3");
}

TEST_F(WorkerSqlTest, ScriptsRunStatementByStatementUnderTheGuardAndTheScope) {
  // Comments between statements and after the last one are no statements and cause no error.
  ASSERT_TRUE(exec("CREATE TABLE notes (body TEXT); -- made here\n INSERT INTO notes VALUES ('a');\n-- done\n"));
  auto attached = exec("INSERT INTO notes VALUES ('b'); ATTACH ':memory:' AS m; INSERT INTO notes VALUES ('c')");
  ASSERT_FALSE(attached.has_value());
  EXPECT_THAT(attached.error(), HasSubstr("ATTACH is not allowed"));
  // A script stops at the refused statement; what ran before it stays (no transaction is implied).
  EXPECT_EQ(first(all("SELECT group_concat(body, '') FROM notes")), support::Json("ab"));
  // The script opens with a harmless read, so this shows that the scope also covers later
  // statements.
  auto readOnly = exec("SELECT 1; DELETE FROM notes", false);
  ASSERT_FALSE(readOnly.has_value());
  EXPECT_THAT(readOnly.error(), HasSubstr("read-only"));
  EXPECT_TRUE(exec("", true).has_value());
}

TEST_F(WorkerSqlTest, DatabaseValuesKeepTheirTypeBytesAndDigits) {
  std::string all256;
  for (int i = 0; i < 256; ++i) all256 += static_cast<char>(i);
  struct Case {
    std::string sql;
    support::Array params;
    support::Json want;
  };
  // Integers up to 9007199254740991, which is 2^53 - 1, are plain numbers. From 2^53 on a double
  // cannot hold every integer, so they come back as tagged digits. A plain number past 64 bits,
  // such as 10^19, is bound as a real, while 42 stays an integer.
  const std::vector<Case> cases = {
      {"SELECT X'00FF80'", {}, tagged("base64", support::base64Encode(std::string("\0\xff\x80", 3)))},
      {"SELECT ?1", {tagged("base64", support::base64Encode(all256))}, tagged("base64", support::base64Encode(all256))},
      {"SELECT typeof(?1)", {tagged("base64", "")}, support::Json("blob")},
      {"SELECT 9007199254740991", {}, support::Json(9007199254740991LL)},
      {"SELECT 9007199254740992", {}, tagged("bigint", "9007199254740992")},
      {"SELECT -9223372036854775807 - 1", {}, tagged("bigint", "-9223372036854775808")},
      {"SELECT ?1 - 1", {tagged("bigint", "9223372036854775807")}, tagged("bigint", "9223372036854775806")},
      {"SELECT ?1", {tagged("real", "-Infinity")}, tagged("real", "-Infinity")},
      {"SELECT 1e999", {}, tagged("real", "Infinity")},
      {"SELECT typeof(?1)", {support::Json(support::Number{"10000000000000000000"})}, support::Json("real")},
      {"SELECT typeof(?1)", {support::Json(support::Number{"42"})}, support::Json("integer")},
  };
  for (const auto& c : cases) EXPECT_EQ(first(all(c.sql, c.params)), c.want) << c.sql;

  // This is 2^63, one more than the largest 64-bit integer. A tagged bigint promises exact digits,
  // so it is refused, not rounded to a real as a plain number would be.
  auto tooBig = all("SELECT ?1", {tagged("bigint", "9223372036854775808")});
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_THAT(tooBig.error(), HasSubstr("9223372036854775808"));
  EXPECT_FALSE(all("SELECT ?1", {tagged("base64", "not base64")}).has_value());
  // A JSON array has no SQLite counterpart and is refused.
  EXPECT_FALSE(all("SELECT ?1", {support::Json(support::Array{})}).has_value());
}

}  // namespace
