// How the console lists large values and answers one whole: a preview never splits a character
// or passes its size, and a cell asked for whole is all of it, text or bytes, under the reader's
// limits.
#include <gtest/gtest.h>

#include <string>

#include "local/console/database_reader.h"
#include "local/console/value_preview.h"
#include "local/store/db.h"
#include "support/base64.h"
#include "support/test_util.h"

namespace {

using local::console::kPreviewBytes;

TEST(ValuePreview, CutsBeforeACharacterThatWouldNotFitAndKeepsShortTextWhole) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string text;
    std::size_t shown;
  };
  const Case cases[] = {
      {"", 0},
      {std::string(kPreviewBytes, 'a'), kPreviewBytes},
      {std::string(kPreviewBytes + 1, 'a'), kPreviewBytes},
      // The euro sign would start at byte 1023 and end past the preview: it is left out whole.
      {std::string(kPreviewBytes - 1, 'a') + euro, kPreviewBytes - 1},
      {std::string(kPreviewBytes - 3, 'a') + euro + "b", kPreviewBytes},
  };
  for (const auto& c : cases) {
    auto shown = local::console::previewOf(c.text);
    EXPECT_EQ(shown.size(), c.shown) << c.text.size();
    EXPECT_EQ(c.text.substr(0, shown.size()), shown);
    auto cell = local::console::textCell(c.text);
    if (c.text.size() <= kPreviewBytes) {
      ASSERT_TRUE(cell.isString());
      EXPECT_EQ(cell.asString(), c.text);
    } else {
      ASSERT_TRUE(cell.isObject());
      EXPECT_EQ(cell.find("text")->asString(), shown);
      EXPECT_EQ(cell.find("size")->asInt(), static_cast<std::int64_t>(c.text.size()));
    }
  }
}

TEST(ValuePreview, AWholeValueIsTextWhenItIsUtf8AndBase64Otherwise) {
  auto text = local::console::wholeValue("gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(text.find("text")->asString(), "gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(text.find("size")->asInt(), 6);
  EXPECT_EQ(text.find("base64"), nullptr);
  const std::string bytes("\xFF\x00\x01", 3);
  auto raw = local::console::wholeValue(bytes);
  EXPECT_EQ(raw.find("text"), nullptr);
  EXPECT_EQ(support::base64Decode(raw.find("base64")->asString()), bytes);
  EXPECT_EQ(raw.find("size")->asInt(), 3);
}

TEST(DatabaseReaderCells, OneCellComesWholeFromAQueryOrATablePage) {
  testutil::TempDir dir;
  const std::string path = dir.str() + "/database-cells.sqlite";
  {
    auto db = local::store::Db::openFile(path, local::store::Db::Access::ReadWrite);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->script("CREATE TABLE t (id INTEGER, body TEXT, data BLOB);"
                              "INSERT INTO t VALUES (9007199254740993, printf('%.*c', 200000, 'x'), zeroblob(1000));"
                              "INSERT INTO t VALUES (2, 'short', NULL);")
                    .has_value());
  }
  auto reader = local::console::DatabaseReader::open(path);
  ASSERT_TRUE(reader.has_value());

  // Listed, the BLOB shows by its first bytes; asked for whole, all 1000 of them.
  auto listed = reader->query("SELECT data FROM t WHERE id > 2");
  ASSERT_TRUE(listed.has_value());
  EXPECT_NE(listed->rows.front().asArray()[0].asString().find("(1000 bytes)"), std::string::npos);
  auto blob = reader->queryCell("SELECT data FROM t WHERE id > 2", 0, 0);
  ASSERT_TRUE(blob.has_value()) << blob.error().message;
  EXPECT_EQ(support::base64Decode(blob->find("base64")->asString()), std::string(1000, '\0'));

  auto body = reader->tableCell("t", 0, 1);
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(body->asString().size(), 200000u);
  auto second = reader->tableCell("t", 1, 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->asString(), "short");
  auto id = reader->queryCell("SELECT id FROM t", 0, 0);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->asInt(), 9007199254740993);

  // Past the result, or a table the database does not have: 404; a statement that writes stays
  // refused when it is asked for one cell.
  struct Refusal {
    local::Expected<support::Json> got;
    int status;
    const char* code;
  };
  Refusal refusals[] = {
      {reader->queryCell("SELECT id FROM t", 2, 0), 404, "not_found"},
      {reader->queryCell("SELECT id FROM t", 0, 1), 404, "not_found"},
      {reader->tableCell("t", 5, 0), 404, "not_found"},
      {reader->tableCell("nope", 0, 0), 404, "not_found"},
      {reader->queryCell("DELETE FROM t RETURNING id", 0, 0), 422, "read_only"},
  };
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.got.has_value());
    EXPECT_EQ(r.got.error().status, r.status) << r.code;
    EXPECT_EQ(r.got.error().code, r.code) << r.got.error().message;
  }
}

}  // namespace
