#include "store/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "store/schema.h"

namespace vigla {
namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  TempDir temp_;
  const std::string path_ = JoinPath(temp_.Path(), "test.db");
};

TEST_F(DatabaseTest, NewFileIsClosedToOtherUsers) {
  ASSERT_TRUE(Database::Open(path_, {}).has_value());
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DatabaseTest, BoundTextIsDataNeverSql) {
  Result<Database> db = Database::Open(path_, {});
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->Exec("CREATE TABLE t (v TEXT)").ok());
  Result<Statement> insert = Statement::Prepare(*db, "INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(insert.has_value());
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(insert->Bind(1, hostile).Run().ok());
  EXPECT_EQ(db->QueryText("SELECT v FROM t").value_or(""), hostile);
}

TEST_F(DatabaseTest, FailuresAreStatusesWithSqlitesText) {
  Result<Database> db = Database::Open(path_, {});
  ASSERT_TRUE(db.has_value());
  Result<Statement> bad = Statement::Prepare(*db, "SELECT FROM nowhere");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::kIo);
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos) << bad.error().message();

  ASSERT_TRUE(db->Exec("CREATE TABLE t (v TEXT PRIMARY KEY)").ok());
  Result<Statement> insert = Statement::Prepare(*db, "INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(insert.has_value());
  ASSERT_TRUE(insert->Bind(1, "a").Run().ok());
  Status again = insert->Bind(1, "a").Run();
  EXPECT_FALSE(again.ok());
  EXPECT_NE(again.message().find("UNIQUE"), std::string::npos) << again.message();
  // The statement is usable again after its failure.
  EXPECT_TRUE(insert->Bind(1, "b").Run().ok());
}

TEST_F(DatabaseTest, TransactionRollsBackUnlessCommitted) {
  Result<Database> db = Database::Open(path_, {});
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->Exec("CREATE TABLE t (v INTEGER)").ok());
  {
    Result<Transaction> t = Transaction::Begin(*db);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)").ok());
  }
  EXPECT_EQ(db->QueryText("SELECT count(*) FROM t").value_or(""), "0");
  {
    Result<Transaction> t = Transaction::Begin(*db);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)").ok());
    ASSERT_TRUE(t->Commit().ok());
  }
  EXPECT_EQ(db->QueryText("SELECT count(*) FROM t").value_or(""), "1");
}

TEST_F(DatabaseTest, MigrationReachesTheVersionOnceAndRefusesANewerDatabase) {
  Result<Database> db = Database::Open(path_, {});
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(MigrateSchema(*db).ok());
  EXPECT_EQ(db->QueryText("PRAGMA user_version").value_or(""), std::to_string(SchemaVersion()));
  // A second run finds nothing to do (the tables exist: running a migration
  // twice would fail).
  ASSERT_TRUE(MigrateSchema(*db).ok());

  ASSERT_TRUE(db->Exec("PRAGMA user_version = " + std::to_string(SchemaVersion() + 1)).ok());
  Status newer = MigrateSchema(*db);
  EXPECT_EQ(newer.code(), ErrorCode::kInvalidArgument);
}

}  // namespace
}  // namespace vigla
