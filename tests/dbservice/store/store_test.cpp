// The cache store over a file service on the fixture: file names, hits that
// never ask the source, malformed files replaced, unreadable entries and
// entries of another product refused, write and clear failures, atomic
// writes.
#include "dbservice/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "dbservice/dto/json.h"
#include "dbservice/service/service.h"
#include "support/device_db_env.h"
#include "support/log_capture.h"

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

// The JSON text with the part at `at` (a JSON pointer) taken out, or set to
// null; the part must be there.
enum class Change { kRemove, kNull };
std::string Changed(const std::string& text, const char* at, Change change) {
  nlohmann::json j = nlohmann::json::parse(text);
  const nlohmann::json::json_pointer part(at);
  EXPECT_TRUE(j.contains(part)) << "no " << at << " in " << text.substr(0, 200);
  if (change == Change::kNull) j[part] = nullptr;
  else j[part.parent_pointer()].erase(part.back());
  return j.dump();
}

// The JSON text with null at `at`, whether the part is there or not: for
// the parts the writer leaves out when they have no value.
std::string NullAt(const std::string& text, const char* at) {
  nlohmann::json j = nlohmann::json::parse(text);
  j[nlohmann::json::json_pointer(at)] = nullptr;
  return j.dump();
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

TEST_F(DbStore, MalformedFilesAreMissesAndReplaced) {
  const std::string name = dir + "/cache1_api2.2_dev50001_ps70001-70002.json";
  const auto found = store->GetDeviceInfo(query);
  ASSERT_FALSE(found.second);
  const auto& good = found.first;
  auto [goodText, terr] = dbdto::ToJson(good);
  const std::string bad[] = {"{not json", "", "[1,2]", R"({"device":{"device_id":"x"}})"};
  for (const auto& content : bad) {
    ASSERT_TRUE(testsupport::WriteFile(name, content));
    std::string logged = testsupport::Logged("dbstore_malformed", [&] {
      auto [again, err2] = store->GetDeviceInfo(query);
      ASSERT_FALSE(err2) << content;
      EXPECT_EQ(again, good) << content;
    });
    EXPECT_NE(logged.find("Store data malformed: "), std::string::npos) << logged;
    EXPECT_EQ(testsupport::ReadFile(name), goodText) << content;
  }
}

// An entry that exists but cannot be read fails the lookup; the source is
// not asked, so the entry stays as it is. None of them makes the lookup
// wait (a FIFO, or a link to one, would hold an open until some writer came).
TEST_F(DbStore, UnreadableEntriesFailTheLookupAndAreLeftAlone) {
  const std::string name = dir + "/cache1_api2.2_dev50001_ps70001-70002.json";
  ASSERT_FALSE(store->GetDeviceInfo(query).second);
  const std::string fifo = Cache().File("a-fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<bool()> unchanged;
  };
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); },
       [&] { return fs::is_fifo(fs::symlink_status(name)); }},
      {"link to a FIFO", [&] { fs::create_symlink(fifo, name); },
       [&] { return fs::is_symlink(fs::symlink_status(name)); }},
      {"directory", [&] { fs::create_directory(name); }, [&] { return fs::is_directory(name); }},
      {"file without read permission",
       [&] {
         ASSERT_TRUE(testsupport::WriteFile(name, "{}"));
         ASSERT_EQ(chmod(name.c_str(), 0), 0);
       },
       [&] { return testsupport::ReadFile(name).empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "file without read permission" && geteuid() == 0) continue;  // root reads any file
    fs::remove(name);
    ASSERT_NO_FATAL_FAILURE(c.make());
    std::string logged = testsupport::Logged("dbstore_unreadable", [&] {
      auto lookup = std::async(std::launch::async, [&] { return store->GetDeviceInfo(query); });
      if (lookup.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the blocked open go, so the test can end.
        const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        const int w2 = open(name.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) close(w);
        if (w2 >= 0) close(w2);
        FAIL() << "the lookup waited on the entry";
      }
      auto [none, err] = lookup.get();
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Type(), dberr::ErrorType::StoreFailed);
      EXPECT_EQ(err->Source(), dberr::ErrorSource::Store);
      EXPECT_EQ(err->Text().rfind("Cannot read the store: ", 0), 0u) << err->Text();
      EXPECT_NE(err->Text().find(name), std::string::npos) << err->Text();
    });
    EXPECT_NE(logged.find("Cannot read the store: "), std::string::npos) << logged;
    EXPECT_TRUE(c.unchanged());
  }
  for (const auto& n : Names(dir)) EXPECT_NE(n.rfind("tmp_", 0), 0u) << n;  // nothing written
}

// An entry that decodes but does not hold the product asked for, or is not
// in the form the store writes (a part it writes in every answer is missing
// or null, also inside a record or a list), is not taken for it: the lookup
// fails, naming the entry, and the entry stays until the store is cleared.
TEST_F(DbStore, EntriesOfAnotherOrNoProductFailTheLookup) {
  const std::string name = dir + "/cache1_api2.2_dev50001_ps70001-70002.json";
  auto [good, err] = store->GetDeviceInfo(query);
  ASSERT_FALSE(err);
  auto otherDevice = good;
  otherDevice.Device.DeviceID = 50101;
  auto swapped = good;
  std::swap(swapped.Peripherals[0], swapped.Peripherals[1]);
  auto onePeripheral = good;
  onePeripheral.Peripherals.pop_back();
  auto json = [](const dbdto::DeviceInfo& info) { return dbdto::ToJson(info).first; };
  // The entry with a part taken out or set to null.
  const std::string goodText = json(good);
  auto without = [&goodText](const char* at) { return Changed(goodText, at, Change::kRemove); };
  auto null = [&goodText](const char* at) { return Changed(goodText, at, Change::kNull); };
  const std::pair<const char*, std::string> cases[] = {
      {"empty", "{}"},
      {"device part only", R"({"device":{"device_id":50001,"name":"QK-C2 two-axis controller"}})"},
      {"another device", json(otherDevice)},
      {"peripherals in another order", json(swapped)},
      {"a peripheral missing", json(onePeripheral)},
      {"no settings part", without("/settings")},
      {"no command tree part", without("/command_tree")},
      {"a peripheral without its settings part", without("/peripherals/1/settings")},
      {"a device record without its name", without("/device/name")},
      {"a peripheral's device record without its name", without("/peripherals/0/device/name")},
      {"a command node without its command", without("/command_tree/command")},
      {"a settings row without its name", without("/settings/rows/0/name")},
      {"null device", null("/device")},
      {"null name", null("/device/name")},
      {"null capabilities", null("/capabilities")},
      {"null settings rows", null("/settings/rows")},
      {"null conversion rows", null("/conversion_table/rows")},
      {"null command", null("/command_tree/command")},
      {"null command tree", null("/command_tree")},
      {"null name of a settings row", null("/settings/rows/0/name")},
      {"null command of a child node", null("/command_tree/nodes/0/command")},
      {"null capabilities of a peripheral", null("/peripherals/1/capabilities")},
      {"null name of a peripheral's device", null("/peripherals/0/device/name")},
      {"null device id", null("/device/device_id")},
      {"null read access level of a settings row", null("/settings/rows/0/read_access_level")},
      {"null firmware of the device", NullAt(goodText, "/device/fw")},
      {"null firmware of a peripheral's device", NullAt(goodText, "/peripherals/1/device/fw")},
      {"null default value of a settings row", NullAt(goodText, "/settings/rows/0/default_value")},
  };
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(testsupport::WriteFile(name, content));
    std::string logged = testsupport::Logged("dbstore_wrong_product", [&] {
      auto [info, err2] = store->GetDeviceInfo(query);
      ASSERT_TRUE(err2) << "taken for the device: " << info.Device.DeviceID << " " << info.Device.Name;
      EXPECT_EQ(err2->Type(), dberr::ErrorType::StoreFailed);
      EXPECT_EQ(err2->Source(), dberr::ErrorSource::Store);
      EXPECT_EQ(err2->Text().rfind("Cannot read the store: ", 0), 0u) << err2->Text();
      EXPECT_NE(err2->Text().find(name), std::string::npos) << err2->Text();
      EXPECT_NE(err2->Text().find("clear the store"), std::string::npos) << err2->Text();
    });
    EXPECT_NE(logged.find("Cannot read the store: "), std::string::npos) << logged;
    EXPECT_EQ(testsupport::ReadFile(name), content);
  }

  // A binary entry of another device, without the peripheral asked for,
  // without the settings part of the device or of the peripheral, or with a
  // part null.
  const std::string binary = dir + "/cache1_api2.2_dev60201_ps70101_binary.json";
  auto [b, berr] = store->GetBinaryDeviceInfo({60201, std::nullopt, 70101});
  ASSERT_FALSE(berr) << berr->Text();
  auto otherBinary = b;
  otherBinary.Device.DeviceID = 60101;
  auto noPeripheral = b;
  noPeripheral.Peripheral.reset();
  const std::string binaryText = dbdto::ToJson(b).first;
  const std::pair<const char*, std::string> binaryCases[] = {
      {"another device", dbdto::ToJson(otherBinary).first},
      {"no peripheral", dbdto::ToJson(noPeripheral).first},
      {"no settings part", Changed(binaryText, "/settings", Change::kRemove)},
      {"a peripheral without its settings part", Changed(binaryText, "/peripheral/settings", Change::kRemove)},
      {"a peripheral's device record without its name", Changed(binaryText, "/peripheral/device/name", Change::kRemove)},
      {"null peripheral", Changed(binaryText, "/peripheral", Change::kNull)},
      {"null name", Changed(binaryText, "/device/name", Change::kNull)},
      {"null settings rows of the peripheral", Changed(binaryText, "/peripheral/settings/rows", Change::kNull)},
      {"null firmware of the device", NullAt(binaryText, "/device/fw")},
  };
  for (const auto& [what, content] : binaryCases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(testsupport::WriteFile(binary, content));
    auto [none, err3] = store->GetBinaryDeviceInfo({60201, std::nullopt, 70101});
    ASSERT_TRUE(err3);
    EXPECT_EQ(err3->Type(), dberr::ErrorType::StoreFailed);
    EXPECT_NE(err3->Text().find(binary), std::string::npos) << err3->Text();
  }

  // A servo-tuning entry names no product; it is judged by its form alone.
  const std::string servo = dir + "/cache1_api2.2_servo_tuning_info_50001_ps70001";
  auto [st, serr] = store->GetServoTuningInfo({50001, std::nullopt, 70001});
  ASSERT_FALSE(serr) << serr->Text();
  const std::string servoText = dbdto::ToJson(st).first;
  const std::pair<const char*, std::string> servoCases[] = {
      {"empty", "{}"},
      {"no algorithm", Changed(servoText, "/algorithm", Change::kRemove)},
      {"null guidance", Changed(servoText, "/guidance", Change::kNull)},
      {"null parameters of a guidance", Changed(servoText, "/guidance/0/user_parameters", Change::kNull)},
      {"null algorithm version", Changed(servoText, "/algorithm_version", Change::kNull)},
      {"null item of a parameter's values", Changed(servoText, "/guidance/0/user_parameters/0/values/kp", Change::kNull)},
  };
  for (const auto& [what, content] : servoCases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(testsupport::WriteFile(servo, content));
    auto [none, err3] = store->GetServoTuningInfo({50001, std::nullopt, 70001});
    ASSERT_TRUE(err3);
    EXPECT_EQ(err3->Type(), dberr::ErrorType::StoreFailed);
    EXPECT_NE(err3->Text().find(servo), std::string::npos) << err3->Text();
  }

  // Cleared, the store asks the source again and the right entry is a hit.
  EXPECT_FALSE(store->Clear());
  auto [again, err4] = store->GetDeviceInfo(query);
  ASSERT_FALSE(err4) << err4->Text();
  EXPECT_EQ(again, good);
  store->ExchangeUnderlayingService(FileSource(Cache().File("missing.sqlite")));
  auto [hit, err5] = store->GetDeviceInfo(query);
  ASSERT_FALSE(err5) << err5->Text();
  EXPECT_EQ(hit, good);
}

// A source may answer with no settings rows or no commands at all, for the
// device or for a peripheral: the entry the store wrote for such an answer is
// a hit like any other, also with the source gone, and stays as written.
TEST_F(DbStore, AnswersWithoutSettingsOrCommandsAreHits) {
  const std::string db = Cache().File("bare.sqlite");
  fs::copy_file(testsupport::DeviceDbFixturePath(), db);
  // The process controller 50301 without settings, the integrated stage
  // 50101 without commands, the rotary stage 70002 without either.
  ASSERT_EQ(testsupport::BuildSqlite(db, R"(
      UPDATE Data_ProductAttributes SET AsciiSettingValueGroupId = NULL WHERE ID = 7;
      UPDATE Data_ProductAttributes SET AsciiCommandGroupId = NULL WHERE ID = 5;
      UPDATE Data_ProductAttributes SET AsciiSettingValueGroupId = NULL, AsciiCommandGroupId = NULL WHERE ID = 4;)"),
            "");
  auto bare = dbservice::store::NewServiceStore(FileSource(db), dir);
  const dbapi::GetDeviceInfoQuery queries[] = {{50301, std::nullopt, false, {}}, {50101, std::nullopt, false, {}}, query};
  std::vector<dbdto::DeviceInfo> answers;
  for (const auto& q : queries) {
    auto [info, err] = bare->GetDeviceInfo(q);
    ASSERT_FALSE(err) << q.DeviceID << ": " << err->Text();
    answers.push_back(info);
  }
  EXPECT_TRUE(answers[0].Settings.Rows.empty());
  EXPECT_FALSE(answers[0].CommandTree.Nodes.empty());
  EXPECT_TRUE(answers[1].CommandTree.Nodes.empty());
  EXPECT_FALSE(answers[1].Settings.Rows.empty());
  ASSERT_EQ(answers[2].Peripherals.size(), 2u);
  EXPECT_TRUE(answers[2].Peripherals[1].Settings.Rows.empty());
  EXPECT_TRUE(answers[2].Peripherals[1].CommandTree.Nodes.empty());
  const std::vector<std::string> names = Names(dir);
  ASSERT_EQ(names.size(), 3u);
  std::vector<std::string> written;
  for (const auto& n : names) written.push_back(testsupport::ReadFile(dir + "/" + n));

  bare->ExchangeUnderlayingService(FileSource(Cache().File("missing.sqlite")));
  for (size_t i = 0; i < answers.size(); i++) {
    auto [hit, err] = bare->GetDeviceInfo(queries[i]);
    ASSERT_FALSE(err) << queries[i].DeviceID << ": " << err->Text();
    EXPECT_EQ(hit, answers[i]);
  }
  EXPECT_EQ(Names(dir), names);
  for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(testsupport::ReadFile(dir + "/" + names[i]), written[i]);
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
