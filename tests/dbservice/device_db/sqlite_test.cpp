// The SQLite layer's reuse of prepared statements: a statement kept on a
// pooled connection starts from the first row with the new parameters each
// time, however its last run ended, holds no read of the file between runs,
// and follows a change of the file's tables.
#include "dbservice/device_db/sqlite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/device_db_env.h"

namespace dbsqlitetest {

namespace sq = dbservice::device_db::sqlite;

// The first column of every row, as text; stops after `limit` rows.
std::pair<std::vector<std::string>, std::string> Rows(sq::Pool& pool, const std::string& sql,
                                                      const std::vector<sq::Param>& params, size_t limit = 100) {
  std::vector<std::string> rows;
  auto err = sq::Query(pool, sql, params, [&](sq::Row& row) {
    rows.push_back(row.Str(0));
    return rows.size() < limit;
  });
  return {rows, err ? err->Text() : ""};
}

class SqliteStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testsupport::BuildSqlite(path, "CREATE TABLE T (k INTEGER, v TEXT);"
                                             "INSERT INTO T VALUES (1, 'a'), (1, 'b'), (1, 'c'), (2, 'x'), (3, NULL);"),
              "");
  }
  testsupport::TempDir dir;
  const std::string path = dir.File("t.sqlite");
  const std::string byKey = "SELECT v FROM T WHERE k = ? ORDER BY v";
};

TEST_F(SqliteStatements, AKeptStatementStartsAfreshWhateverEndedItsLastRun) {
  sq::Pool pool(path);
  struct Step {
    int64_t key;
    size_t limit;
    std::vector<std::string> rows;
    std::string failure;
  } steps[] = {
      {1, 100, {"a", "b", "c"}, ""},
      {1, 1, {"a"}, ""},  // stopped after the first row
      {1, 100, {"a", "b", "c"}, ""},
      {2, 100, {"x"}, ""},  // bound afresh
      {3, 100, {""}, "sql: Scan error on column index 0, name \"v\": converting NULL to string is unsupported"},
      {1, 2, {"a", "b"}, ""},
      {4, 100, {}, ""},
  };
  for (const Step& s : steps) {
    auto [rows, failure] = Rows(pool, byKey, {s.key}, s.limit);
    EXPECT_EQ(rows, s.rows) << "key " << s.key << " limit " << s.limit;
    EXPECT_EQ(failure, s.failure) << "key " << s.key;
  }
  // A statement that does not compile is not kept and fails each time.
  for (int i = 0; i < 2; i++) EXPECT_EQ(Rows(pool, "SELECT nope FROM T", {}).second, "no such column: nope");
}

TEST_F(SqliteStatements, KeptStatementsHoldNoReadOfTheFileAndFollowItsChanges) {
  sq::Pool pool(path);
  ASSERT_EQ(Rows(pool, byKey, {int64_t{1}}, 1).first, std::vector<std::string>{"a"});
  // Another process replaces the table while the statement is kept: an
  // exclusive write gets through at once, and the kept statement reads the
  // new table.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  char* why = nullptr;
  const int rc = sqlite3_exec(writer,
                              "BEGIN EXCLUSIVE; DROP TABLE T; CREATE TABLE T (v TEXT, k INTEGER);"
                              "INSERT INTO T VALUES ('new', 1); COMMIT;",
                              nullptr, nullptr, &why);
  EXPECT_EQ(rc, SQLITE_OK) << (why ? why : "");
  sqlite3_free(why);
  sqlite3_close(writer);
  EXPECT_EQ(Rows(pool, byKey, {int64_t{1}}).first, std::vector<std::string>{"new"});
  EXPECT_EQ(pool.Close(), "");
  EXPECT_EQ(Rows(pool, byKey, {int64_t{1}}).second, "sql: database is closed");
}

}  // namespace dbsqlitetest
