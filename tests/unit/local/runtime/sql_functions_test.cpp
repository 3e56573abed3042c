// The guard's own instr, replace, trim, ltrim, rtrim, like and glob against SQLite's: the same
// answer (type and bytes) or the same error for every case of a table and for thousands of
// generated ones, over text and BLOBs with wildcards, sets, escapes, letters of either case,
// multi-byte and malformed UTF-8 and zero bytes.
#include "local/runtime/sql_functions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "local/runtime/sql_guard.h"
#include "local/store/db.h"

namespace {

using local::runtime::SqlGuard;
using local::store::Db;
using local::store::Param;

// One argument: bytes bound as TEXT or as a BLOB, or NULL.
struct Arg {
  enum Kind { Text, Blob, Null } kind = Text;
  std::string bytes;
};

// Text goes over as a view with its length, not as a C string, so zero bytes inside it count. Keep
// the Arg alive for as long as the Param is in use.
Param bind(const Arg& a) {
  if (a.kind == Arg::Null) return nullptr;
  if (a.kind == Arg::Blob) return local::store::Blob{a.bytes};
  return std::string_view(a.bytes);
}

// Bytes are shown in hex because many cases hold zero bytes or malformed UTF-8 that a failure
// message could not show. The text "a" comes out as text'61'.
std::string show(const Arg& a) {
  if (a.kind == Arg::Null) return "NULL";
  std::string hex;
  // The byte must be unsigned here: 0xc3 gives "c" and "3", while as a negative char it would
  // index outside the digits.
  for (unsigned char c : a.bytes) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  return (a.kind == Arg::Blob ? "x'" : "text'") + hex + "'";
}

// typeof and hex of `expr` over ?1, ?2, ?3, or the error.
std::string evaluate(Db& db, const std::string& expr, const std::vector<Arg>& args, SqlGuard* guard) {
  // The expression stands twice in the statement, and numbered parameters let both places share
  // the same arguments. typeof tells a TEXT from a BLOB of the same bytes, and hex shows what lies
  // after a zero byte.
  std::string sql = "SELECT typeof(" + expr + "), hex(" + expr + ")";
  std::string_view rest = sql;
  auto prepared = guard ? guard->prepareNext(rest) : db.prepareNext(rest);
  // An error is an answer like any other, so two sides that refuse a case agree only if their
  // messages are equal.
  if (!prepared) return "error: " + prepared.error().message;
  std::vector<Param> params;
  for (const auto& a : args) params.push_back(bind(a));
  std::string out;
  auto onRow = [&](const local::store::RowView& row) {
    out = std::string(row.bytes(0)) + " " + std::string(row.bytes(1));
    return true;
  };
  auto ran = guard ? guard->each(**prepared, params, onRow) : (*prepared)->each(params, onRow);
  if (!ran) return "error: " + ran.error().message;
  return out;
}

class SqlFunctionsTest : public ::testing::Test {
 protected:
  // Each ":memory:" open gives a separate database. The guard is built on guarded_ alone, so
  // sqlites_ goes on answering with SQLite's built-in functions.
  void SetUp() override {
    auto a = Db::openFile(":memory:", Db::Access::ReadWrite);
    auto b = Db::openFile(":memory:", Db::Access::ReadWrite);
    ASSERT_TRUE(a && b);
    sqlites_ = std::move(*a);
    guarded_ = std::move(*b);
    guard_ = std::make_unique<SqlGuard>(*guarded_, std::chrono::seconds(60));
  }

  // A failure naming the case when the two answers differ.
  void same(const std::string& expr, const std::vector<Arg>& args) {
    std::string want = evaluate(*sqlites_, expr, args, nullptr);
    std::string got = evaluate(*guarded_, expr, args, guard_.get());
    if (want == got) return;
    std::string shown;
    for (const auto& a : args) shown += " " + show(a);
    // This records a failure without ending the test, so the remaining expressions are still
    // compared.
    ADD_FAILURE() << expr << " with" << shown << ": SQLite's " << want << ", the guard's " << got;
  }

  // guard_ is declared after the databases and so destroyed before them; it is built on a
  // reference to the one in guarded_.
  std::unique_ptr<Db> sqlites_, guarded_;
  std::unique_ptr<SqlGuard> guard_;
};

Arg text(std::string s) { return {Arg::Text, std::move(s)}; }
Arg blob(std::string s) { return {Arg::Blob, std::move(s)}; }
const Arg kNull{Arg::Null, ""};

// like and glob take the pattern first, so "?2 LIKE ?1" is the operator form of like(?1, ?2). In
// both forms ?1 is the pattern, while for instr, replace and the trims it is the text worked on.
const std::vector<std::string> kExpressions = {
    "instr(?1, ?2)", "replace(?1, ?2, ?3)", "trim(?1)",     "ltrim(?1)",         "rtrim(?1)",
    "trim(?1, ?2)",  "ltrim(?1, ?2)",       "rtrim(?1, ?2)", "like(?1, ?2)",      "like(?1, ?2, ?3)",
    "glob(?1, ?2)",  "?2 LIKE ?1",          "?2 GLOB ?1",    "?2 LIKE ?1 ESCAPE ?3", "?2 NOT LIKE ?1",
};

TEST_F(SqlFunctionsTest, AnswersAsSqlitesOwnForEachCaseOfTheTable) {
  // A character of two bytes, one of three, and a lead and a continuation byte that are malformed
  // when they stand alone.
  const std::string e = "\xc3\xa9", euro = "\xe2\x82\xac", badLead = "\xc0", cont = "\x80";
  // Each row goes through every expression, so one argument plays several parts. For {"a%c",
  // "abc", "%"}, plain LIKE matches, but with "%" as the escape the pattern means "ac" and does
  // not. Third arguments that are empty or longer than one character compare the two escape
  // errors.
  const std::vector<std::vector<Arg>> cases = {
      {text("hello world"), text("o"), text("0")},
      {text("hello"), text(""), text("x")},
      {text(""), text(""), text("")},
      {kNull, text("a"), text("b")},
      {text("a"), kNull, text("b")},
      {text("a"), text("a"), kNull},
      {blob(std::string("a\0b\0c", 5)), blob(std::string("\0", 1)), text("Z")},
      {blob(std::string("a\0b", 3)), text("b"), text("Z")},
      {text("abc"), blob(std::string("\0b", 2)), text("Z")},
      {text(e + "t" + e + "t" + euro + "x"), text("t" + euro), text(e)},
      {text(e + "x" + e), text(cont), text("!")},
      {text(cont + "x"), text(cont), text("!")},
      {text(badLead + cont + cont + "x"), text(badLead), text(cont)},
      {blob(e + "x"), text(std::string("\xa9x")), text("!")},
      {text("aaaa"), text("aa"), text("a")},
      {text("  both  "), text(" "), text("")},
      {text("xxyxzyx"), text("xy"), text("yx")},
      {text(e + e + "mid" + e), text(e), text(e)},
      {text("%_abc_%"), text("%_"), text("\\")},
      {text("a%c"), text("abc"), text("%")},
      {text("a_c"), text("abc"), text("_")},
      {text("a\\%c"), text("a%c"), text("\\")},
      {text("ABC%"), text("abcdef"), text("ab")},
      {text("[a-c]*"), text("b-side"), text("")},
      {text("*[^]x]?"), text("yz"), text("e")},
      {text("[]]*"), text("]x"), text("e")},
      {text("[z-a]"), text("m"), text("e")},
      {text("*[" + e + "-" + euro + "]"), text("x" + e), text("e")},
      {text("%" + e), text("x" + e), text(e)},
      {text("[a"), text("a"), text("")},
      {text("a%"), text(""), text("ab")},
      {text(std::string(5, '%') + "_"), text(""), text("_")},
      {text("%a%b%c"), text("xaybzc"), text("%%")},
      {text("?*?"), text(e), text("?")},
      {text("*"), text(std::string(1, '\0')), text("")},
      {text("12"), text("1"), text("9")},
  };
  for (const auto& args : cases)
    for (const auto& expr : kExpressions) same(expr, args);
  // Numbers as arguments become their text.
  same("instr(12345, 34)", {});
  // 12.5 is read as "12.5", so the answer is the text "17.5".
  same("replace(12.5, 2, 7)", {});
  same("replace(5, '', 'x')", {});
  // The set is the characters 1 and 2, not the string "12": "1200" loses both from its front and
  // keeps "00".
  same("trim(1200, 12)", {});
  same("120 LIKE '12%'", {});
}

TEST_F(SqlFunctionsTest, AnswersAsSqlitesOwnForGeneratedCases) {
  // The alphabet is short and rich in wildcards, so that generated patterns and texts meet often.
  // Separate lead and continuation bytes can also fall together into sequences that no row of the
  // table spells out.
  const std::vector<std::string> alphabet = {"a", "b", "A", "%", "_", "*", "?", "[", "]", "^", "-",
                                             "\\", " ", "\xc3\xa9", "\xe2\x82\xac", "\x80", "\xc0",
                                             "\xff", std::string(1, '\0')};
  // The fixed seed makes a failure repeat on the next run. The standard leaves the distributions'
  // algorithm open, so another standard library may generate other cases.
  std::mt19937 random(38);
  // The length counts entries of the alphabet, not bytes: ten euro signs make 30 bytes.
  auto word = [&](int most) {
    std::string out;
    for (int n = std::uniform_int_distribution<int>(0, most)(random); n > 0; --n)
      out += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    return out;
  };
  // About one argument in ten is a BLOB, one in ten NULL and the rest text.
  auto arg = [&](int most) {
    int kind = std::uniform_int_distribution<int>(0, 9)(random);
    return kind == 0 ? blob(word(most)) : kind == 1 ? kNull : text(word(most));
  };
  for (int i = 0; i < 3000; ++i) {
    // The third argument stays short because it also serves as the escape, where only a single
    // character is accepted.
    std::vector<Arg> args = {arg(10), arg(10), arg(2)};
    for (const auto& expr : kExpressions) same(expr, args);
    // One bad case is enough to look into; going on could repeat the same difference thousands of
    // times.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
