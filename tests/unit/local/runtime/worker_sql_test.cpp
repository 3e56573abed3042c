// A database binding in-process: what a worker's SQL may run, and values that come back as they
// went in.
#include "local/runtime/worker_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "local/runtime/sql_guard.h"
#include "local/store/db.h"
#include "support/base64.h"
#include "support/test_util.h"

namespace {

using local::runtime::SqlGuard;
using local::runtime::StoreResult;
using local::runtime::WorkerData;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// CPU time the calling thread has used: what a statement cost, whatever else the machine runs.
std::chrono::nanoseconds threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class WorkerSqlTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kBudget{5000};

  // Runs `sql` through the binding's "all" (write scope unless `write` is false); the answer as
  // the channel carries it, read back.
  local::runtime::StoreResult all(const std::string& sql, support::Array params = {}, bool write = true,
                                  std::chrono::milliseconds budget = kBudget) {
    support::Object args;
    args["sql"] = sql;
    args["params"] = std::move(params);
    std::string out;
    auto done = data_.dbAll(1, "notes", write, support::Json(std::move(args)), budget, out);
    if (!done) return std::unexpected(done.error());
    return read(out);
  }
  local::runtime::StoreResult exec(const std::string& sql, bool write = true,
                                   std::chrono::milliseconds budget = kBudget) {
    support::Object args;
    args["sql"] = sql;
    std::string out;
    auto done = data_.dbExec(1, "notes", write, support::Json(std::move(args)), budget, out);
    if (!done) return std::unexpected(done.error());
    return read(out);
  }
  static local::runtime::StoreResult read(const std::string& text) {
    auto v = support::parseJsonDocument(text);
    if (!v) return std::unexpected("the answer is not JSON: " + v.error());
    return *v;
  }
  // The one value of the first row, as JSON text.
  std::string first(const local::runtime::StoreResult& r) {
    if (!r) return "error: " + r.error();
    return *support::encode(r->find("results")->asArray().front().asObject().begin()->second);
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
      // It would put SQLite's own like() back, which no deadline stops.
      {"PRAGMA case_sensitive_like = 1", "PRAGMA case_sensitive_like is not allowed"},
      // They would outlast the budget: a wait for a lock, scratch tables in vmr-local's memory.
      {"PRAGMA busy_timeout = 100000", "Setting PRAGMA busy_timeout is not allowed"},
      {"PRAGMA temp_store = MEMORY", "Setting PRAGMA temp_store is not allowed"},
      {"PRAGMA busy_timeout", ""},
      {"PRAGMA temp_store", ""},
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
    auto r = all(c.sql);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << c.sql << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.sql;
      EXPECT_THAT(r.error(), HasSubstr(c.refusal)) << c.sql;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_EQ(first(all("SELECT body FROM notes")), R"("mine")");
  EXPECT_EQ(first(all("PRAGMA user_version")), "3");
}

TEST_F(WorkerSqlTest, ScriptsRunStatementByStatementUnderTheGuardAndTheScope) {
  ASSERT_TRUE(exec("CREATE TABLE notes (body TEXT); -- made here\n INSERT INTO notes VALUES ('a');\n-- done\n"));
  auto attached = exec("INSERT INTO notes VALUES ('b'); ATTACH ':memory:' AS m; INSERT INTO notes VALUES ('c')");
  ASSERT_FALSE(attached.has_value());
  EXPECT_THAT(attached.error(), HasSubstr("ATTACH is not allowed"));
  // A script stops at the refused statement; what ran before it stays (no transaction is implied).
  EXPECT_EQ(first(all("SELECT group_concat(body, '') FROM notes")), R"("ab")");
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
  for (const auto& c : cases) EXPECT_EQ(first(all(c.sql, c.params)), *support::encode(c.want)) << c.sql;

  auto tooBig = all("SELECT ?1", {tagged("bigint", "9223372036854775808")});
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_THAT(tooBig.error(), HasSubstr("9223372036854775808"));
  EXPECT_FALSE(all("SELECT ?1", {tagged("base64", "not base64")}).has_value());
  EXPECT_FALSE(all("SELECT ?1", {support::Json(support::Array{})}).has_value());
}

// Each kind of statement that would run without end stops at its budget, on the thread's own
// clock within 100 ms of it, with an error the worker can catch that says so.
TEST_F(WorkerSqlTest, AStatementStopsAtItsBudgetWithAMessageThatSaysSo) {
  ASSERT_TRUE(exec("CREATE TABLE notes (body)"));
  const std::string endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) ";
  constexpr auto kShort = 300ms;
  struct Case {
    const char* what;
    std::function<StoreResult()> run;
  };
  const std::vector<Case> cases = {
      {"a count without end", [&] { return all(endless + "SELECT count(*) FROM n", {}, true, kShort); }},
      {"through a read-only binding", [&] { return all(endless + "SELECT count(*) FROM n", {}, false, kShort); }},
      {"rows sorted without end", [&] { return all(endless + "SELECT i FROM n ORDER BY i DESC LIMIT 1", {}, true, kShort); }},
      {"distinct rows kept without end", [&] { return all(endless + "SELECT count(DISTINCT i) FROM n", {}, true, kShort); }},
      {"an insert without end", [&] { return all(endless + "INSERT INTO notes SELECT i FROM n", {}, true, kShort); }},
      {"a script's last statement", [&] { return exec("INSERT INTO notes VALUES ('kept'); " + endless + "SELECT count(*) FROM n", true, kShort); }},
      {"a trigger without end", [&] {
         return exec("CREATE TEMP TRIGGER forever AFTER INSERT ON notes BEGIN " + endless +
                     "SELECT count(*) FROM n; END; INSERT INTO notes VALUES ('fired')", true, kShort);
       }},
  };
  for (const auto& c : cases) {
    auto wall = std::chrono::steady_clock::now();
    auto cpu = threadCpu();
    StoreResult r = c.run();
    auto cpuUsed = threadCpu() - cpu;
    auto wallUsed = std::chrono::steady_clock::now() - wall;
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), "The statement ran past its time budget of 300 ms and was stopped.") << c.what;
    EXPECT_GE(wallUsed, kShort) << c.what << ": stopped before its deadline";
    EXPECT_LT(cpuUsed, kShort + 100ms) << c.what << ": "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(cpuUsed).count()
                                        << " ms of CPU";
  }
  // What a script ran before the stopped statement stays; the stopped insert left nothing.
  EXPECT_EQ(first(all("SELECT group_concat(body) FROM notes")), R"("kept")");

  // A call that arrives when its request has no time left runs nothing.
  auto late = all("INSERT INTO notes VALUES ('late')", {}, true, 0ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "The statement ran past its time budget of 0 ms and was stopped.");
  EXPECT_EQ(first(all("SELECT count(*) FROM notes")), "1");
}

// One call of SQLite's own instr, replace, trim, LIKE or GLOB on values of a few MiB can take
// minutes in a single step of its virtual machine, where the progress handler is never asked.
// The guard's own answer at once or are stopped at the budget like any statement.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
constexpr auto kSlack = std::chrono::milliseconds(300);  // a check of the deadline costs more there
#else
constexpr bool kSanitized = false;
constexpr auto kSlack = std::chrono::milliseconds(100);
#endif

TEST_F(WorkerSqlTest, OneCallOfAStringFunctionEndsWithinTheBudget) {
  constexpr auto kShort = 300ms;
  const std::string a15 = "printf('%.*c', 15 * 1024 * 1024, 'a')";
  const std::string nearly = "printf('%.*c', 1024 * 1024, 'a') || 'b'";  // a needle that almost matches everywhere
  const std::string slow = "replace(printf('%.*c', 20000, 'x'), 'x', 'a_')";
  struct Case {
    std::string sql;
    std::string answer;  // the first value as JSON, or empty: stopped at the budget
  };
  const std::vector<Case> cases = {
      {"SELECT instr(" + a15 + ", " + nearly + ")", "0"},
      {"SELECT length(replace(" + a15 + ", " + nearly + ", 'x'))", "15728640"},
      {"SELECT length(trim(" + a15 + ", printf('%.*c', 1024 * 1024, 'b') || 'a'))", "0"},
      {"SELECT length(rtrim(" + a15 + " || 'z', printf('%.*c', 1024 * 1024, 'b') || 'z'))", "15728640"},
      {"SELECT " + a15 + " LIKE '%' || " + slow + " || 'b'", ""},
      {"SELECT " + a15 + " GLOB '*' || replace(" + slow + ", '_', '?') || 'b'", ""},
      {"SELECT like('%' || " + slow + " || 'b', " + a15 + ", '!')", ""},
  };
  for (const auto& c : cases) {
    auto cpu = threadCpu();
    StoreResult r = all(c.sql, {}, true, kShort);
    auto used = threadCpu() - cpu;
    const bool stopped = !r.has_value() && r.error() == "The statement ran past its time budget of 300 ms and was stopped.";
    if (c.answer.empty()) {
      ASSERT_FALSE(r.has_value()) << c.sql;
      EXPECT_TRUE(stopped) << c.sql << ": " << r.error();
    } else if (!(kSanitized && stopped)) {
      // Under the sanitizers a search the guard answers at once may take longer than the budget:
      // it is then stopped like any statement.
      EXPECT_EQ(first(r), c.answer) << c.sql;
    }
    EXPECT_LT(used, kShort + kSlack) << c.sql << ": "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(used).count()
                                    << " ms of CPU";
  }
}

// A write that waits for another connection's lock waits for its budget, not for the
// connection's whole busy timeout.
TEST_F(WorkerSqlTest, AWaitForAnotherWritersLockEndsWithTheBudget) {
  ASSERT_TRUE(exec("CREATE TABLE notes (body)"));
  auto other = local::store::Db::openFile(data_.path(1, "database", "notes"), local::store::Db::Access::ReadWrite);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->script("BEGIN IMMEDIATE; INSERT INTO notes VALUES ('theirs')"));
  auto start = std::chrono::steady_clock::now();
  auto r = all("INSERT INTO notes VALUES ('mine')", {}, true, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The database stayed locked by another writer past the statement's time budget of 300 ms.");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s) << "the connection's own busy timeout is 5 s";
  ASSERT_TRUE((*other)->script("COMMIT"));
  EXPECT_TRUE(all("INSERT INTO notes VALUES ('mine')", {}, true, 300ms).has_value());
}

// Values are held to SQLite's length limit, and a result to its size as the channel carries it,
// checked while its rows are read: a statement without end that makes large rows stops at the
// limit, not at its budget.
TEST_F(WorkerSqlTest, ValuesAndResultsAreHeldToTheirLimits) {
  const std::string tooLarge = "A string, BLOB or row would be larger than 16 MiB, the most a statement may make or read.";
  const std::string endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) ";
  const support::Json largest = tagged("base64", support::base64Encode(std::string(SqlGuard::kMaxValueBytes, 'v')));
  const support::Json past = tagged("base64", support::base64Encode(std::string(SqlGuard::kMaxValueBytes + 1, 'v')));
  struct Case {
    const char* what;
    std::string sql;
    support::Array params;
    std::string error;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"a value made past the limit", "SELECT zeroblob(64 * 1024 * 1024)", {}, tooLarge},
      {"one only used inside the statement", "SELECT length(zeroblob(16 * 1024 * 1024 + 1))", {}, tooLarge},
      {"text grown past it", "SELECT length(replace(printf('%.*c', 9 * 1024 * 1024, 'x'), 'x', 'yy'))", {}, tooLarge},
      {"a parameter past it", "SELECT length(?1)", {past}, tooLarge},
      {"a parameter at it", "SELECT length(?1)", {largest}, ""},
      {"the largest value, read back", "SELECT randomblob(16 * 1024 * 1024)", {}, ""},
      {"large rows without end", endless + "SELECT i, randomblob(1024 * 1024) FROM n", {}, SqlGuard::resultTooLarge()},
      {"small rows without end", endless + "SELECT i, printf('%.2000c', 'x') AS pad FROM n", {}, SqlGuard::resultTooLarge()},
  };
  for (const auto& c : cases) {
    auto r = all(c.sql, c.params);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  auto blob = all("SELECT randomblob(16 * 1024 * 1024) AS b");
  ASSERT_TRUE(blob.has_value());
  auto bytes = support::base64Decode(blob->find("results")->asArray().front().find("b")->find("base64")->asString());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), static_cast<std::size_t>(SqlGuard::kMaxValueBytes));
  // A row of two values that fit alone is larger than the limit as a whole.
  ASSERT_TRUE(exec("CREATE TABLE pairs (a, b)"));
  auto pair = all("INSERT INTO pairs VALUES (zeroblob(9 * 1024 * 1024), zeroblob(9 * 1024 * 1024))");
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error(), tooLarge);
}

}  // namespace
