// The device-database file reader against the fixture file: product and
// firmware resolution, command trees, settings, conversions, capabilities,
// binary tables and servo tuning; its life cycle (open errors, schema
// version, checksum, close); and the view-bypass and test modes, which run
// in child processes because they are fixed when the library loads.
#include "dbservice/device_db/device_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "dbservice/device_db/reader.h"
#include "dbservice/device_db/sqlite.h"
#include "dbservice/dto/json.h"
#include "dbservice/service/service.h"
#include "support/child_process.h"
#include "support/device_db_env.h"

namespace dbreadertest {

namespace ddb = dbservice::device_db;
namespace dbdto = dbservice::dto;
namespace dberr = dbservice::errors;
using testsupport::DeviceDbFixturePath;

template <class T>
std::string Json(const T& record) {
  auto [text, err] = dbdto::ToJson(record);
  EXPECT_FALSE(err);
  return text;
}

std::optional<dbdto::FirmwareVersion> Fw(int major, int minor, int build) {
  return dbdto::FirmwareVersion{major, minor, build};
}

std::string ErrText(const dberr::Err& err) { return err ? err->Text() : "<no error>"; }

class DbReader : public testsupport::DeviceDbTest {
 protected:
  ddb::DeviceInternal Product(int32_t id, std::optional<dbdto::FirmwareVersion> fw = std::nullopt) {
    auto [d, err] = db->GetProduct(id, fw);
    EXPECT_FALSE(err) << ErrText(err);
    return d;
  }
  ddb::DeviceInternal Peripheral(int32_t id, const ddb::DeviceInternal& parent) {
    auto [d, err] = db->GetPeripheralProduct(id, parent);
    EXPECT_FALSE(err) << ErrText(err);
    return d;
  }
  std::unique_ptr<ddb::DeviceDB> db = ddb::NewDeviceDB(DeviceDbFixturePath());
};

// The child of a node by command word; fails the test when missing.
const dbdto::CommandNode* Child(const dbdto::CommandNode& n, const std::string& word) {
  for (const auto& c : n.Nodes)
    if (c.Command == word) return &c;
  return nullptr;
}

const dbdto::CommandNode* Path(const dbdto::CommandNode& root, std::initializer_list<const char*> words) {
  const dbdto::CommandNode* n = &root;
  for (const char* w : words) {
    n = Child(*n, w);
    if (!n) return nullptr;
  }
  return n;
}

TEST_F(DbReader, ProductLookupPicksTheFirmwareTheOrderingPrefers) {
  struct Case {
    std::optional<dbdto::FirmwareVersion> asked;
    std::string found;
    int32_t fwID;
  } cases[] = {
      {std::nullopt, "7.38.15566", 2},  // 7.95 is no candidate, 7.98 comes after ordinary releases
      {Fw(7, 98, -1), "7.98.0", 5},     // a NULL build reads as 0
      {Fw(-1, -1, -1), "7.38.15566", 2},
      {Fw(7, 38, 15000), "7.38.15000", 3},  // an exact build wins over a higher one
      {Fw(7, 38, 1), "7.38.15566", 2},
      {Fw(7, 95, -1), "7.95.100", 4},
      {Fw(7, -1, -1), "7.38.15566", 2},
  };
  for (const auto& c : cases) {
    auto [d, err] = db->GetProduct(50001, c.asked);
    ASSERT_FALSE(err) << ErrText(err);
    EXPECT_EQ(d.Fw->String(), c.found) << (c.asked ? c.asked->String() : "none");
    EXPECT_EQ(d.FwID, c.fwID);
    EXPECT_EQ(d.Name, "QK-C2 two-axis controller");
    EXPECT_EQ(d.DeviceID, 50001);
    EXPECT_EQ(d.ProductID, 1);
    EXPECT_EQ(d.ParentProductID, 0);
  }
}

TEST_F(DbReader, LookupsThatFindNothingSayWhat) {
  auto [a, errA] = db->GetProduct(70001, std::nullopt);  // only a peripheral
  ASSERT_TRUE(errA);
  EXPECT_EQ(errA->Type(), dberr::ErrorType::NotFound);
  EXPECT_EQ(errA->Source(), dberr::ErrorSource::File);
  EXPECT_EQ(errA->Text(), "Cannot find product with device ID 70001 and firmware version <nil>");
  auto [b, errB] = db->GetProduct(50001, Fw(8, 1, -1));
  EXPECT_EQ(ErrText(errB), "Cannot find product with device ID 50001 and firmware version 8.1");

  const auto controller = Product(50001);
  auto [c, errC] = db->GetPeripheralProduct(70009, controller);  // listed only under 50101
  EXPECT_EQ(ErrText(errC),
            "Cannot find product with peripheral ID 70009, parent device ID 50001 and fw version 7.38.15566");
  EXPECT_EQ(errC->Type(), dberr::ErrorType::NotFound);

  auto [p, errP] = db->GetSupportedPeripherals({50301, std::nullopt, std::nullopt});
  EXPECT_EQ(ErrText(errP), "Product with device ID 50301 and fw version 7.30.700 does not support peripherals");
  auto [q, errQ] = db->GetSupportedPeripherals({50001, Fw(9, 1, -1), std::nullopt});
  EXPECT_EQ(ErrText(errQ), "Product with device ID 50001 and fw version 9.1 does not exist");
  auto [r, errR] = db->GetSupportedPeripherals({12345, std::nullopt, std::nullopt});
  EXPECT_EQ(ErrText(errR), "Cannot find valid firmware version for device ID 12345");
}

TEST_F(DbReader, PeripheralsAreReadForTheirParentsFirmware) {
  const auto controller = Product(50001, Fw(7, 38, 15000));
  const auto stage = Peripheral(70001, controller);
  EXPECT_EQ(stage.Name, "QK-LS100 linear stage");
  EXPECT_EQ(stage.DeviceID, 70001);
  EXPECT_EQ(stage.ProductID, 2);
  EXPECT_EQ(stage.FwID, 3);
  EXPECT_EQ(stage.ParentProductID, 1);
  EXPECT_FALSE(stage.Fw);

  auto [version, err] = db->GetSaveRestoreVersion(controller);
  EXPECT_FALSE(err);
  EXPECT_EQ(version, 3);
  auto [latest, err2] = db->GetSaveRestoreVersion(Product(50001));
  EXPECT_FALSE(err2);
  EXPECT_EQ(latest, 4);

  auto [list, lerr] = db->GetSupportedPeripherals({50001, std::nullopt, 77});
  ASSERT_FALSE(lerr) << ErrText(lerr);
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.PeripheralID < b.PeripheralID; });
  EXPECT_EQ(Json(dbdto::SupportedPeripherals{list}),
            R"({"peripherals":[{"peripheral_id":70001,"name":"QK-LS100 linear stage"},)"
            R"({"peripheral_id":70002,"name":"QK-RS360 rotary stage"}]})");
}

TEST_F(DbReader, CommandTreeAddsAncestorsAndEnumValues) {
  auto [root, err] = db->GetCommandTree(Product(50001));
  ASSERT_FALSE(err) << ErrText(err);
  EXPECT_EQ(Json(root),
            R"({"command":"","nodes":[)"
            R"({"command":"get","nodes":[{"command":"setting","is_param":true,"is_command":true,"param_type":"Token","param_arity":-1}]},)"
            R"({"command":"set","nodes":[{"command":"setting","is_param":true,"param_type":"Token","param_arity":1,)"
            R"("nodes":[{"command":"value","is_param":true,"is_command":true,"param_type":"Token","param_arity":1}]}]},)"
            R"({"command":"storage","nodes":[{"command":"get","nodes":[{"command":"key","is_param":true,"is_command":true,"param_type":"Token","param_arity":1}]}]},)"
            R"({"command":"trigger","nodes":[{"command":"mode","is_param":true,"is_command":true,"param_type":"Enum","param_arity":1,"values":["a","b","c"]}]}]})");
}

TEST_F(DbReader, PeripheralCommandTreeFollowsModificationsAndParent) {
  const auto controller = Product(50001);
  auto stage = Peripheral(70001, controller);
  auto [plain, err] = db->GetCommandTree(stage);
  ASSERT_FALSE(err) << ErrText(err);
  const auto* home = Path(plain, {"home"});
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->IsCommand);
  EXPECT_EQ(home->ParamArity, 0);  // a word keeps no arity
  const auto* abs = Path(plain, {"move", "abs", "position"});
  ASSERT_TRUE(abs);  // listed twice, present once
  EXPECT_EQ(Path(plain, {"move"})->Nodes.size(), 3u);
  EXPECT_EQ(Path(plain, {"move", "abs"})->Nodes.size(), 1u);
  EXPECT_EQ(abs->ContextualDimensionID, 1);
  EXPECT_EQ(abs->ParamType, "Int64");
  EXPECT_FALSE(Path(plain, {"driver"}));
  EXPECT_FALSE(Path(plain, {"trigger"}));

  stage.Mod.Self = true;
  auto [modified, err2] = db->GetCommandTree(stage);
  ASSERT_FALSE(err2);
  const auto* mode = Path(modified, {"driver", "mode"});
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->Values, (std::vector<std::string>{"a", "b", "c"}));

  // The same stage under the integrated stage's product group does not exist.
  auto other = stage;
  other.ParentProductID = 4;
  auto [none, err3] = db->GetCommandTree(other);
  ASSERT_FALSE(err3);
  EXPECT_TRUE(none.Nodes.empty());
}

TEST_F(DbReader, SettingsTablesAndDefaults) {
  auto [table, err] = db->GetSettingsTable(Product(50001));
  ASSERT_FALSE(err) << ErrText(err);
  std::sort(table.Rows.begin(), table.Rows.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
  EXPECT_EQ(Json(table),
            R"({"rows":[)"
            R"({"name":"comm.alert","param_type":"Bool","read_access_level":1,"write_access_level":1,"visibility":"always","default_value":1,"real_time_safe":true},)"
            R"({"name":"device.name","param_type":"Token","read_access_level":1,"write_access_level":1,"visibility":"always","default_value":"QK device","real_time_safe":false},)"
            R"({"name":"deviceid","param_type":"Uint32","read_access_level":1,"visibility":"advanced","real_time_safe":false},)"
            R"({"name":"system.temperature","contextual_dimension_id":7,"param_type":"Tenths","decimal_places":1,"read_access_level":1,"visibility":"","real_time_safe":false},)"
            R"({"name":"system.voltage","param_type":"Tenths","decimal_places":1,"read_access_level":1,"visibility":"always","real_time_safe":false}]})");

  const auto controller = Product(50001);
  auto stage = Peripheral(70001, controller);
  auto names = [&](const ddb::DeviceInternal& d) {
    auto [t, e] = db->GetSettingsTable(d);
    EXPECT_FALSE(e);
    std::vector<std::string> out;
    for (auto& r : t.Rows) out.push_back(r.Name + (r.DefaultValue ? "=" + Json(*r.DefaultValue) : ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(stage),
            (std::vector<std::string>{"maxspeed=153600", "peripheralid=0", "pos", "resolution=64"}));
  stage.Mod.Self = true;
  EXPECT_EQ(names(stage), (std::vector<std::string>{"driver.current.max=0.5", "maxspeed=153600",
                                                     "peripheralid=0", "pos", "resolution=64"}));
  auto rotary = Peripheral(70002, controller);
  EXPECT_EQ(names(rotary), (std::vector<std::string>{"maxspeed=2.5", "peripheralid=0", "pos", "resolution=64"}));

  // Defaults ignore the modification flags; NULL defaults are left out.
  auto [defaults, derr] = db->GetDefaultSettings(Peripheral(70001, controller));
  ASSERT_FALSE(derr);
  EXPECT_EQ(Json(defaults), R"({"driver.current.max":0.5,"maxspeed":153600,"peripheralid":0,"resolution":64})");
  auto [cdefaults, cerr] = db->GetDefaultSettings(controller);
  ASSERT_FALSE(cerr);
  EXPECT_EQ(Json(cdefaults), R"({"comm.alert":1,"device.name":"QK device"})");
}

TEST_F(DbReader, ConversionTablesAndCapabilities) {
  const auto controller = Product(50001);
  auto [ct, err] = db->GetConversionTable(controller);
  ASSERT_FALSE(err) << ErrText(err);
  EXPECT_EQ(Json(ct), R"({"rows":[{"contextual_dimension_id":7,"contextual_dimension_name":"temperature",)"
                      R"("dimension_name":"Relative Temperature","function_name":"linear","scale":null}]})");
  auto stage = Peripheral(70001, controller);
  auto [st, err2] = db->GetConversionTable(stage);
  ASSERT_FALSE(err2);
  std::sort(st.Rows.begin(), st.Rows.end(), [](auto& a, auto& b) { return a.ContextualDimensionID < b.ContextualDimensionID; });
  EXPECT_EQ(Json(st), R"({"rows":[{"contextual_dimension_id":1,"contextual_dimension_name":"position","dimension_name":"Length",)"
                      R"("function_name":"linear-resolution","scale":312500},)"
                      R"({"contextual_dimension_id":2,"contextual_dimension_name":"velocity","dimension_name":"Velocity",)"
                      R"("function_name":"linear-resolution","scale":512000}]})");
  stage.Mod.Self = true;
  auto [st2, err3] = db->GetConversionTable(stage);
  ASSERT_FALSE(err3);
  EXPECT_EQ(st2.Rows.size(), 2u);  // unchanged by the modification

  auto caps = [&](const ddb::DeviceInternal& d) {
    auto [c, e] = db->GetCapabilities(d);
    EXPECT_FALSE(e) << ErrText(e);
    std::sort(c.begin(), c.end());
    return c;
  };
  EXPECT_EQ(caps(controller), (std::vector<std::string>{"controller"}));
  EXPECT_EQ(caps(stage), (std::vector<std::string>{"axis", "modified-driver"}));
  stage.Mod.Self = false;
  EXPECT_EQ(caps(stage), (std::vector<std::string>{"axis"}));
  EXPECT_EQ(caps(Product(50301)), (std::vector<std::string>{"controller", "process-controller"}));
  auto [none, nerr] = db->GetCapabilities(Peripheral(70009, Product(50101)));
  EXPECT_FALSE(nerr);
  EXPECT_EQ(none, (std::vector<std::string>{"axis"}));
}

TEST_F(DbReader, BinaryTables) {
  const auto binary = Product(60101);
  EXPECT_EQ(binary.Fw->String(), "6.28.0");
  auto [s, e1] = db->GetBinarySettingsTable(binary);
  auto [c, e2] = db->GetBinaryCommandsTable(binary);
  auto [r, e3] = db->GetBinaryRepliesTable(binary);
  ASSERT_FALSE(e1 || e2 || e3) << ErrText(e1) << ErrText(e2) << ErrText(e3);
  std::sort(s.Rows.begin(), s.Rows.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
  EXPECT_EQ(Json(s), R"({"rows":[{"name":"Current Position","contextual_dimension_id":1,"set_command":45,"get_command":60},)"
                     R"({"name":"Firmware Version","get_command":51},)"
                     R"({"name":"Target Speed","contextual_dimension_id":2,"set_command":42,"get_command":53}]})");
  std::sort(c.Rows.begin(), c.Rows.end(), [](auto& a, auto& b) { return a.Command < b.Command; });
  EXPECT_EQ(Json(c), R"({"rows":[{"name":"Home","command":1,"return_contextual_dimension_id":1},)"
                     R"({"name":"Move Absolute","command":20,"has_param":true,"param_contextual_dimension_id":1,"return_contextual_dimension_id":1},)"
                     R"({"name":"Return Device Id","command":50},{"name":"Return Status","command":54,"has_param":true}]})");
  std::sort(r.Rows.begin(), r.Rows.end(), [](auto& a, auto& b) { return a.Reply < b.Reply; });
  EXPECT_EQ(Json(r), R"({"rows":[{"name":"Home","reply":1,"contextual_dimension_id":1},)"
                     R"({"name":"Move Absolute","reply":20,"contextual_dimension_id":1},{"name":"Error","reply":255}]})");

  // An ASCII product has three empty tables.
  const auto ascii = Product(50001);
  EXPECT_EQ(Json(db->GetBinarySettingsTable(ascii).first), R"({"rows":[]})");
  EXPECT_EQ(Json(db->GetBinaryCommandsTable(ascii).first), R"({"rows":[]})");
  EXPECT_EQ(Json(db->GetBinaryRepliesTable(ascii).first), R"({"rows":[]})");
}

TEST_F(DbReader, ServoTuningInformation) {
  auto [info, err] = db->GetServoTuningInfo({50001, std::nullopt, 70001});
  ASSERT_FALSE(err) << ErrText(err);
  EXPECT_EQ(Json(info),
            R"({"algorithm":"ffpid","algorithm_version":3,"forque":12.5,"carriage_inertia":0.25,"motor_inertia":0.0001,)"
            R"("drive_ratio":2,"guidance":[{"algorithm":"ffpid","user_parameters":[)"
            R"({"data_type":"double","max_value_label":"stiff","min_value_label":"soft","parameter_name":"stiffness",)"
            R"("values":{"ki":[0.25],"kp":[1.5,2.5]},"default_value":0.5},)"
            R"({"data_type":"int","max_value_label":"high","min_value_label":"low","parameter_name":"load","values":{}}],"version":"3"}]})");
  // Keys written in lower case, with an extra key.
  auto [lower, err2] = db->GetServoTuningInfo({50401, std::nullopt, std::nullopt});
  ASSERT_FALSE(err2) << ErrText(err2);
  EXPECT_EQ(Json(lower.Guidance),
            R"([{"algorithm":"pid","user_parameters":[{"data_type":"double","max_value_label":"fast","min_value_label":"slow",)"
            R"("parameter_name":"speed","values":{"kd":[3]},"default_value":1}],"version":"1"}])");

  struct Case {
    dbservice::api::ProductInfo q;
    std::string text;
  } cases[] = {
      {{70001, std::nullopt, std::nullopt}, "Cannot find controller or integrated device with device ID 70001"},
      {{50001, std::nullopt, std::nullopt},
       "Product with device ID 50001 and fw version 7.38.15566 does not exist or does not support servo tuning"},
      {{50001, Fw(7, 20, -1), 70002},
       "Product with controller ID 50001, fw version 7.20.1000, and peripheral ID 70002 does not exist or does not "
       "support servo tuning"},
      {{50001, Fw(5, 1, -1), 70001}, "Product with device ID 50001 and fw version 5.1 does not exist"},
  };
  for (const auto& c : cases) {
    auto [none, e] = db->GetServoTuningInfo(c.q);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Type(), dberr::ErrorType::NotFound);
    EXPECT_EQ(e->Text(), c.text);
  }
}

TEST_F(DbReader, SearchByNameOrIdentifier) {
  auto names = [&](dbservice::api::ProductSearchQuery q) {
    auto [found, err] = db->SearchProduct(q);
    EXPECT_FALSE(err) << ErrText(err);
    return Json(found);
  };
  EXPECT_EQ(names({"QK-%", "", "devices", std::nullopt, 3}),
            R"({"products":[{"device_id":60101,"name":"QK-B10 binary linear stage"},)"
            R"({"device_id":50001,"name":"QK-C2 two-axis controller"},{"device_id":50101,"name":"QK-ILS50 integrated linear stage"}]})");
  EXPECT_EQ(names({"%stage", "", "peripherals", std::nullopt, 10}),
            R"({"products":[{"peripheral_id":70001,"name":"QK-LS100 linear stage"},)"
            R"({"peripheral_id":70009,"name":"QK-LS900 linear stage"},{"peripheral_id":70002,"name":"QK-RS360 rotary stage"}]})");
  EXPECT_EQ(names({"", "70002", "all", std::nullopt, 0}),
            R"({"products":[{"peripheral_id":70002,"name":"QK-RS360 rotary stage"}]})");
  EXPECT_EQ(names({"", "70002", "devices", std::nullopt, 0}), R"({"products":[]})");
  EXPECT_EQ(names({"nothing%", "", "all", std::nullopt, 10}), R"({"products":[]})");
  EXPECT_EQ(names({"%", "", "all", std::nullopt, 0}), R"({"products":[]})");
  // Text from the host is bound, never part of the statement.
  EXPECT_EQ(names({"x' OR 1=1; --", "", "all", std::nullopt, 10}), R"({"products":[]})");
  EXPECT_EQ(names({"", "1 OR 1=1", "all", std::nullopt, 10}), R"({"products":[]})");
}

TEST(DbReaderFragments, FirmwareFilterAndOrdering) {
  EXPECT_EQ(ddb::getFirmwareVersionFilter(std::nullopt, "V"), " AND (V.Minor < 95 OR V.Minor = 98)");
  EXPECT_EQ(ddb::getFirmwareVersionFilter(Fw(7, 38, 12), "V"), " AND V.Major = 7 AND V.Minor = 38");
  EXPECT_EQ(ddb::getFirmwareVersionFilter(Fw(-1, 38, 12), "V"), " AND V.Minor = 38");
  EXPECT_EQ(ddb::getFirmwareOrderByClause(Fw(7, 38, 12), "V"),
            "ORDER BY V.Build=12 DESC, V.Major DESC, V.Minor < 95 DESC, V.Minor DESC, V.Build DESC");
  EXPECT_EQ(ddb::getFirmwareOrderByClause(std::nullopt, "V"),
            "ORDER BY V.Major DESC, V.Minor < 95 DESC, V.Minor DESC, V.Build DESC");
  EXPECT_EQ(ddb::getModRestrict("M", {true, false}), "AND M.ProductIsModified = 1 AND M.ParentIsModified = 0");
  EXPECT_EQ(ddb::getParentJoinAndFilter(0), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(ddb::getParentJoinAndFilter(3).second, "AND PG.MemberId=3");
}

// ---- life cycle ------------------------------------------------------------------

class DbReaderLife : public testsupport::DeviceDbTest {
 protected:
  testsupport::TempDir dir;
};

TEST_F(DbReaderLife, MissingFileFailsEveryOperationWithTheSameError) {
  auto db = ddb::NewDeviceDB(dir.File("missing.sqlite"));
  auto err = db->CheckDB();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type(), dberr::ErrorType::General);
  EXPECT_EQ(err->Source(), dberr::ErrorSource::File);
  EXPECT_EQ(db->GetProduct(50001, std::nullopt).second, err);
  EXPECT_EQ(db->GetFileChecksum().second, err);
  EXPECT_FALSE(db->Close());
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing.sqlite")));  // never created
}

TEST_F(DbReaderLife, SchemaVersionMustBe101) {
  struct Case {
    std::string sql;
    std::string text;
    dberr::ErrorType type;
  } cases[] = {
      {"CREATE TABLE SwWeb_SchemaVersion (v INTEGER);",
       "Provided device database is not compatible (have version -1, need 101).", dberr::ErrorType::Incompatible},
      {"CREATE TABLE SwWeb_SchemaVersion (v INTEGER); INSERT INTO SwWeb_SchemaVersion VALUES (100);",
       "Provided device database is not compatible (have version 100, need 101).", dberr::ErrorType::Incompatible},
      {"CREATE TABLE SwWeb_SchemaVersion (v INTEGER); INSERT INTO SwWeb_SchemaVersion VALUES (102);",
       "Provided device database is not compatible (have version 102, need 101).", dberr::ErrorType::Incompatible},
      {"CREATE TABLE SwWeb_SchemaVersion (v INTEGER, w INTEGER); INSERT INTO SwWeb_SchemaVersion VALUES (101, 1);",
       "", dberr::ErrorType::General},
      {"CREATE TABLE SwWeb_SchemaVersion (v TEXT); INSERT INTO SwWeb_SchemaVersion VALUES ('x');", "",
       dberr::ErrorType::General},
      {"CREATE TABLE Other (v INTEGER);", "no such table: SwWeb_SchemaVersion", dberr::ErrorType::General},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir.File("v" + std::to_string(n++) + ".sqlite");
    ASSERT_EQ(testsupport::BuildSqlite(path, c.sql), "");
    auto db = ddb::NewDeviceDB(path);
    auto err = db->CheckDB();
    ASSERT_TRUE(err) << c.sql;
    EXPECT_EQ(err->Type(), c.type) << c.sql;
    if (!c.text.empty()) {
      EXPECT_EQ(err->Text(), c.text);
    }
  }
}

TEST_F(DbReaderLife, PathsAreFileNamesNeverUris) {
  // "?", "#" and "%" are part of the name; "file:" in front does not make a URI.
  const std::string odd = dir.File("db?mode=rwc#x%20y.sqlite");
  std::filesystem::copy_file(DeviceDbFixturePath(), odd);
  auto db = ddb::NewDeviceDB(odd);
  EXPECT_FALSE(db->CheckDB()) << ErrText(db->CheckDB());
  EXPECT_EQ(db->GetProduct(50001, std::nullopt).first.Name, "QK-C2 two-axis controller");
  // The URI reading of the path would have created this file.
  EXPECT_FALSE(std::filesystem::exists(dir.File("db")));

  const std::string cwd = std::filesystem::current_path();
  std::filesystem::create_directory(dir.File("file:sub"));
  std::filesystem::copy_file(DeviceDbFixturePath(), dir.File("file:sub/x.sqlite"));
  std::filesystem::current_path(dir.Path());
  auto rel = ddb::NewDeviceDB("file:sub/x.sqlite");
  auto err = rel->CheckDB();
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(err) << ErrText(err);
}

TEST_F(DbReaderLife, ChecksumIsTheFilesMd5OnceReady) {
  auto db = ddb::NewDeviceDB(DeviceDbFixturePath());
  auto [early, earlyErr] = db->GetFileChecksum();
  if (earlyErr) {
    EXPECT_EQ(earlyErr->Type(), dberr::ErrorType::ChecksumNotReady);
    EXPECT_EQ(earlyErr->Text(), "Checksum is not calculated yet");
    EXPECT_EQ(early, "");
  }
  std::string sum;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto [s, e] = db->GetFileChecksum();
    if (!e) {
      sum = s;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // md5sum, an independent implementation, agrees.
  std::string expected;
  if (FILE* p = popen(("md5sum '" + DeviceDbFixturePath() + "'").c_str(), "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, p)) expected.assign(buf, 32);
    pclose(p);
  }
  ASSERT_EQ(expected.size(), 32u);
  EXPECT_EQ(sum, expected);
  EXPECT_EQ(db->GetFileChecksum().first, expected);
}

// A file whose views never finish: every lookup ends at its deadline, with
// one deadline for all the statements of a lookup of the file service.
TEST_F(DbReaderLife, ViewsThatNeverFinishEndAtTheLookupDeadline) {
  const std::string path = dir.File("endless.sqlite");
  std::filesystem::copy_file(DeviceDbFixturePath(), path);
  ASSERT_EQ(testsupport::BuildSqlite(path, R"(
      DROP VIEW SwWeb_Products;
      CREATE VIEW SwWeb_Products AS SELECT * FROM Data_Products WHERE
        (WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r) > 0;)"),
            "");
  const auto old = ddb::sqlite::LookupTimeout();
  ddb::sqlite::SetLookupTimeout(std::chrono::milliseconds(300));
  auto seconds = [](auto start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto db = ddb::NewDeviceDB(path);
  ASSERT_FALSE(db->CheckDB()) << ErrText(db->CheckDB());  // the schema version still reads
  auto start = std::chrono::steady_clock::now();
  auto [d, err] = db->GetProduct(50001, std::nullopt);
  EXPECT_LT(seconds(start), 10.0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type(), dberr::ErrorType::General);
  EXPECT_EQ(err->Source(), dberr::ErrorSource::File);
  EXPECT_EQ(err->Text(), "The device database did not answer within 300 ms");
  auto service = dbservice::service::NewService(path, ddb::NewDeviceDB(path));
  start = std::chrono::steady_clock::now();
  auto [info, serr] = service->GetDeviceInfo({50001, std::nullopt, false, {}});
  EXPECT_LT(seconds(start), 10.0);
  ASSERT_TRUE(serr);
  EXPECT_EQ(serr->Text(), "The device database did not answer within 300 ms");
  ddb::sqlite::SetLookupTimeout(old);
}

// Only a regular file is opened and summed: a FIFO in the database's place
// fails at once instead of holding the open (and the checksum worker) for
// ever.
TEST_F(DbReaderLife, AFifoIsNoDatabase) {
  const std::string fifo = dir.File("fifo.sqlite");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto db = ddb::NewDeviceDB(fifo);
  auto checked = std::async(std::launch::async, [&] { return db->CheckDB(); });
  if (checked.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) close(w);
    FAIL() << "the open waited on the FIFO";
  }
  auto err = checked.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "Cannot open the database: " + fifo + " is not a regular file");
  EXPECT_EQ(db->GetFileChecksum().second, err);
  EXPECT_FALSE(db->Close());
  db.reset();  // no checksum worker to wait for

  auto [sum, sumErr] = ddb::calculateChecksum(fifo, nullptr);
  ASSERT_TRUE(sumErr);
  EXPECT_EQ(sumErr->Text(), "Cannot open the database: " + fifo + " is not a regular file");
}

TEST_F(DbReaderLife, CloseOpensFirstAndLaterQueriesFail) {
  auto db = ddb::NewDeviceDB(DeviceDbFixturePath());
  EXPECT_FALSE(db->Close());
  auto [d, err] = db->GetProduct(50001, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type(), dberr::ErrorType::General);
  EXPECT_EQ(err->Text(), "sql: database is closed");
}

TEST_F(DbReaderLife, ConcurrentQueriesAgree) {
  auto db = ddb::NewDeviceDB(DeviceDbFixturePath());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; i++) {
        auto [d, err] = db->GetProduct(50001, std::nullopt);
        auto [tree, err2] = db->GetCommandTree(d);
        if (!err && !err2 && tree.Nodes.size() == 4) good++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 120);
}

// ---- modes fixed at load: run in fresh processes ----------------------------------

TEST(DbReaderModesChild, DISABLED_Bypass) {
  ASSERT_FALSE(ddb::UseViews());
  EXPECT_EQ(ddb::q("SELECT * FROM SwWeb_Products P JOIN SwWeb_Versions V"),
            "SELECT * FROM Data_Products P JOIN Data_Versions V");
  // A missing file opens (no check runs); the first query fails instead.
  auto missing = ddb::NewDeviceDB("/nonexistent/qrn/missing.sqlite");
  EXPECT_FALSE(missing->CheckDB());
  EXPECT_TRUE(missing->GetProduct(50001, std::nullopt).second);
  // The tables answer as the views do.
  auto db = ddb::NewDeviceDB(DeviceDbFixturePath());
  auto [d, err] = db->GetProduct(50001, std::nullopt);
  ASSERT_FALSE(err) << ErrText(err);
  EXPECT_EQ(d.Fw->String(), "7.38.15566");
  auto [p, perr] = db->GetPeripheralProduct(70001, d);
  ASSERT_FALSE(perr);
  auto [tree, terr] = db->GetCommandTree(d);
  EXPECT_FALSE(terr);
  EXPECT_EQ(tree.Nodes.size(), 4u);
  EXPECT_EQ(db->GetSettingsTable(p).first.Rows.size(), 4u);
  EXPECT_EQ(db->GetConversionTable(p).first.Rows.size(), 2u);
  EXPECT_EQ(db->GetCapabilities(d).first, std::vector<std::string>{"controller"});
  EXPECT_EQ(db->GetBinaryCommandsTable(db->GetProduct(60101, std::nullopt).first).first.Rows.size(), 4u);
  EXPECT_EQ(db->GetServoTuningInfo({50401, std::nullopt, std::nullopt}).first.Algorithm, "pid");
  EXPECT_EQ(db->SearchProduct({"QK%", "", "all", std::nullopt, 100}).first.Products.size(), 9u);
}

// Every statement in test mode, with the views in use.
TEST(DbReaderModesChild, DISABLED_TestModeRunsEveryStatement) {
  auto db = ddb::NewDeviceDB(DeviceDbFixturePath());
  auto [d, err] = db->GetProduct(50001, std::nullopt);
  ASSERT_FALSE(err);
  auto [p, perr] = db->GetPeripheralProduct(70001, d);
  ASSERT_FALSE(perr);
  EXPECT_FALSE(db->GetCommandTree(d).second);
  EXPECT_FALSE(db->GetSettingsTable(p).second);
  EXPECT_FALSE(db->GetDefaultSettings(p).second);
  EXPECT_FALSE(db->GetConversionTable(p).second);
  EXPECT_FALSE(db->GetCapabilities(p).second);
  EXPECT_FALSE(db->GetSaveRestoreVersion(d).second);
  EXPECT_FALSE(db->GetSupportedPeripherals({50001, std::nullopt, std::nullopt}).second);
  EXPECT_FALSE(db->SearchProduct({"QK%", "", "all", std::nullopt, 5}).second);
  EXPECT_FALSE(db->SearchProduct({"", "50001", "all", std::nullopt, 5}).second);
  auto b = db->GetProduct(60101, std::nullopt).first;
  EXPECT_FALSE(db->GetBinarySettingsTable(b).second);
  EXPECT_FALSE(db->GetBinaryCommandsTable(b).second);
  EXPECT_FALSE(db->GetBinaryRepliesTable(b).second);
  EXPECT_FALSE(db->GetServoTuningInfo({50001, std::nullopt, 70001}).second);
  std::printf("QRN-ALL-RAN\n");
  std::fflush(stdout);
  // A statement naming a table stops the process.
  (void)ddb::q("SELECT * FROM data_Products");
  std::printf("QRN-NOT-STOPPED\n");
}

std::vector<std::string> ChildEnv(const testsupport::TempDir& cache, std::vector<std::string> extra) {
  extra.push_back("XDG_CACHE_HOME=" + cache.Path());
  return extra;
}

TEST_F(DbReaderLife, ViewBypassReadsTheTables) {
  auto r = testsupport::RunSelfTest("DbReaderModesChild.DISABLED_Bypass",
                                    ChildEnv(Cache(), {"QUARN_DEVICE_DB_BYPASS_VIEWS=1"}));
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST_F(DbReaderLife, TestModeStopsOnTableNamesOnly) {
  auto r = testsupport::RunSelfTest("DbReaderModesChild.DISABLED_TestModeRunsEveryStatement",
                                    ChildEnv(Cache(), {"QUARN_DEVICE_DB_TEST=1"}));
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.output.find("QRN-ALL-RAN"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("QRN-NOT-STOPPED"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("The queries must strictly use the SwWeb views. Use QUARN_DEVICE_DB_BYPASS_VIEWS "
                          "environment variable for development."),
            std::string::npos)
      << r.output;
}

}  // namespace dbreadertest
