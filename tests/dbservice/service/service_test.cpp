// The file service assembles the reader's tables into answers; the layered
// service answers from the first source that succeeds.
#include "dbservice/service/service.h"

#include <gtest/gtest.h>

#include "dbservice/dto/json.h"
#include "support/device_db_env.h"

namespace dbservicetest {

namespace dbapi = dbservice::api;
namespace dbdto = dbservice::dto;
namespace dberr = dbservice::errors;

// Ties the service and its database handle to one path. A path with no database still yields a
// service; the failure appears only when a lookup is made, which the layered test relies on.
std::shared_ptr<dbservice::service::FileService> FileSource(const std::string& path) {
  return dbservice::service::NewService(path, dbservice::device_db::NewDeviceDB(path));
}

// An empty Err means success, so it must not be dereferenced. The placeholder lets a comparison
// against an expected text fail with a readable mismatch when no error came back.
std::string ErrText(const dberr::Err& err) { return err ? err->Text() : "<no error>"; }

class DbFileService : public testsupport::DeviceDbTest {
 protected:
  // GoogleTest constructs a new fixture object for each test, so closing the service in one test
  // leaves the others with their own instance.
  std::shared_ptr<dbservice::service::FileService> svc = FileSource(testsupport::DeviceDbFixturePath());
};

TEST_F(DbFileService, DeviceInfoOfTheTwoAxisController) {
  // No firmware is asked for, so the service has to choose one. The flag beside each peripheral ID
  // marks it as modified: 70001 is, 70002 is not.
  auto [info, err] = svc->GetDeviceInfo({50001, std::nullopt, false, {{70001, true}, {70002, false}}});
  ASSERT_FALSE(err) << ErrText(err);
  EXPECT_EQ(info.Device.DeviceID, 50001);
  EXPECT_EQ(info.Device.Fw->String(), "7.38.15566");
  EXPECT_EQ(info.SaveStateVersion, 4);
  EXPECT_EQ(info.Capabilities, std::vector<std::string>{"controller"});
  EXPECT_EQ(info.CommandTree.Nodes.size(), 4u);
  // Stops the test here on a wrong count, because the lines below index both peripherals. They are
  // expected in the order of the query.
  ASSERT_EQ(info.Peripherals.size(), 2u);
  const auto& linear = info.Peripherals[0];
  EXPECT_EQ(linear.Device.DeviceID, 70001);
  // The firmware belongs to the controller; a peripheral's own device record carries none.
  EXPECT_FALSE(linear.Device.Fw);
  EXPECT_EQ(linear.Device.Name, "QK-LS100 linear stage");
  EXPECT_EQ(linear.Settings.Rows.size(), 5u);  // modified: driver.current.max as well
  EXPECT_EQ(info.Peripherals[1].Device.Name, "QK-RS360 rotary stage");
  EXPECT_EQ(info.Peripherals[1].ConversionTable.Rows.size(), 2u);
  std::vector<std::string> dims;
  for (const auto& r : info.Peripherals[1].ConversionTable.Rows) dims.push_back(r.DimensionName);
  // Sorted so that the check depends on which dimensions are present, not on the order of the
  // rows.
  std::sort(dims.begin(), dims.end());
  EXPECT_EQ(dims, (std::vector<std::string>{"Angle", "Angular Velocity"}));
}

TEST_F(DbFileService, PeripheralFailuresNameTheFirmwareAsked) {
  // The device is found in each case and only peripheral 70009 is not. Asking for no firmware or
  // for 7.38.1000 falls back to 7.38.15566, and the text then tells both the version used and the
  // one requested. Asking for 7.38.15566 itself needs no fallback, so the note in parentheses is
  // absent.
  struct Case {
    std::optional<dbdto::FirmwareVersion> fw;
    std::string text;
  } cases[] = {
      {std::nullopt,
       "Cannot find product with peripheral ID 70009, parent device ID 50001 and fw version 7.38.15566 (latest FW was "
       "substituted because requested FW version <nil> was not found for device ID 50001)"},
      {dbdto::FirmwareVersion{7, 38, 1000},
       "Cannot find product with peripheral ID 70009, parent device ID 50001 and fw version 7.38.15566 (latest FW was "
       "substituted because requested FW version 7.38.1000 was not found for device ID 50001)"},
      {dbdto::FirmwareVersion{7, 38, 15566},
       "Cannot find product with peripheral ID 70009, parent device ID 50001 and fw version 7.38.15566"},
  };
  for (const auto& c : cases) {
    auto [info, err] = svc->GetDeviceInfo({50001, c.fw, false, {{70009, false}}});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Type(), dberr::ErrorType::NotFound);
    EXPECT_EQ(err->Text(), c.text);
  }
  // The binary lookup also settles on a firmware by itself, 6.28.0, but its message carries no
  // substitution note.
  auto [b, berr] = svc->GetBinaryDeviceInfo({60101, std::nullopt, 70001});
  EXPECT_EQ(ErrText(berr),
            "Cannot find product with peripheral ID 70001, parent device ID 60101 and fw version 6.28.0");
}

TEST_F(DbFileService, BinaryDefaultsAndFurtherOperations) {
  auto [b, err] = svc->GetBinaryDeviceInfo({60101, std::nullopt, std::nullopt});
  ASSERT_FALSE(err) << ErrText(err);
  ASSERT_TRUE(b.Commands);
  EXPECT_EQ(b.Commands->Rows.size(), 4u);
  ASSERT_TRUE(b.Replies);
  EXPECT_EQ(b.Settings.Rows.size(), 3u);
  EXPECT_EQ(b.Capabilities, std::vector<std::string>{"binary"});
  // The query named no peripheral, so the answer leaves that part unset.
  EXPECT_FALSE(b.Peripheral);

  auto [d, derr] = svc->GetDefaultSettings({50001, std::nullopt, {70001}});
  ASSERT_FALSE(derr) << ErrText(derr);
  auto [text, terr] = dbdto::ToJson(d);
  // Comparing the whole text also pins the key order and the firmware filled in for the unset one.
  // The adjacent raw literals join into a single string.
  EXPECT_EQ(text, R"({"device_id":50001,"fw":{"major":7,"minor":38,"build":15566},"defaults":{"comm.alert":1,)"
                  R"("device.name":"QK device"},"peripherals":[{"peripheral_id":70001,"defaults":{"driver.current.max":0.5,)"
                  R"("maxspeed":153600,"peripheralid":0,"resolution":64}}]})");
  EXPECT_EQ(svc->GetSupportedPeripherals({50001, std::nullopt, std::nullopt}).first.Peripherals.size(), 2u);
  EXPECT_EQ(svc->SearchProduct({"", "50001", "all", std::nullopt, 1}).first.Products.size(), 1u);
  EXPECT_FALSE(svc->GetHealth());
  EXPECT_EQ(svc->String(), "FileService(" + testsupport::DeviceDbFixturePath() + ")");
  EXPECT_FALSE(svc->Close());
}

TEST_F(DbFileService, LayeredSourcesAnswerFromTheFirstThatSucceeds) {
  // The failing source goes first, so an answer can only come from falling through to the second.
  auto missing = FileSource(Cache().File("missing.sqlite"));
  auto layered = dbservice::service::NewLayeredService({missing, svc});
  auto [info, err] = layered->GetDeviceInfo({50001, std::nullopt, false, {}});
  ASSERT_FALSE(err) << ErrText(err);
  EXPECT_EQ(info.Device.DeviceID, 50001);
  EXPECT_FALSE(layered->GetServoTuningInfo({50401, std::nullopt, std::nullopt}).second);
  // The description lists the sources in the order they were given, joined by an arrow.
  EXPECT_EQ(layered->String(), "LayeredService(FileService(" + Cache().File("missing.sqlite") + ")->FileService(" +
                                   testsupport::DeviceDbFixturePath() + "))");

  // With no source able to answer, the layered error keeps one inner error per source and joins
  // their texts with commas.
  auto both = dbservice::service::NewLayeredService({missing, FileSource(Cache().File("other.sqlite"))});
  auto [none, err2] = both->GetBinaryDeviceInfo({60101, std::nullopt, std::nullopt});
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Source(), dberr::ErrorSource::Layered);
  EXPECT_EQ(err2->Type(), dberr::ErrorType::General);
  ASSERT_EQ(err2->InnerErrors().size(), 2u);
  EXPECT_EQ(err2->Text(), "Multiple errors occurred: " + err2->InnerErrors()[0]->Text() + ", " +
                              err2->InnerErrors()[1]->Text());
  // Without sources there are no inner errors, so the message ends before the colon. It is still
  // an error, not an empty answer.
  auto empty = dbservice::service::NewLayeredService({});
  EXPECT_EQ(ErrText(empty->GetDeviceInfo({1, std::nullopt, false, {}}).second), "Multiple errors occurred");
  EXPECT_FALSE(layered->Close());
}

}  // namespace dbservicetest
