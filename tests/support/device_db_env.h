// Shared pieces of the device-database tests: the fixture file built from
// tests/fixture/device_db_fixture.sql, temporary folders, and a test base
// that points XDG_CACHE_HOME at a fresh temporary folder for every test, so
// that nothing touches the user's cache.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

// The fixture database file in the build tree.
std::string DeviceDbFixturePath();

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes bytes to a file (replacing it); false on failure.
bool WriteFile(const std::string& path, const std::string& bytes);
// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Builds a SQLite file from SQL text; the error text, empty on success.
std::string BuildSqlite(const std::string& path, const std::string& sql);

class DeviceDbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The folder XDG_CACHE_HOME points at during the test.
  const TempDir& Cache() const { return cache_; }

 private:
  TempDir cache_;
  std::string savedCache_;
  bool hadCache_ = false;
};

}  // namespace testsupport
