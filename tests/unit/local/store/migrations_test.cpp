// Upgrading a store written by an older vmr-local.
#include "local/store/migrations.h"

#include <gtest/gtest.h>

#include "local/store/db.h"
#include "support/test_util.h"

namespace {

using local::store::Db;

// Checks that migrating a version 2 store copies its sealed secrets into deployed_secrets. The
// test migrates a new database, turns it back into a version 2 store by script, fills it and
// migrates again.
TEST(Migrations, SecretsSetBeforeDeployedSecretsExistedStayWithTheirWorkers) {
  testutil::TempDir dir("migrations");
  auto db = Db::open((dir.path() / "state.db").string());
  ASSERT_TRUE(db.has_value());
  // The first run creates the tables that the script below fills.
  ASSERT_TRUE(local::store::migrate(**db).has_value());
  // The store as version 2 left it: a sealed secret, another set before values were kept.
  ASSERT_TRUE((*db)->script(
      "DROP TABLE deployed_secrets; PRAGMA user_version = 2;"
      "INSERT INTO stacks (id, slug, default_branch, created_at) VALUES (1, 'shop', 'main', 0);"
      "INSERT INTO environments (id, stack_id, name, created_at) VALUES (1, 1, 'production', 0);"
      "INSERT INTO secrets (environment_id, name, salt, digest, created_at, updated_at, sealed) "
      "VALUES (1, 'KEY', X'00', 'd', 0, 0, X'0102'), (1, 'OLD', X'00', 'd', 0, 0, NULL);"));
  // user_version is now 2, so this run has to create the dropped table again.
  ASSERT_TRUE(local::store::migrate(**db).has_value());
  auto rows = (*db)->query("SELECT name, hex(sealed) FROM deployed_secrets");
  ASSERT_TRUE(rows.has_value());
  // Two secrets went in, but OLD has no sealed value to carry over, so only KEY has a row.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().text(0), "KEY");
  EXPECT_EQ(rows->front().text(1), "0102");
  auto version = (*db)->query("PRAGMA user_version");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->front().integer(0), local::store::kSchemaVersion);
}

}  // namespace
