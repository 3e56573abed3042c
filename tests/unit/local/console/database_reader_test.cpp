// The console's query box against a real database file: reading works, no statement that writes
// gets through, however it is dressed up, and the workers' guard and limits hold.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "local/console/database_reader.h"
#include "local/store/db.h"
#include "support/test_util.h"

namespace {

using local::console::DatabaseReader;

// CPU time the calling thread has used.
std::chrono::nanoseconds threadCpu() {
  timespec ts{};
  // This clock advances only while the thread itself runs, so other load on the machine does not
  // count against the limit checked further down.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Gives each test its own database file in write-ahead mode. GoogleTest builds a new fixture per
// test, so a statement that did slip through in one could not spoil the counts of the next.
class DatabaseReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.str() + "/database-notes.sqlite";
    auto db = local::store::Db::openFile(path_, local::store::Db::Access::ReadWrite);
    ASSERT_TRUE(db.has_value());
    // The two notes cover the value kinds a reader meets: the first has every column filled, the
    // second has NULLs and text that looks like markup. The recursive insert writes 1 to 600 into
    // a table whose real name is odd "name, enough rows to pass kMaxRows and a name that needs
    // quoting.
    ASSERT_TRUE((*db)->script("PRAGMA journal_mode = WAL;"
                              "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT, score REAL, data BLOB);"
                              // An index gives REINDEX something to write.
                              "CREATE INDEX notes_by_score ON notes (score);"
                              "CREATE TABLE \"odd \"\"name\" (x);"
                              "INSERT INTO notes (text, score, data) VALUES ('first', 1.5, x'00ff'), ('<b>2</b>', NULL, NULL);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
                              "INSERT INTO \"odd \"\"name\" SELECT i FROM n;")
                    .has_value());
  }

  std::int64_t count() {
    // A separate connection looks at the file itself, so the answer does not depend on the reader
    // under test.
    auto db = local::store::Db::openFile(path_, local::store::Db::Access::ReadWrite);
    auto rows = (*db)->query("SELECT count(*) FROM notes");
    return rows->front().integer(0);
  }

  testutil::TempDir dir_{"vmr-console-db"};
  std::string path_;
};

TEST_F(DatabaseReaderTest, NoStatementThatWritesGetsThrough) {
  const char* writes[] = {
      "DELETE FROM notes",
      "INSERT INTO notes (text) VALUES ('x')",
      "UPDATE notes SET text = 'x'",
      "  delete from notes -- lower case, with a comment",
      "WITH gone AS (SELECT 1) DELETE FROM notes",
      "REPLACE INTO notes (id, text) VALUES (1, 'x')",
      "DROP TABLE notes",
      "CREATE TABLE more (x)",
      "CREATE TEMP TABLE scratch (x)",
      "ALTER TABLE notes ADD COLUMN y",
      "CREATE INDEX by_text ON notes (text)",
      "ATTACH DATABASE ':memory:' AS other",
      "PRAGMA user_version = 7",
      "PRAGMA journal_mode = DELETE",
      "PRAGMA writable_schema = ON",
      "VACUUM",
      "VACUUM INTO '/tmp/vmr-console-copy.sqlite'",
      "REINDEX",
      "ANALYZE",
      "BEGIN",
      "SAVEPOINT s",
      "SELECT load_extension('libm')",
  };
  for (const char* sql : writes) {
    auto reader = DatabaseReader::open(path_);
    ASSERT_TRUE(reader.has_value());
    auto r = reader->query(sql);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_EQ(r.error().status, 422) << sql;
    // Either code will do, since what matters here is that the statement is refused with 422; the
    // test of the guard and limits pins exact codes.
    EXPECT_TRUE(r.error().code == "read_only" || r.error().code == "invalid_query") << sql << ": " << r.error().code;
  }
  EXPECT_EQ(count(), 2);
  // VACUUM INTO would leave the notes as they are and write a copy elsewhere, so the row count
  // alone could not reveal it.
  EXPECT_FALSE(std::filesystem::exists("/tmp/vmr-console-copy.sqlite"));

  // A second statement behind a harmless first one is not run either.
  auto reader = DatabaseReader::open(path_);
  // The whole input is refused: not even the result of the harmless SELECT comes back.
  auto two = reader->query("SELECT 1; DELETE FROM notes");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().code, "invalid_query");
  EXPECT_EQ(count(), 2);
}

TEST_F(DatabaseReaderTest, ReadsRowsColumnsAndTables) {
  auto reader = DatabaseReader::open(path_);
  ASSERT_TRUE(reader.has_value());

  auto rows = reader->query("SELECT id, text, score FROM notes ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"id", "text", "score"}));
  ASSERT_EQ(rows->rows.size(), 2u);
  // Comparing the encoded JSON also pins the types: 1 stays an integer, 1.5 a number, NULL becomes
  // null, and the markup comes through unescaped.
  EXPECT_EQ(*support::encode(support::Json(rows->rows)), R"([[1,"first",1.5],[2,"<b>2</b>",null]])");
  EXPECT_FALSE(rows->truncated);

  auto pragma = reader->query("PRAGMA table_info(notes)");
  ASSERT_TRUE(pragma.has_value()) << pragma.error().message;
  EXPECT_EQ(pragma->rows.size(), 4u);

  auto many = reader->query("SELECT x FROM \"odd \"\"name\"");
  ASSERT_TRUE(many.has_value());
  // 600 rows are cut to kMaxRows, and truncated tells the caller that there was more.
  EXPECT_EQ(many->rows.size(), DatabaseReader::kMaxRows);
  EXPECT_TRUE(many->truncated);

  auto tables = reader->tables();
  ASSERT_TRUE(tables.has_value());
  // The index is not listed. Names come back unquoted, and the row counts are full ones, not
  // capped at kMaxRows as a query's result is.
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[0].name, "notes");
  EXPECT_EQ((*tables)[0].rows, 2);
  EXPECT_EQ((*tables)[1].name, "odd \"name");
  EXPECT_EQ((*tables)[1].rows, 600);

  // Takes the plain table name, without SQL quoting, then offset and limit. From row 590 of 600
  // only 10 are left, though 50 were asked for; second still holds the total of 600.
  auto page = reader->page("odd \"name", 590, 50);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->second, 600);
  EXPECT_EQ(page->first.rows.size(), 10u);
  // The argument is treated as one table name and never as SQL, so this is merely a table that
  // does not exist.
  EXPECT_EQ(reader->page("notes; DROP TABLE notes", 0, 10).error().status, 404);
  EXPECT_EQ(count(), 2);
}

// The workers' guard and limits hold in the query box too, each failure with its code and a
// message that says what happened.
TEST_F(DatabaseReaderTest, TheWorkersGuardAndLimitsHoldInTheQueryBox) {
  // The recursion has no WHERE to end it, so a query built on it stops only when a limit steps in.
  const std::string endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) ";
  struct Case {
    std::string sql;
    std::string code;
    std::string message;  // a part of it
  };
  const std::vector<Case> cases = {
      {"SELECT fts3_tokenizer('simple')", "invalid_query", "fts3_tokenizer is not allowed"},
      {"SELECT hex(fts3_tokenizer('porter'))", "invalid_query", "fts3_tokenizer is not allowed"},
      {"SELECT load_extension('libm')", "invalid_query", "load_extension is not allowed"},
      {"PRAGMA database_list", "read_only", "only reads"},
      {"SELECT * FROM pragma_database_list", "read_only", "only reads"},
      {endless + "SELECT count(*) FROM n", "query_too_slow", "ran past its time budget of 2000 ms and was stopped"},
      {"SELECT zeroblob(64 * 1024 * 1024)", "value_too_large", "larger than 16 MiB"},
      // Rows of 12 MiB of text each: the third passes the result's 32 MiB, long before the 500th.
      {endless + "SELECT hex(randomblob(6 * 1024 * 1024)) FROM n", "result_too_large", "larger than 32 MiB"},
  };
  for (const auto& c : cases) {
    auto reader = DatabaseReader::open(path_);
    ASSERT_TRUE(reader.has_value());
    // Measured around the query alone, leaving out the time to open the file.
    auto cpu = threadCpu();
    auto r = reader->query(c.sql);
    auto used = threadCpu() - cpu;
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().status, 422) << c.sql;
    EXPECT_EQ(r.error().code, c.code) << c.sql << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.sql << ": " << r.error().message;
    // This applies to every case, so refusals that need no running must be quick as well. The 100
    // ms allow for the budget being noticed slightly late.
    EXPECT_LT(used, DatabaseReader::kBudget + std::chrono::milliseconds(100)) << c.sql;
  }
  // Large values that fit are shown: a BLOB by its first bytes, text as it is.
  auto reader = DatabaseReader::open(path_);
  // The blob is exactly 16 MiB, 16,777,216 bytes, which shows that the limit on a single value
  // includes its bound.
  auto large = reader->query("SELECT zeroblob(16 * 1024 * 1024) AS b, printf('%.*c', 1000000, 'x') AS t");
  ASSERT_TRUE(large.has_value()) << large.error().message;
  EXPECT_NE(large->rows.front().asArray()[0].asString().find("(16777216 bytes)"), std::string::npos);
  EXPECT_EQ(large->rows.front().asArray()[1].asString().size(), 1000000u);
}

TEST_F(DatabaseReaderTest, AStoreNobodyWroteReadsAsEmpty) {
  std::string missing = dir_.str() + "/database-never.sqlite";
  auto reader = DatabaseReader::open(missing);
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(reader->tables()->empty());
  // Checked last, after both opening and listing have had the chance to create the file.
  EXPECT_FALSE(std::filesystem::exists(missing)) << "reading must not create the file";
}

}  // namespace
