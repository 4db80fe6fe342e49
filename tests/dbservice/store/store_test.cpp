// The cache store over a file service on the fixture: file names, hits that
// never ask the source, unreadable and malformed files replaced, write and
// clear failures, atomic writes.
#include "dbservice/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "dbservice/dto/json.h"
#include "dbservice/service/service.h"
#include "support/device_db_env.h"

namespace dbstoretest {

namespace dbapi = dbservice::api;
namespace dbdto = dbservice::dto;
namespace dberr = dbservice::errors;
namespace fs = std::filesystem;

std::shared_ptr<dbapi::BaseServiceBasic> FileSource(const std::string& path) {
  return dbservice::service::NewService(path, dbservice::device_db::NewDeviceDB(path));
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DbStoreNames, FileNamesOfEachKindOfAnswer) {
  dbapi::GetDeviceInfoQuery q{123, dbdto::FirmwareVersion{7, 38, 456}, true, {{45, true}, {67, false}}};
  EXPECT_EQ(dbservice::store::DeviceInfoFileName(q), "cache1_api2.2_dev123_fw7.38.456_mod_ps45mod-67.json");
  EXPECT_EQ(dbservice::store::DeviceInfoFileName({123, std::nullopt, false, {}}), "cache1_api2.2_dev123.json");
  EXPECT_EQ(dbservice::store::DeviceInfoFileName({123, dbdto::FirmwareVersion{7, 38, -1}, false, {}}),
            "cache1_api2.2_dev123_fw7.38.json");
  EXPECT_EQ(dbservice::store::BinaryDeviceInfoFileName({60101, dbdto::FirmwareVersion{6, 28, -1}, 4}),
            "cache1_api2.2_dev60101_fw6.28_ps4_binary.json");
  EXPECT_EQ(dbservice::store::BinaryDeviceInfoFileName({60101, std::nullopt, std::nullopt}),
            "cache1_api2.2_dev60101_binary.json");
  EXPECT_EQ(dbservice::store::ServoTuningInfoFileName({123, std::nullopt, std::nullopt}),
            "cache1_api2.2_servo_tuning_info_123");
  EXPECT_EQ(dbservice::store::ServoTuningInfoFileName({123, dbdto::FirmwareVersion{7, 1, 2}, 9}),
            "cache1_api2.2_servo_tuning_info_123_fw7.1.2_ps9");
}

class DbStore : public testsupport::DeviceDbTest {
 protected:
  std::string dir = Cache().File("quarnkit/device-db-store");
  std::unique_ptr<dbservice::store::ServiceStore> store =
      dbservice::store::NewServiceStore(FileSource(testsupport::DeviceDbFixturePath()), dir);
  dbapi::GetDeviceInfoQuery query{50001, std::nullopt, false, {{70001, false}, {70002, false}}};
};

TEST_F(DbStore, AnswersAreWrittenAndServedWithoutTheSource) {
  auto [first, err] = store->GetDeviceInfo(query);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"cache1_api2.2_dev50001_ps70001-70002.json"}));
  auto [text, terr] = dbdto::ToJson(first);
  EXPECT_EQ(testsupport::ReadFile(dir + "/cache1_api2.2_dev50001_ps70001-70002.json"), text);
  struct stat st {};
  ASSERT_EQ(stat((dir + "/cache1_api2.2_dev50001_ps70001-70002.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With a source that cannot answer, the cached answers still come.
  store->ExchangeUnderlayingService(FileSource(Cache().File("missing.sqlite")));
  auto [second, err2] = store->GetDeviceInfo(query);
  ASSERT_FALSE(err2) << err2->Text();
  EXPECT_EQ(second, first);
  // Another query is another file, and misses.
  auto [none, err3] = store->GetDeviceInfo({50001, dbdto::FirmwareVersion{7, 38, 15566}, false, {}});
  ASSERT_TRUE(err3);
  EXPECT_EQ(err3->Source(), dberr::ErrorSource::File);
  EXPECT_EQ(store->String(), "ServiceStore(FileService(" + Cache().File("missing.sqlite") + "))");
}

TEST_F(DbStore, BinaryAndServoAnswersAreCachedToo) {
  auto [b, err] = store->GetBinaryDeviceInfo({60101, std::nullopt, std::nullopt});
  ASSERT_FALSE(err) << err->Text();
  auto [s, err2] = store->GetServoTuningInfo({50001, std::nullopt, 70001});
  ASSERT_FALSE(err2) << err2->Text();
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"cache1_api2.2_dev60101_binary.json",
                                                  "cache1_api2.2_servo_tuning_info_50001_ps70001"}));
  store->ExchangeUnderlayingService(FileSource(Cache().File("missing.sqlite")));
  EXPECT_EQ(store->GetBinaryDeviceInfo({60101, std::nullopt, std::nullopt}).first, b);
  EXPECT_EQ(store->GetServoTuningInfo({50001, std::nullopt, 70001}).first, s);
}

TEST_F(DbStore, UnreadableOrMalformedFilesAreMissesAndReplaced) {
  const std::string name = dir + "/cache1_api2.2_dev50001_ps70001-70002.json";
  auto [good, err] = store->GetDeviceInfo(query);
  ASSERT_FALSE(err);
  auto [goodText, terr] = dbdto::ToJson(good);
  const std::string bad[] = {"{not json", "", "[1,2]", R"({"device":{"device_id":"x"}})"};
  for (const auto& content : bad) {
    ASSERT_TRUE(testsupport::WriteFile(name, content));
    auto [again, err2] = store->GetDeviceInfo(query);
    ASSERT_FALSE(err2) << content;
    EXPECT_EQ(again, good) << content;
    EXPECT_EQ(testsupport::ReadFile(name), goodText) << content;
  }
  if (geteuid() != 0) {  // root reads any file
    ASSERT_EQ(chmod(name.c_str(), 0), 0);
    auto [again, err3] = store->GetDeviceInfo(query);
    ASSERT_FALSE(err3) << err3->Text();
    EXPECT_EQ(again, good);
    EXPECT_EQ(testsupport::ReadFile(name), goodText);
  }
  // A directory in the file's place cannot be replaced: the write fails.
  fs::remove(name);
  fs::create_directory(name);
  auto [none, err4] = store->GetDeviceInfo(query);
  ASSERT_TRUE(err4);
  EXPECT_EQ(err4->Type(), dberr::ErrorType::StoreFailed);
  EXPECT_EQ(err4->Source(), dberr::ErrorSource::Store);
  EXPECT_EQ(err4->Text().rfind("Cannot write to the store: ", 0), 0u) << err4->Text();
  for (const auto& n : Names(dir)) EXPECT_NE(n.rfind("tmp_", 0), 0u) << n;  // nothing left behind
}

// A FIFO, or a link to one, in a cache file's place is a miss like any file
// that is not a regular one; the lookup does not wait for a writer.
TEST_F(DbStore, AFifoInTheStoreIsAMiss) {
  const std::string name = dir + "/cache1_api2.2_dev50001_ps70001-70002.json";
  auto [good, err] = store->GetDeviceInfo(query);
  ASSERT_FALSE(err) << err->Text();
  const std::string fifo = Cache().File("a-fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link to a FIFO" : "FIFO");
    fs::remove(name);
    if (link) {
      fs::create_symlink(fifo, name);
    } else {
      ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    }
    auto lookup = std::async(std::launch::async, [&] { return store->GetDeviceInfo(query); });
    if (lookup.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the blocked open go, so the test can end.
      const int w = open(link ? fifo.c_str() : name.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) close(w);
      FAIL() << "the lookup waited on the FIFO";
    }
    auto [again, err2] = lookup.get();
    ASSERT_FALSE(err2) << err2->Text();
    EXPECT_EQ(again, good);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));  // replaced by the answer
  }
}

TEST_F(DbStore, AStoreDirectoryThatCannotBeMadeFailsLookupsThatMiss) {
  ASSERT_TRUE(testsupport::WriteFile(Cache().File("plainfile"), "x"));
  auto blocked = dbservice::store::NewServiceStore(FileSource(testsupport::DeviceDbFixturePath()),
                                                   Cache().File("plainfile/store"));
  auto [none, err] = blocked->GetDeviceInfo(query);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type(), dberr::ErrorType::StoreFailed);
  EXPECT_EQ(err->Text().rfind("Cannot write to the store: ", 0), 0u) << err->Text();
  // The source's own failures come unchanged and write nothing.
  auto [none2, err2] = store->GetDeviceInfo({99999, std::nullopt, false, {}});
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Type(), dberr::ErrorType::NotFound);
  EXPECT_TRUE(Names(dir).empty());
}

TEST_F(DbStore, ClearRemovesCacheFilesOnly) {
  ASSERT_FALSE(store->GetDeviceInfo(query).second);
  ASSERT_FALSE(store->GetBinaryDeviceInfo({60101, std::nullopt, std::nullopt}).second);
  ASSERT_FALSE(store->GetServoTuningInfo({50401, std::nullopt, std::nullopt}).second);
  for (const char* other : {"tmp_123", "cache2_api2.2_dev1.json", "notes.txt", "cache1_api3.0_dev5.json"})
    ASSERT_TRUE(testsupport::WriteFile(dir + "/" + other, "x"));
  EXPECT_FALSE(store->Clear());
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"cache2_api2.2_dev1.json", "notes.txt", "tmp_123"}));
  // A store whose directory was never made clears nothing, successfully.
  auto fresh = dbservice::store::NewServiceStore(nullptr, Cache().File("never"));
  EXPECT_FALSE(fresh->Clear());
}

TEST_F(DbStore, ConcurrentLookupsOfOneQueryNeverSeeAPartialFile) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        auto [info, err] = store->GetDeviceInfo(query);
        if (!err && info.Peripherals.size() == 2) good++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
  EXPECT_EQ(Names(dir).size(), 1u);
}

}  // namespace dbstoretest
