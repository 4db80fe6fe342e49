/*
 * Supplies files and folders for database tests and redirects the cache folder through the
 * environment. DeviceDbTest owns a TempDir, so that folder exists before SetUp points
 * XDG_CACHE_HOME at it and is removed only after TearDown has put the old value back. The
 * environment belongs to the whole process, which is why the earlier value is saved.
 */
#include "support/device_db_env.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

std::string DeviceDbFixturePath() { return QRN_DEVICE_DB_FIXTURE; }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qrn-dbtest-XXXXXX").string();
  // mkdtemp replaces the six X in place, so pattern then holds the real path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have taken away, then remove everything.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string BuildSqlite(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // SQLite may hand back a handle even when opening fails; it holds the message and still has to
    // be closed, after the text is copied.
    std::string text = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return text;
  }
  char* err = nullptr;
  std::string text;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) text = err ? err : "failed";
  sqlite3_free(err);
  sqlite3_close(db);
  return text;
}

void DeviceDbTest::SetUp() {
  const char* old = std::getenv("XDG_CACHE_HOME");
  // Keeps an unset variable apart from one set to an empty string, so TearDown can restore either.
  hadCache_ = old != nullptr;
  if (old) savedCache_ = old;
  setenv("XDG_CACHE_HOME", cache_.Path().c_str(), 1);
}

void DeviceDbTest::TearDown() {
  if (hadCache_) setenv("XDG_CACHE_HOME", savedCache_.c_str(), 1);
  else unsetenv("XDG_CACHE_HOME");
}

}  // namespace testsupport
