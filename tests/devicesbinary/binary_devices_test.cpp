// Binary-protocol devices through the C boundary, in both encodings and with
// and without message ids, against the simulated binary chain and the
// fixture database: detection, identification with and without a
// peripheral, renumbering, moves in units and native units, stop, waits,
// parking, settings and any command with units, and the refusals of
// numbers that do not fit the protocol.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <tuple>

#include "devicesbinary/device_manager.h"
#include "dto/binary.h"
#include "dto/error_data.h"
#include "dto/requests_binary_device.h"
#include "dto/requests_connection.h"
#include "dto/requests_device.h"
#include "dto/requests_devicedb.h"
#include "dto/requests_generic.h"
#include "support/device_chain.h"
#include "support/device_db_env.h"
#include "support/host_calls.h"

namespace binarydevicestest {
using namespace testsupport;

// A packet the chain received: device, command, data.
struct Sent {
  // The field order is device, command, data, so {1, 20, 1235} means command 20 with data 1235
  // sent to device 1.
  int device, command, data;
  bool operator==(const Sent&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Sent& s) {
  return o << "{" << s.device << " " << s.command << " " << s.data << "}";
}

// Tests on this fixture share one pattern: Start opens the connection, Control shapes the
// simulated devices, Received empties the packet log, then a request is made and both its answer
// and the packets that reached the chain are compared. The packets matter because a refused
// request has to be shown to have sent nothing. The parameter pairs the encoding with the use of
// message ids.
class BinaryDevices : public QrnTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {
 protected:
  // 0 selects BSON and 1 selects JSON, as the names built at the instantiation spell out.
  int mode() const { return std::get<0>(GetParam()); }
  bool ids() const { return std::get<1>(GetParam()); }

  // The database is pointed at the fixture file before a test can identify anything. A fatal
  // failure here makes googletest skip the test body, though TearDown still runs, with id_ at 0.
  void SetUp() override {
    QrnTest::SetUp();
    Qrn().set_serialization_mode(mode());
    dto::ToggleDeviceDbStoreRequest store;
    store.toggleOn = false;
    ASSERT_TRUE(CallPath("device_db/toggle_store", &store, mode()).ok());
    dto::SetDeviceDbSourceRequest source;
    source.sourceType = dto::DeviceDbSourceType::File;
    source.urlOrFilePath = DeviceDbFixturePath();
    auto r = CallPath("device_db/set_source", &source, mode());
    ASSERT_TRUE(r.ok()) << r.envelope.errorMessage;
  }
  // The connection is freed before the base tears down, and chain_ is destroyed later still with
  // the fixture object, so the simulator outlives the connection. A test that called Free itself
  // left id_ at 0, and nothing is freed twice.
  void TearDown() override {
    if (id_) Free();
    QrnTest::TearDown();
  }

  // Starts a chain of n devices (numbered 1..n) and opens a connection to it.
  void Start(int devices, int motionMs = 0) {
    // The chain has to exist before the request is filled in, because the port comes from it.
    // Message ids are switched on both sides from the same ids() value: the --ids argument for the
    // simulator and useMessageIds for the library. An ASSERT leaves just this helper, so after a
    // failed open id_ stays 0 and the test body goes on.
    DeviceChainOptions o;
    o.devices = devices;
    o.extraArgs = {"--binary", "--motion-ms", std::to_string(motionMs)};
    if (ids()) o.extraArgs.push_back("--ids");
    chain_ = std::make_unique<DeviceChain>(o);
    dto::OpenBinaryInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Tcp;
    req.hostName = "127.0.0.1";
    req.port = chain_->Port();
    req.useMessageIds = ids();
    auto r = CallFor<dto::OpenInterfaceResponse>("binary/interface/open", &req, mode());
    ASSERT_TRUE(r.ok()) << r.message();
    id_ = r.record.interfaceId;
  }
  // EXPECT rather than ASSERT lets id_ be cleared even when the call fails, which keeps TearDown
  // from trying again.
  void Free() {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id_;
    EXPECT_TRUE(CallPath("interface/free", &req, mode()).ok());
    id_ = 0;
  }
  // Fits commands answered by a bare OK. Those that return a value, such as position, parked and
  // received, go to chain_->Control directly because the exact comparison here would fail.
  void Control(const std::string& line) { ASSERT_EQ(chain_->Control(line), "OK") << line; }
  // The packets the chain received since the last call.
  std::vector<Sent> Received() {
    const std::string answer = chain_->Control("received");
    EXPECT_EQ(answer.rfind("OK", 0), 0u) << answer;
    std::vector<Sent> out;
    std::istringstream in(answer.substr(2));
    for (std::string w; in >> w;) {
      Sent s{};
      char c;
      int id;
      std::istringstream f(w);
      // Four numbers are read with one separator character between them. The fourth, the message
      // id, is dropped, so the same expected packets hold with and without ids.
      f >> s.device >> c >> s.command >> c >> s.data >> c >> id;
      out.push_back(s);
    }
    // Clearing after the read makes the next call start from an empty log; tests also call this
    // function just to discard earlier packets.
    EXPECT_EQ(chain_->Control("clear"), "OK");
    return out;
  }
  // Asks the simulator itself, in native units and by place in the chain, so a move can be checked
  // independently of the library's answer.
  int64_t Position(int index) {
    const std::string a = chain_->Control("position " + std::to_string(index));
    EXPECT_EQ(a.rfind("OK ", 0), 0u) << a;
    return std::stoll(a.substr(3));
  }

  dto::DeviceEmptyRequest Device(int32_t device) const {
    dto::DeviceEmptyRequest req;
    req.interfaceId = id_;
    req.device = device;
    return req;
  }
  CallResult<dto::BinaryDeviceIdentity> Identify(int32_t device) {
    dto::DeviceIdentifyRequest req;
    req.interfaceId = id_;
    req.device = device;
    return CallFor<dto::BinaryDeviceIdentity>("binary/device/identify", &req, mode());
  }
  // An empty unit means native units for both the argument and the answer. Abs and Rel answer the
  // position reached, Vel answers the speed.
  CallResult<dto::DoubleResponse> Move(int32_t device, dto::AxisMoveType type, double arg, const std::string& unit) {
    dto::BinaryDeviceMoveRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.type = type;
    req.arg = arg;
    req.unit = unit;
    return CallFor<dto::DoubleResponse>("binary/device/move", &req, mode());
  }
  CallResult<dto::DoubleResponse> Home(int32_t device, const std::string& unit) {
    dto::BinaryDeviceHomeRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.unit = unit;
    return CallFor<dto::DoubleResponse>("binary/device/home", &req, mode());
  }
  CallResult<dto::DoubleResponse> Stop(int32_t device, const std::string& unit) {
    dto::BinaryDeviceStopRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.unit = unit;
    return CallFor<dto::DoubleResponse>("binary/device/stop", &req, mode());
  }
  CallResult<dto::BoolResponse> Ask(const std::string& path, int32_t device) {
    auto req = Device(device);
    return CallFor<dto::BoolResponse>(path, &req, mode());
  }
  Answer Do(const std::string& path, int32_t device) {
    auto req = Device(device);
    return CallPath(path, &req, mode());
  }
  // Settings come in as plain numbers and are cast to the enum, which lets tests pass numbers
  // outside the table, such as -1, and reach the library's own range check.
  CallResult<dto::DoubleResponse> GetSetting(int32_t device, int32_t setting, const std::string& unit) {
    dto::BinaryDeviceGetSettingRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.setting = static_cast<dto::BinaryBinarySettings>(setting);
    req.unit = unit;
    return CallFor<dto::DoubleResponse>("binary/device/get_setting", &req, mode());
  }
  Answer SetSetting(int32_t device, int32_t setting, double value, const std::string& unit) {
    dto::BinaryDeviceSetSettingRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.setting = static_cast<dto::BinaryBinarySettings>(setting);
    req.value = value;
    req.unit = unit;
    return CallPath("binary/device/set_setting", &req, mode());
  }
  // The two units work separately: from converts the data on the way out, to converts the reply on
  // the way back, and an empty one leaves its side in native units.
  CallResult<dto::DoubleResponse> Generic(int32_t device, int32_t command, double data, const std::string& from,
                                          const std::string& to) {
    dto::BinaryGenericWithUnitsRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.command = static_cast<dto::BinaryCommandCode>(command);
    req.data = data;
    req.fromUnit = from;
    req.toUnit = to;
    return CallFor<dto::DoubleResponse>("binary/device/generic_command_with_units", &req, mode());
  }

  // Device `index` of the chain plays the binary linear slide 60301.
  void MakeSlide(int index) { Control("device " + std::to_string(index) + " deviceid 60301"); }
  // Device `index` plays the binary controller 60201 (firmware 6.30) with
  // the rotary table 70101.
  void MakeControllerWithTable(int index) {
    Control("device " + std::to_string(index) + " deviceid 60201");
    Control("device " + std::to_string(index) + " firmware 630");
    // Setting 66 carries the peripheral id that identification reports; without this line the
    // device is a bare controller.
    Control("setting " + std::to_string(index) + " 66 70101");
  }

  std::unique_ptr<DeviceChain> chain_;
  int32_t id_ = 0;
};

// Units are named as dimension and unit with a colon between. On slide 60301 one millimetre is
// 1000 native units and one mm/s is 1000 native units of speed; on table 70101 one degree is 100.
constexpr const char* kMm = "Length:millimetres";
constexpr const char* kMmPerS = "Velocity:millimetres per second";
constexpr const char* kDegrees = "Angle:degrees";

// Setting numbers of the generated binary settings table.
constexpr int32_t kCurrentPosition = 17;
constexpr int32_t kFirmwareVersion = 29;
constexpr int32_t kMicrostepResolution = 48;
// A setting number differs from the command that writes it: target speed is setting 64 but is
// written with command 42.
constexpr int32_t kTargetSpeed = 64;

TEST_P(BinaryDevices, DetectionSortsTheNumbersAndIdentifiesDevicesWithAndWithoutPeripheral) {
  Start(3);
  // Chain positions 1, 2, 3 get the numbers 3, 1, 2, so an answer in chain order would differ from
  // the sorted one.
  Control("device 1 number 3");
  Control("device 2 number 1");
  Control("device 3 number 2");
  MakeControllerWithTable(1);  // number 3
  MakeSlide(3);                // number 2
  dto::BinaryDeviceDetectRequest req;
  req.interfaceId = id_;
  // Identification happens inside detection here; the get_identity calls below depend on it
  // because no Identify call follows.
  req.identifyDevices = true;
  auto r = CallFor<dto::BinaryDeviceDetectResponse>("binary/device/detect", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.devices, (std::vector<int32_t>{1, 2, 3}));

  // Rows are keyed by device number while serial numbers follow the place in the chain: number 3
  // is the first device, hence 10001, and its 6.30 comes from the firmware command.
  struct Case {
    int32_t device;
    int32_t deviceId;
    std::string name;
    bool peripheral;
    int32_t peripheralId;
    std::string peripheralName;
    dto::BinaryDeviceType type;
    int32_t minor;
    uint32_t serial;
  };
  const Case cases[] = {
      {1, 60101, "QK-B10 binary linear stage", false, 0, "", dto::BinaryDeviceType::Linear, 28, 10002},
      {2, 60301, "QB-L20 binary linear slide", false, 0, "", dto::BinaryDeviceType::Linear, 28, 10003},
      {3, 60201, "QB-C1 binary controller", true, 70101, "QB-R90 binary rotary table",
       dto::BinaryDeviceType::Rotary, 30, 10001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    auto req2 = Device(c.device);
    auto id = CallFor<dto::BinaryDeviceIdentity>("binary/device/get_identity", &req2, mode());
    ASSERT_TRUE(id.ok()) << id.message();
    EXPECT_EQ(id.record.deviceId, c.deviceId);
    EXPECT_EQ(id.record.name, c.name);
    EXPECT_EQ(id.record.isPeripheral, c.peripheral);
    EXPECT_EQ(id.record.peripheralId, c.peripheralId);
    EXPECT_EQ(id.record.peripheralName, c.peripheralName);
    EXPECT_EQ(id.record.deviceType, c.type);
    EXPECT_EQ(id.record.serialNumber, c.serial);
    ASSERT_TRUE(id.record.firmwareVersion);
    EXPECT_EQ(id.record.firmwareVersion->major, 6);
    EXPECT_EQ(id.record.firmwareVersion->minor, c.minor);
    EXPECT_EQ(id.record.firmwareVersion->build, 1234);  // firmware 6.xx reports a build
    EXPECT_TRUE(Ask("binary/device/get_is_identified", c.device).record.value);
  }
  auto t3 = Device(3);
  auto s3 = CallFor<dto::StringResponse>("binary/device/device_to_string", &t3, mode());
  ASSERT_TRUE(s3.ok()) << s3.message();
  // rfind at position 0 tests the beginning alone and leaves the connection's own description
  // after the arrow open. With a peripheral, its name comes before the controller's.
  EXPECT_EQ(s3.record.value.rfind("Device 3 SN: 10001 (QB-R90 binary rotary table -> QB-C1 binary controller) -> ", 0),
            0u)
      << s3.record.value;
  auto t1 = Device(1);
  EXPECT_EQ(CallFor<dto::StringResponse>("binary/device/device_to_string", &t1, mode())
                .record.value.rfind("Device 1 SN: 10002 (QK-B10 binary linear stage) -> ", 0),
            0u);
  // No device has number 9; the text falls back to Unknown instead of failing.
  auto t9 = Device(9);
  EXPECT_EQ(CallFor<dto::StringResponse>("binary/device/device_to_string", &t9, mode())
                .record.value.rfind("Device 9 (Unknown) -> ", 0),
            0u);
  Free();
  // t1 still holds the old interface id, whereas Device(1) would now carry 0 because Free cleared
  // id_.
  EXPECT_EQ(CallFor<dto::StringResponse>("binary/device/device_to_string", &t1, mode()).record.value,
            "Device 1 -> Connection Closed");
}

TEST_P(BinaryDevices, DetectionRefusesConflictsAndReportsAnEmptyChain) {
  Start(3);
  Control("device 3 number 2");
  dto::BinaryDeviceDetectRequest req;
  req.interfaceId = id_;
  auto conflict = CallFor<dto::BinaryDeviceDetectResponse>("binary/device/detect", &req, mode());
  ASSERT_EQ(conflict.error(), dto::Errors::DeviceAddressConflict) << conflict.message();
  dto::ExceptionsDeviceAddressConflictExceptionData detail;
  // The clashing numbers travel as a record in the error answer, with duplicates kept: 1, 2, 2.
  conflict.answer.Record(detail, mode());
  EXPECT_EQ(detail.deviceAddresses, (std::vector<int32_t>{1, 2, 2}));

  // Muted devices do not reply, which the library takes as an empty chain and not as a conflict.
  for (int i = 1; i <= 3; i++) Control("device " + std::to_string(i) + " mute 1");
  auto none = CallFor<dto::BinaryDeviceDetectResponse>("binary/device/detect", &req, mode());
  EXPECT_EQ(none.error(), dto::Errors::NoDeviceFound) << none.message();
  EXPECT_EQ(CallPath("binary/device/renumber", &req, mode()).envelope.errorType, dto::Errors::NoDeviceFound);
}

TEST_P(BinaryDevices, IdentificationAsksWhatTheFirmwareHasAndRefusesSilentDevices) {
  Start(1);
  // Firmware 6.42: a build query; a device without a serial number reads 0.
  Control("device 1 firmware 642");
  Control("device 1 build 77");
  // The arguments are device, command and error code: command 63, the serial number query, now
  // fails with code 64. This still holds in the assumed-version part below, where the serial
  // number reads 0.
  Control("error 1 63 64");
  Received();
  (void)Identify(1);
  // The database has no 6.42; whatever it answers, the device was asked for
  // its build.
  const auto sent = Received();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), Sent{1, 56, 0}), 1);
  // Setting 101 is read first, through command 53; it tells whether the device replies
  // automatically, which the end of this test switches off.
  EXPECT_EQ(sent.front(), (Sent{1, 53, 101}));

  // Firmware 5.99: no build query.
  Control("device 1 firmware 599");
  (void)Identify(1);
  for (const Sent& s : Received()) EXPECT_NE(s.command, 56);

  // An assumed version is not asked for; the rest works from the database.
  Control("device 1 firmware 599");
  Control("setting 1 37 16");
  dto::DeviceIdentifyRequest req;
  req.interfaceId = id_;
  req.device = 1;
  // A set assumeVersion replaces the firmware query, command 51, and with it the build query,
  // command 56. The build therefore stays 0 although the device was given build 77, and 6.28 is
  // used although it reports 5.99.
  req.assumeVersion = dto::value_ptr<dto::FirmwareVersion>(std::make_unique<dto::FirmwareVersion>());
  req.assumeVersion->major = 6;
  req.assumeVersion->minor = 28;
  auto assumed = CallFor<dto::BinaryDeviceIdentity>("binary/device/identify", &req, mode());
  ASSERT_TRUE(assumed.ok()) << assumed.message();
  EXPECT_EQ(assumed.record.serialNumber, 0u);
  EXPECT_EQ(assumed.record.firmwareVersion->minor, 28);
  EXPECT_EQ(assumed.record.firmwareVersion->build, 0);
  EXPECT_EQ(assumed.record.deviceType, dto::BinaryDeviceType::Linear);
  for (const Sent& s : Received()) EXPECT_TRUE(s.command != 51 && s.command != 56) << s;

  // A controller without its peripheral has no moves: type Unknown.
  Control("device 1 deviceid 60201");
  // The fixture database knows this controller under 6.30, and no peripheral id was put in setting
  // 66.
  req.assumeVersion->minor = 30;
  auto controller = CallFor<dto::BinaryDeviceIdentity>("binary/device/identify", &req, mode());
  ASSERT_TRUE(controller.ok()) << controller.message();
  EXPECT_FALSE(controller.record.isPeripheral);
  EXPECT_EQ(controller.record.deviceType, dto::BinaryDeviceType::Unknown);

  // Auto-reply switched off.
  Control("setting 1 101 1");
  auto silent = Identify(1);
  EXPECT_EQ(silent.error(), dto::Errors::NotSupported);
  EXPECT_EQ(silent.message(),
            "The library cannot communicate with device 1 because it has Auto-Reply disabled. "
            "Please enable Auto-Reply on this device.");
  // An earlier identification had succeeded, so this shows that a failed one also drops the stored
  // identity.
  EXPECT_FALSE(Ask("binary/device/get_is_identified", 1).record.value);
  auto req1 = Device(1);
  EXPECT_EQ(CallPath("binary/device/get_identity", &req1, mode()).envelope.errorType,
            dto::Errors::DeviceNotIdentified);
}

TEST_P(BinaryDevices, MovesInUnitsAndInNativeUnits) {
  Start(2);
  MakeSlide(1);
  MakeControllerWithTable(2);
  // Native units need no identification; units do.
  auto home = Home(1, "");
  ASSERT_TRUE(home.ok()) << home.message();
  EXPECT_EQ(home.record.value, 0);
  // The factor between millimetres and native units comes from the identity, so a unit fails
  // before Identify.
  EXPECT_EQ(Home(1, kMm).error(), dto::Errors::DeviceNotIdentified);
  ASSERT_TRUE(Identify(1).ok());
  ASSERT_TRUE(Identify(2).ok());

  auto abs = Move(1, dto::AxisMoveType::Abs, 12.5, kMm);
  ASSERT_TRUE(abs.ok()) << abs.message();
  EXPECT_DOUBLE_EQ(abs.record.value, 12.5);
  EXPECT_EQ(Position(1), 12500);
  // A relative move answers the position reached and not the distance: 12.5 - 2.5 gives 10 mm, or
  // 10000 native units.
  auto rel = Move(1, dto::AxisMoveType::Rel, -2.5, kMm);
  ASSERT_TRUE(rel.ok()) << rel.message();
  EXPECT_DOUBLE_EQ(rel.record.value, 10);
  EXPECT_EQ(Position(1), 10000);
  Received();
  auto native = Move(1, dto::AxisMoveType::Abs, 1234.5, "");  // halves away from zero
  ASSERT_TRUE(native.ok()) << native.message();
  EXPECT_EQ(native.record.value, 1235);
  EXPECT_EQ(Received(), (std::vector<Sent>{{1, 20, 1235}}));
  auto stop = Stop(1, kMm);
  ASSERT_TRUE(stop.ok()) << stop.message();
  // The device stands at 1235 native units after the rounded move, which is 1.235 mm.
  EXPECT_DOUBLE_EQ(stop.record.value, 1.235);
  auto homeMm = Home(1, kMm);
  ASSERT_TRUE(homeMm.ok()) << homeMm.message();
  EXPECT_EQ(homeMm.record.value, 0);

  // The rotary table behind the controller moves in degrees.
  auto turn = Move(2, dto::AxisMoveType::Rel, 90, kDegrees);
  ASSERT_TRUE(turn.ok()) << turn.message();
  EXPECT_DOUBLE_EQ(turn.record.value, 90);
  EXPECT_EQ(Position(2), 9000);
  EXPECT_EQ(Move(2, dto::AxisMoveType::Abs, 1, kMm).error(), dto::Errors::ConversionFailed);

  // Moves that cannot be sent as they are go nowhere.
  Received();
  // 3e6 mm times 1000 is 3e9, above 2147483647. In native units 2147483647.5 rounds to 2147483648,
  // one too many. Index and Max fail for their type, whatever the argument.
  struct Refused {
    dto::AxisMoveType type;
    double arg;
    std::string unit;
  };
  const Refused refused[] = {
      {dto::AxisMoveType::Abs, 3e6, kMm},  // 3e9 native: beyond signed 32 bits
      {dto::AxisMoveType::Rel, -3e6, kMm},
      {dto::AxisMoveType::Abs, 2147483647.5, ""},
      {dto::AxisMoveType::Abs, std::numeric_limits<double>::quiet_NaN(), ""},
      {dto::AxisMoveType::Abs, std::numeric_limits<double>::infinity(), kMm},
      {dto::AxisMoveType::Index, 1, ""},
      {dto::AxisMoveType::Max, 0, ""},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.arg);
    if (!std::isfinite(c.arg) && mode() == 1) continue;  // JSON has no NaN or infinity
    EXPECT_EQ(Move(1, c.type, c.arg, c.unit).error(), dto::Errors::InvalidArgument);
  }
  // Signed 24-bit data ends at 8388607, so 8388608 is the first value refused; without ids the
  // same move would fit.
  if (ids()) {
    // With message ids the data has 24 bits; the connection stays open.
    auto big = Move(1, dto::AxisMoveType::Abs, 8388608, "");
    EXPECT_EQ(big.error(), dto::Errors::InvalidArgument);
    EXPECT_EQ(big.message(), "Data value is too large for the Binary Protocol with IDs enabled.");
  }
  EXPECT_EQ(Move(1, dto::AxisMoveType::Index, 1, "").message(),
            "Binary devices have no move of type \"index\"; use abs, rel or vel.");
  // The refused moves reached no device, and the position is still the 0 left by homing.
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(Position(1), 0);
  // The largest value that fits goes out unchanged.
  const int32_t largest = ids() ? 8388607 : 2147483647;
  auto fits = Move(1, dto::AxisMoveType::Abs, largest, "");
  EXPECT_EQ(fits.record.value, largest) << fits.message();
}

TEST_P(BinaryDevices, WaitsBusyStateAndParking) {
  Start(1);
  Received();
  ASSERT_TRUE(Do("binary/device/wait_until_idle", 1).ok());
  EXPECT_EQ(Received(), (std::vector<Sent>{{1, 54, 0}}));  // idle: one query, no polling
  EXPECT_FALSE(Ask("binary/device/is_busy", 1).record.value);

  // A move at constant speed ends at the maximum position, 1000, after 0.2 s.
  Control("setting 1 44 1000");
  // This call answers the speed without waiting for the end of the motion, so the busy and park
  // checks below have to run within those 0.2 s.
  auto vel = Move(1, dto::AxisMoveType::Vel, 5000, "");
  ASSERT_TRUE(vel.ok()) << vel.message();
  EXPECT_EQ(vel.record.value, 5000);
  EXPECT_TRUE(Ask("binary/device/is_busy", 1).record.value);
  auto park = Do("binary/device/park", 1);
  EXPECT_EQ(park.envelope.errorType, dto::Errors::InvalidParkState);
  EXPECT_EQ(park.envelope.errorMessage,
            "The requested park state is invalid or the device cannot park/unpark because it is in motion.");
  Received();
  ASSERT_TRUE(Do("binary/device/wait_until_idle", 1).ok());
  const auto polls = Received();
  // At least one query finds the device moving and the last one finds it idle; the exact number
  // depends on timing and is left open.
  EXPECT_GE(polls.size(), 2u);
  for (const Sent& s : polls) EXPECT_EQ(s, (Sent{1, 54, 0}));
  EXPECT_EQ(Position(1), 1000);
  EXPECT_FALSE(Ask("binary/device/is_busy", 1).record.value);

  ASSERT_TRUE(Do("binary/device/park", 1).ok());
  EXPECT_EQ(chain_->Control("parked 1"), "OK 1");
  EXPECT_TRUE(Ask("binary/device/is_parked", 1).record.value);
  EXPECT_FALSE(Ask("binary/device/is_busy", 1).record.value);  // parked counts as idle
  ASSERT_TRUE(Do("binary/device/unpark", 1).ok());
  EXPECT_EQ(chain_->Control("parked 1"), "OK 0");
  EXPECT_FALSE(Ask("binary/device/is_parked", 1).record.value);
}

TEST_P(BinaryDevices, AMoveThatTakesTimeAnswersItsFinalPosition) {
  Start(1, 150);
  const auto start = std::chrono::steady_clock::now();
  auto move = Move(1, dto::AxisMoveType::Abs, 777, "");
  ASSERT_TRUE(move.ok()) << move.message();
  EXPECT_EQ(move.record.value, 777);
  // The answer may come no earlier than the motion ends; 140 instead of 150 leaves 10 ms for clock
  // and timer differences, and no upper limit is set.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
}

TEST_P(BinaryDevices, SettingsConvertBetweenUnitsAndNativeValues) {
  Start(1);
  MakeSlide(1);
  ASSERT_TRUE(Identify(1).ok());
  ASSERT_TRUE(Move(1, dto::AxisMoveType::Abs, 2500, "").ok());
  Received();
  auto pos = GetSetting(1, kCurrentPosition, kMm);  // read with its own command
  ASSERT_TRUE(pos.ok()) << pos.message();
  EXPECT_DOUBLE_EQ(pos.record.value, 2.5);
  // 3 mm/s times 1000 goes out as command 42 with data 3000, and the read below turns 3000 back
  // into 3.
  ASSERT_TRUE(SetSetting(1, kTargetSpeed, 3, kMmPerS).ok());
  auto speed = GetSetting(1, kTargetSpeed, kMmPerS);  // read through "return setting"
  ASSERT_TRUE(speed.ok()) << speed.message();
  EXPECT_DOUBLE_EQ(speed.record.value, 3);
  EXPECT_EQ(GetSetting(1, kMicrostepResolution, "").record.value, 64);
  // Order and count both matter: the position read with its own command 60, the speed written with
  // 42, then two reads through command 53 whose data names what to return, 42 and 37.
  EXPECT_EQ(Received(), (std::vector<Sent>{{1, 60, 0}, {1, 42, 3000}, {1, 53, 42}, {1, 53, 37}}));

  // Reading the microstep resolution with an empty unit worked above, but it has no conversion
  // that a unit could use.
  auto noUnit = GetSetting(1, kMicrostepResolution, kMm);
  EXPECT_EQ(noUnit.error(), dto::Errors::ConversionFailed);
  EXPECT_EQ(noUnit.message(), "Conversion information not found for setting \"Microstep Resolution\".");
  auto readOnly = SetSetting(1, kFirmwareVersion, 7, "");
  EXPECT_EQ(readOnly.envelope.errorType, dto::Errors::NotSupported);
  EXPECT_EQ(readOnly.envelope.errorMessage, "Set setting command not found for setting \"Firmware Version\".");
  // Numbers outside the settings table, and values that do not fit.
  for (int32_t setting : {65, -1, 1000000}) {
    SCOPED_TRACE(setting);
    EXPECT_EQ(GetSetting(1, setting, "").error(), dto::Errors::InvalidArgument);
    EXPECT_EQ(SetSetting(1, setting, 1, "").envelope.errorType, dto::Errors::InvalidArgument);
  }
  // 1e9 mm/s becomes 1e12 native units, far beyond 32 bits.
  EXPECT_EQ(SetSetting(1, kTargetSpeed, 1e9, kMmPerS).envelope.errorType, dto::Errors::InvalidArgument);
  if (mode() == 0) {  // JSON has no NaN
    EXPECT_EQ(SetSetting(1, kTargetSpeed, std::nan(""), "").envelope.errorType, dto::Errors::InvalidArgument);
  }
  EXPECT_TRUE(Received().empty());
}

TEST_P(BinaryDevices, AnyCommandWithUnits) {
  Start(1);
  MakeSlide(1);
  // Identification is needed even without units.
  EXPECT_EQ(Generic(1, 60, 0, "", "").error(), dto::Errors::DeviceNotIdentified);
  ASSERT_TRUE(Identify(1).ok());
  Received();

  // Row order matters because rows build on the device's state: command 20 moves to 5000, which
  // command 60 later reads, and command 42 sets speed 2000, which command 53 with data 42 reads
  // back as 2 mm/s.
  struct Case {
    int32_t command;
    double data;
    std::string from, to;
    double answer;
    Sent sent;
  };
  const Case cases[] = {
      {20, 5, kMm, kMm, 5, {1, 20, 5000}},               // the command's own conversion
      {42, 2, kMmPerS, kMmPerS, 2, {1, 42, 2000}},       // as the setting it writes
      {53, 42, "", kMmPerS, 2, {1, 53, 42}},             // as the setting it reads
      {60, 0, "", "", 5000, {1, 60, 0}},                 // no units: native values
      {54, 0, "", "", 0, {1, 54, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = Generic(1, c.command, c.data, c.from, c.to);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_DOUBLE_EQ(r.record.value, c.answer);
    EXPECT_EQ(Received(), std::vector<Sent>{c.sent});
  }

  // An empty message means that the text is not compared. Number 276 is a telling case: cut to one
  // byte it would be 276 - 256 = 20, the absolute move.
  struct Refusal {
    int32_t command;
    double data;
    std::string from, to;
    dto::Errors error;
    std::string message;
  };
  const Refusal refusals[] = {
      {276, 0, "", "", dto::Errors::InvalidArgument, "Binary command number 276 is out of range (0 to 255)."},
      {-1, 0, "", "", dto::Errors::InvalidArgument, "Binary command number -1 is out of range (0 to 255)."},
      {54, 1, kMm, "", dto::Errors::ConversionFailed, "Command argument does not support unit conversion."},
      {65, 0, "", kMm, dto::Errors::ConversionFailed, "Command reply does not support unit conversion."},
      {54, 0, "", kMm, dto::Errors::ConversionFailed, "Conversion information not found for setting \"Status\"."},
      {99, 0, kMm, "", dto::Errors::NotSupported, "Command code 99 not supported."},
      {20, 3e6, kMm, "", dto::Errors::InvalidArgument, ""},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.command);
    auto r = Generic(1, c.command, c.data, c.from, c.to);
    EXPECT_EQ(r.error(), c.error) << r.message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message);
    }
  }
  EXPECT_TRUE(Received().empty());

  // A device error reply is a binary command failure with its code.
  Control("error 1 60 64");
  auto failed = Generic(1, 60, 0, "", "");
  EXPECT_EQ(failed.error(), dto::Errors::BinaryCommandFailed);
  EXPECT_EQ(failed.message(), "Command 60 with data 0 resulted in error code 64.");
}

TEST_P(BinaryDevices, RenumberingForgetsEveryDevice) {
  Start(3);
  // Numbers 5, 6 and 7 differ from the 1, 2, 3 that renumbering hands out, so the change is
  // visible.
  for (int i = 1; i <= 3; i++) Control("device " + std::to_string(i) + " number " + std::to_string(i + 4));
  ASSERT_TRUE(Identify(5).ok());
  // Confirmed beforehand so that the later false can be put down to renumbering.
  ASSERT_TRUE(Ask("binary/device/get_is_identified", 5).record.value);
  dto::InterfaceEmptyRequest req;
  req.interfaceId = id_;
  auto r = CallFor<dto::IntResponse>("binary/device/renumber", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.value, 3);
  EXPECT_FALSE(Ask("binary/device/get_is_identified", 5).record.value);
  dto::BinaryDeviceDetectRequest detect;
  detect.interfaceId = id_;
  EXPECT_EQ(CallFor<dto::BinaryDeviceDetectResponse>("binary/device/detect", &detect, mode()).record.devices,
            (std::vector<int32_t>{1, 2, 3}));
}

// Two encodings times two id settings run each test four times. googletest requires unique names
// made of letters, digits or underscores, which the generator builds, such as BsonWithIds.
INSTANTIATE_TEST_SUITE_P(ModesAndIds, BinaryDevices,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                           return std::string(std::get<0>(info.param) == 0 ? "Bson" : "Json") +
                                  (std::get<1>(info.param) ? "WithIds" : "WithoutIds");
                         });

// The binary paths refuse an ASCII connection.
class BinaryDevicesOnAscii : public QrnModeTest {};

TEST_P(BinaryDevicesOnAscii, AnAsciiConnectionIsRefused) {
  // Without the --binary argument the chain speaks ASCII, and interface/open opens it as such; the
  // binary path then gets a valid id of the wrong kind.
  DeviceChain chain;
  dto::OpenInterfaceRequest open;
  open.interfaceType = dto::InterfaceType::Tcp;
  open.hostName = "127.0.0.1";
  open.port = chain.Port();
  auto o = CallFor<dto::OpenInterfaceResponse>("interface/open", &open, mode());
  ASSERT_TRUE(o.ok()) << o.message();
  dto::DeviceEmptyRequest req;
  req.interfaceId = o.record.interfaceId;
  req.device = 1;
  auto r = CallPath("binary/device/is_busy", &req, mode());
  EXPECT_EQ(r.envelope.errorType, dto::Errors::InternalError);
  EXPECT_EQ(r.envelope.errorMessage,
            "The Binary protocol device manager was given a ASCII interface. This is a bug.");
  // This fixture keeps no id_, so the connection is freed by hand.
  dto::InterfaceEmptyRequest free;
  free.interfaceId = o.record.interfaceId;
  EXPECT_TRUE(CallPath("interface/free", &free, mode()).ok());
}

INSTANTIATE_TEST_SUITE_P(Modes, BinaryDevicesOnAscii, ::testing::Values(0, 1), ModeName);

// Which devices with a readable peripheral id are controllers.
TEST(BinaryPeripheralRule, ControllersWithAPeripheral) {
  // Version and device id both count. For device 60101 the answer is false at 6.0 and 6.4 but true
  // at 5.99, 6.5 and 7.0; at 6.4 the id decides, since 30111 is true there.
  struct Case {
    int32_t major, minor, deviceId;
    bool controller;
  };
  const Case cases[] = {
      {6, 4, 30111, true}, {6, 4, 60101, false}, {6, 0, 60101, false}, {6, 5, 60101, true},
      {5, 99, 60101, true}, {7, 0, 60101, true},
  };
  for (const Case& c : cases) {
    dto::FirmwareVersion fw;
    fw.major = c.major;
    fw.minor = c.minor;
    // Calls the C++ function directly, without the C boundary or a simulated device.
    EXPECT_EQ(devicesbinary::IsControllerWithPeripheral(fw, c.deviceId), c.controller)
        << c.major << "." << c.minor << " " << c.deviceId;
  }
}

}  // namespace binarydevicestest
