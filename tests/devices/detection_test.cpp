// Finding, renumbering and forgetting the devices of a chain of three, and
// the paths that act on one device as a whole (waiting for it to answer,
// activating, restoring): through the C boundary in both encodings, and
// with the managers in the test process where the device tables or the
// connection's packet size must be looked at.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "dto/error_data.h"
#include "dto/requests_connection.h"
#include "dto/requests_device.h"
#include "dto/requests_devicedb.h"
#include "dto/requests_generic.h"
#include "dto/requests_storage.h"
#include "dto/requests_tuning.h"
#include "dto/requests_wait.h"
#include "support/device_chain.h"
#include "support/device_db_env.h"
#include "support/device_world.h"
#include "support/host_calls.h"

namespace detectiontest {
using namespace testsupport;
using namespace std::chrono_literals;

// The silence that ends a broadcast: shorter than the default second, so
// the tests run quicker, long enough for a loaded machine.
constexpr int32_t kTimeoutMs = 400;

DeviceChainOptions ThreeDevices() {
  DeviceChainOptions options;
  options.devices = 3;
  return options;
}

// Each test gets its own chain and its own TCP connection to it. The chain is a member, so it
// outlives TearDown and is still there when the interface is freed.
class Detection : public QrnModeTest {
 protected:
  void SetUp() override {
    QrnModeTest::SetUp();
    id_ = OpenTcp(chain_.Port());
  }
  void TearDown() override {
    // An id of 0 stands for no interface, so nothing is freed then. The interface goes before the
    // base class tears down, because Free still calls through the boundary.
    if (id_) Free(id_);
    QrnModeTest::TearDown();
  }
  // Checks with EXPECT because ASSERT cannot be used in a function that returns a value. The
  // time-out is set on every interface opened here, so a silent device costs 400 ms in each test
  // that provokes one.
  int32_t OpenTcp(int port) {
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Tcp;
    req.hostName = "127.0.0.1";
    req.port = port;
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    dto::SetInterfaceTimeoutRequest t;
    t.interfaceId = r.record.interfaceId;
    t.timeout = kTimeoutMs;
    EXPECT_TRUE(CallPath("interface/set_timeout", &t, mode()).ok());
    return r.record.interfaceId;
  }
  void Free(int32_t id) {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id;
    EXPECT_TRUE(CallPath("interface/free", &req, mode()).ok());
  }
  CallResult<dto::DeviceDetectResponse> Detect(dto::DeviceType type = dto::DeviceType::Any) {
    dto::DeviceDetectRequest req;
    req.interfaceId = id_;
    req.type = type;
    return CallFor<dto::DeviceDetectResponse>("device/detect", &req, mode());
  }
  // The path picks between renumbering one device and all of them; for all, the tests pass 0 as
  // the device and address is the first number given out.
  CallResult<dto::IntResponse> Renumber(const std::string& path, int32_t device, int32_t address) {
    dto::RenumberRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.address = address;
    return CallFor<dto::IntResponse>(path, &req, mode());
  }
  // The six characters of "lines=" are skipped and stol stops at the first character after the
  // digits. The count is a running total, so tests compare a value taken before with one taken
  // after.
  long Lines() {
    const std::string stats = chain_.Control("stats");
    return std::stol(stats.substr(stats.find("lines=") + 6));
  }

  DeviceChain chain_{ThreeDevices()};
  int32_t id_ = 0;
};

TEST_P(Detection, FindsEveryDeviceInAscendingOrder) {
  auto found = Detect();
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found.record.devices, (std::vector<int32_t>{1, 2, 3}));
  // The chain's order is not the order of the answer.
  ASSERT_EQ(chain_.Control("address 1 3"), "OK");
  // After the first control two devices share address 3. No request is sent until this one has
  // ended the conflict, so detection does not see it.
  ASSERT_EQ(chain_.Control("address 3 1"), "OK");
  found = Detect();
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found.record.devices, (std::vector<int32_t>{1, 2, 3}));
}

TEST_P(Detection, RefusesChainsItCannotAddress) {
  struct Case {
    const char* name;
    std::vector<std::string> controls;
    dto::Errors kind;
    std::string message;
  } cases[] = {
      {"two devices at 2", {"address 3 2"}, dto::Errors::DeviceAddressConflict,
       "There are multiple devices present with same device number. This prevents addressing each device "
       "separately. Please renumber the devices."},
      {"a device at 0", {"address 1 0"}, dto::Errors::InvalidData, "Invalid device address: 0"},
      {"a device without message ids",
       {"next 2 line @02 0 RJ IDLE -- BADCOMMAND"},
       dto::Errors::NotSupported,
       "Unsupported device with number 2 detected. Please contact Quarn support to upgrade your device."},
      {"no answer", {"next 1 silence", "next 2 silence", "next 3 silence"}, dto::Errors::NoDeviceFound,
       "Cannot find any device on the port. Make sure that you have opened correct port and devices are "
       "powered on."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A chain for each case, because changed addresses and queued actions would otherwise carry
    // over into the next one.
    DeviceChain chain(ThreeDevices());
    for (const std::string& line : c.controls) ASSERT_EQ(chain.Control(line), "OK");
    const int32_t id = OpenTcp(chain.Port());
    dto::DeviceDetectRequest req;
    req.interfaceId = id;
    auto found = CallFor<dto::DeviceDetectResponse>("device/detect", &req, mode());
    EXPECT_EQ(found.error(), c.kind);
    EXPECT_EQ(found.message(), c.message);
    // Only the address conflict is checked for a record of its own. It lists every answer with its
    // repeats: with device 3 moved to 2, the three devices give 1, 2, 2.
    if (c.kind == dto::Errors::DeviceAddressConflict) {
      dto::ExceptionsDeviceAddressConflictExceptionData detail;
      found.answer.Record(detail, mode());
      EXPECT_EQ(detail.deviceAddresses, (std::vector<int32_t>{1, 2, 2}));
    }
    // TearDown frees only id_, so the interface opened for this case is freed here.
    Free(id);
  }
}

TEST_P(Detection, OnlyProcessControllers) {
  // Detection asks each device found for this setting. Device 2 has it and is kept; 1 and 3 reject
  // the question and are left out without an error.
  ASSERT_EQ(chain_.Control("set 2 1 process.control.mode 1"), "OK");
  auto found = Detect(dto::DeviceType::ProcessController);
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found.record.devices, (std::vector<int32_t>{2}));
  ASSERT_EQ(chain_.Control("unset 2 1 process.control.mode"), "OK");
  found = Detect(dto::DeviceType::ProcessController);
  ASSERT_TRUE(found.ok()) << found.message();
  // Devices did answer, only none of the wanted type, so this is a success with an empty list and
  // not NoDeviceFound.
  EXPECT_TRUE(found.record.devices.empty());
  // Any other rejection of the probe is a failure.
  ASSERT_EQ(chain_.Control("next 3 delay 0"), "OK");  // the broadcast
  // Queued actions are used up one per request. The delay of 0 lets the broadcast through, so this
  // rejection meets the probe that follows it.
  ASSERT_EQ(chain_.Control("next 3 reject BADDATA"), "OK");
  found = Detect(dto::DeviceType::ProcessController);
  EXPECT_EQ(found.error(), dto::Errors::BadData);
}

// Mock devices are numbered from 1 in the order they were given. The type filter takes none away:
// both types answer all three, though no process control was set up.
TEST_P(Detection, MockConnectionAnswersItsDevicesWithoutSending) {
  dto::OpenInterfaceRequest req;
  req.interfaceType = dto::InterfaceType::Mock;
  // mockDevices is optional and must hold a list before anything can be pushed into it.
  req.mockDevices.emplace();
  for (int i = 0; i < 3; i++) req.mockDevices->push_back(dto::make_value<dto::AsciiMockDevice>());
  auto opened = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
  ASSERT_TRUE(opened.ok()) << opened.message();
  for (dto::DeviceType type : {dto::DeviceType::Any, dto::DeviceType::ProcessController}) {
    dto::DeviceDetectRequest detect;
    detect.interfaceId = opened.record.interfaceId;
    detect.type = type;
    auto found = CallFor<dto::DeviceDetectResponse>("device/detect", &detect, mode());
    ASSERT_TRUE(found.ok()) << found.message();
    EXPECT_EQ(found.record.devices, (std::vector<int32_t>{1, 2, 3}));
  }
  Free(opened.record.interfaceId);
}

TEST_P(Detection, RenumbersAllDevicesAndOne) {
  auto all = Renumber("device/renumber_all", 0, 5);
  ASSERT_TRUE(all.ok()) << all.message();
  // The answer is the number of devices renumbered, not an address. Numbering counts up from 5,
  // which gives the 5, 6, 7 found next.
  EXPECT_EQ(all.record.value, 3);
  auto found = Detect();
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found.record.devices, (std::vector<int32_t>{5, 6, 7}));

  // The answer comes from the new address, which is what one device's
  // renumbering answers.
  auto one = Renumber("device/renumber", 6, 2);
  ASSERT_TRUE(one.ok()) << one.message();
  EXPECT_EQ(one.record.value, 2);
  found = Detect();
  ASSERT_TRUE(found.ok()) << found.message();
  // The device that was at 6 is now at 2 and so comes first, as the list is sorted by address.
  EXPECT_EQ(found.record.devices, (std::vector<int32_t>{2, 5, 7}));

  // Refused numbers are the device's rejection.
  EXPECT_EQ(Renumber("device/renumber", 5, 100).error(), dto::Errors::BadData);
  EXPECT_EQ(Renumber("device/renumber_all", 0, 0).error(), dto::Errors::BadData);
  // Actions are queued under the address a device has now, hence 2, 5 and 7. The one broadcast of
  // the next line uses up all three.
  for (const char* line : {"next 2 silence", "next 5 silence", "next 7 silence"}) ASSERT_EQ(chain_.Control(line), "OK");
  EXPECT_EQ(Renumber("device/renumber_all", 0, 1).error(), dto::Errors::NoDeviceFound);
  // No device is at 4. A request to a single address that stays silent is a time-out, where the
  // unanswered broadcast above was NoDeviceFound.
  EXPECT_EQ(Renumber("device/renumber", 4, 1).error(), dto::Errors::RequestTimeout);
}

TEST_P(Detection, WaitToRespondRepeatsUntilTheDeviceAnswersOrTimeRunsOut) {
  dto::WaitToRespondRequest req;
  req.interfaceId = id_;
  req.device = 2;
  req.timeout = 5000;
  ASSERT_EQ(chain_.Control("next 2 silence"), "OK");
  ASSERT_EQ(chain_.Control("next 2 silence"), "OK");
  long before = Lines();
  EXPECT_TRUE(CallPath("device/wait_to_respond", &req, mode()).ok());
  // Two attempts meet the queued silences and the third is answered. The silent ones cost about
  // 400 ms each, well within the 5000 allowed.
  EXPECT_EQ(Lines() - before, 3);

  // A time-out of 0: one attempt.
  req.device = 9;
  req.timeout = 0;
  before = Lines();
  Answer once = CallPath("device/wait_to_respond", &req, mode());
  EXPECT_EQ(once.envelope.errorType, dto::Errors::RequestTimeout);
  EXPECT_EQ(Lines() - before, 1);

  // Attempts begin until the time-out has passed.
  req.timeout = 2.5 * kTimeoutMs;
  before = Lines();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CallPath("device/wait_to_respond", &req, mode()).envelope.errorType, dto::Errors::RequestTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3 * kTimeoutMs));
  EXPECT_EQ(Lines() - before, 3);

  // A rejection ends the wait at once.
  req.device = 1;
  req.timeout = 5000;
  ASSERT_EQ(chain_.Control("next 1 reject BADDATA"), "OK");
  EXPECT_EQ(CallPath("device/wait_to_respond", &req, mode()).envelope.errorType, dto::Errors::BadData);
}

TEST_P(Detection, ClosingTheConnectionEndsAWaitAtOnce) {
  // Waits far longer than the test, ended by closing the connection: one
  // for a device that never answers, and a broadcast that is still
  // collecting because one device answers late.
  dto::WaitToRespondRequest wait;
  wait.interfaceId = id_;
  wait.device = 9;
  wait.timeout = 60000;
  dto::DeviceDetectRequest detect;
  detect.interfaceId = id_;
  const std::vector<std::pair<std::string, dto::Message*>> cases = {{"device/wait_to_respond", &wait},
                                                                    {"device/detect", &detect}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    if (c.first == "device/detect") {
      ASSERT_EQ(chain_.Control("next 3 delay 5000"), "OK");
    }
    // Ten seconds of silence allowed per request, so that neither call can run out by itself while
    // the test waits for the close to end it.
    dto::SetInterfaceTimeoutRequest t;
    t.interfaceId = id_;
    t.timeout = 10000;
    ASSERT_TRUE(CallPath("interface/set_timeout", &t, mode()).ok());
    // The other thread gets copies of the mode and the path and touches nothing of the fixture.
    // The request is passed by pointer and is declared outside the loop; the future's destructor
    // waits for the call, so the request outlives it even when an ASSERT returns early.
    const int m = mode();
    const std::string path = c.first;
    dto::Message* request = c.second;
    auto pending = std::async(std::launch::async, [path, request, m] { return CallPath(path, request, m); });
    // Gives the call time to send its request and start waiting; a close that came first would not
    // test a wait being ended.
    std::this_thread::sleep_for(300ms);
    const auto closed = std::chrono::steady_clock::now();
    dto::InterfaceEmptyRequest close;
    close.interfaceId = id_;
    ASSERT_TRUE(CallPath("interface/close", &close, mode()).ok());
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    // Two seconds is well below the 5 s delay, the 10 s time-out and the 60 s wait, so only the
    // close can explain an end this early.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 2s);
    EXPECT_EQ(pending.get().envelope.errorType, dto::Errors::ConnectionClosed);
    // The interface keeps its id over close and reopen, and the next case needs it open again.
    ASSERT_TRUE(CallPath("interface/reopen", &close, mode()).ok());
  }
}

TEST_P(Detection, IdentifiesWhatItFindsAndForgetKeepsTheListed) {
  // The database requests carry no interface id, so what they set reaches beyond this connection.
  // The end of the test sets the web service as source and turns the store on again for the tests
  // that follow.
  dto::ToggleDeviceDbStoreRequest store;
  store.toggleOn = false;
  ASSERT_TRUE(CallPath("device_db/toggle_store", &store, mode()).ok());
  dto::SetDeviceDbSourceRequest source;
  source.sourceType = dto::DeviceDbSourceType::File;
  source.urlOrFilePath = DeviceDbFixturePath();
  ASSERT_TRUE(CallPath("device_db/set_source", &source, mode()).ok());

  dto::OpenInterfaceRequest open;
  open.interfaceType = dto::InterfaceType::Mock;
  open.mockDevices.emplace();
  for (int i = 0; i < 3; i++) {
    auto mock = dto::make_value<dto::AsciiMockDevice>();
    // Identification looks this id up in the file set as the source above, so it has to be one
    // that file knows.
    mock->deviceId = 50001;
    open.mockDevices->push_back(mock);
  }
  auto opened = CallFor<dto::OpenInterfaceResponse>("interface/open", &open, mode());
  ASSERT_TRUE(opened.ok()) << opened.message();
  const int32_t id = opened.record.interfaceId;
  auto identified = [&](int32_t device) {
    dto::DeviceEmptyRequest req;
    req.interfaceId = id;
    req.device = device;
    return CallFor<dto::BoolResponse>("device/get_is_identified", &req, mode()).record.value;
  };
  dto::DeviceDetectRequest detect;
  detect.interfaceId = id;
  detect.identifyDevices = true;
  auto found = CallFor<dto::DeviceDetectResponse>("device/detect", &detect, mode());
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found.record.devices, (std::vector<int32_t>{1, 2, 3}));
  for (int32_t device : {1, 2, 3}) EXPECT_TRUE(identified(device)) << device;

  dto::ForgetDevicesRequest forget;
  forget.interfaceId = id;
  // 1 and 3 are not listed and are forgotten. 7 is no device of this connection, and naming it is
  // not an error.
  forget.exceptDevices = {2, 7};
  ASSERT_TRUE(CallPath("device/forget", &forget, mode()).ok());
  EXPECT_FALSE(identified(1));
  EXPECT_TRUE(identified(2));
  EXPECT_FALSE(identified(3));
  Free(id);

  source.sourceType = dto::DeviceDbSourceType::WebService;
  // The path belonged to the file source and is cleared before the switch to the web service.
  source.urlOrFilePath.reset();
  EXPECT_TRUE(CallPath("device_db/set_source", &source, mode()).ok());
  store.toggleOn = true;
  EXPECT_TRUE(CallPath("device_db/toggle_store", &store, mode()).ok());
}

// Each test above runs once per encoding; the fixtures below call the managers directly and need
// no mode.
INSTANTIATE_TEST_SUITE_P(Modes, Detection, ::testing::Values(0, 1), ModeName);

// ---- the device tables and the connection's packet size ----------------------------------------

class DetectionTables : public ::testing::Test {
 protected:
  // The connection is opened by DeviceWorld, so the shorter time-out is set on its request manager
  // instead of through a path.
  void SetUp() override {
    auto [requests, err] = w_.devices->GetRequests(w_.id);
    ASSERT_EQ(err, nullptr);
    requests->SetDefaultTimeout(std::chrono::milliseconds(kTimeoutMs));
  }
  // Enters an identified record with two axes for the address.
  void Identified(int32_t device) {
    auto [r, err] = w_.devices->NewDeviceRecord({w_.id, device});
    ASSERT_EQ(err, nullptr);
    devices::DeviceData d;
    // The axes are default-made and nothing is asked of the device. Their number matters: it makes
    // 2 the highest axis that passes the range check.
    d.axes.resize(2);
    r->SetIdentified(std::move(d));
  }
  bool IsIdentified(int32_t device) {
    auto [r, err] = w_.devices->GetDeviceInfo({w_.id, device});
    EXPECT_EQ(err, nullptr);
    // A forgotten device is not an error to GetDeviceInfo, just a device that is not identified.
    return r && r->IsIdentified();
  }
  int32_t PacketSize() {
    auto [c, err] = w_.devices->GetInterface(w_.id);
    EXPECT_EQ(err, nullptr);
    // No test expects -1, so a missing interface also fails the comparison that follows.
    return c ? c->GetDeviceLimits(1).second : -1;
  }
  std::pair<dto::DeviceDetectResponse, errors::Err> Detect(dto::DeviceType type = dto::DeviceType::Any) {
    dto::DeviceDetectRequest req;
    req.interfaceId = w_.id;
    req.type = type;
    return w_.devices->detect(req);
  }
  std::string LastLine() { return w_.chain.Control("last"); }

  DeviceWorld w_{ThreeDevices()};
};

TEST_F(DetectionTables, PacketSizeIsTheSmallestTheDevicesTake) {
  ASSERT_EQ(w_.chain.Control("set 1 0 comm.packet.size.max 200"), "OK");
  ASSERT_EQ(w_.chain.Control("set 2 0 comm.packet.size.max 120"), "OK");
  // Device 3 then has no such setting and is left out of the choice, which is the smaller of 200
  // and 120.
  ASSERT_EQ(w_.chain.Control("unset 3 0 comm.packet.size.max"), "OK");
  auto [found, err] = Detect();
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(PacketSize(), 120);
  // Process controllers only, and there is none: the default.
  std::tie(found, err) = Detect(dto::DeviceType::ProcessController);
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_TRUE(found.devices.empty());
  // The 120 of the first detection does not linger when no device is left to give a size.
  EXPECT_EQ(PacketSize(), 80);
  // A value that is no number stops detection and changes nothing.
  std::tie(found, err) = Detect();
  // Brings the size back from 80 to 120, so that the next detection has something it could wrongly
  // change.
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(w_.chain.Control("set 2 0 comm.packet.size.max 1e9x"), "OK");
  // Passing over the bad value of device 2 would now give 150. That 120 stays shows the whole
  // result is dropped, including the valid answer of device 1.
  ASSERT_EQ(w_.chain.Control("set 1 0 comm.packet.size.max 150"), "OK");
  std::tie(found, err) = Detect();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::InvalidData);
  EXPECT_EQ(PacketSize(), 120);
}

TEST_F(DetectionTables, PacketSizesNoPacketCanHaveAreIgnored) {
  // Once taken as the connection's packet size: detection succeeded and
  // every later command failed.
  ASSERT_EQ(w_.chain.Control("unset 3 0 comm.packet.size.max"), "OK");
  const char* cases[][2] = {{"0", "150"}, {"-5", "150"}, {"19", "150"}, {"2147483647", "150"}, {"65536", "150"}};
  for (const auto& c : cases) {
    // Device 1 gets the size under test, device 2 a valid 150, and device 3 has none. 0, -5 and 19
    // would win as the smallest if they were taken.
    ASSERT_EQ(w_.chain.Control(std::string("set 1 0 comm.packet.size.max ") + c[0]), "OK");
    ASSERT_EQ(w_.chain.Control(std::string("set 2 0 comm.packet.size.max ") + c[1]), "OK");
    auto [found, err] = Detect();
    ASSERT_EQ(err, nullptr) << c[0] << ": " << err->Message();
    EXPECT_EQ(PacketSize(), 150) << c[0];
  }
  // Every device out of range: the default.
  ASSERT_EQ(w_.chain.Control("set 2 0 comm.packet.size.max 0"), "OK");
  // Device 1 still holds the 65536 of the last case, so with 0 on device 2 and nothing on device 3
  // no usable size is left.
  auto [found, err] = Detect();
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(PacketSize(), 80);
  // The edges of the range are taken.
  ASSERT_EQ(w_.chain.Control("set 2 0 comm.packet.size.max 20"), "OK");
  std::tie(found, err) = Detect();
  ASSERT_EQ(err, nullptr) << err->Message();
  // 20 is accepted where 19 was not, which fixes the lower edge of the range.
  EXPECT_EQ(PacketSize(), 20);
}

TEST_F(DetectionTables, ForgetKeepsOnlyTheListedDevices) {
  Identified(1);
  Identified(2);
  // 5 has no record and is simply passed over; being on the list does not create one.
  ASSERT_EQ(w_.devices->clearAllDeviceInfo(w_.id, {2, 5}), nullptr);
  EXPECT_FALSE(IsIdentified(1));
  EXPECT_TRUE(IsIdentified(2));
  auto [all, err] = w_.devices->GetAllIdentifiedDevices(w_.id);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->GetAddress(), 2);
  // An id that is no open interface is an error, even with nothing to keep.
  EXPECT_EQ(w_.devices->clearAllDeviceInfo(999, {})->Type(), dto::Errors::ConnectionClosed);
}

TEST_F(DetectionTables, RenumberingAllForgetsEveryDeviceOneLeavesThem) {
  Identified(1);
  Identified(3);
  dto::RenumberRequest req;
  req.interfaceId = w_.id;
  req.device = 3;
  req.address = 9;
  auto [one, oerr] = w_.devices->renumberDevice(req);
  ASSERT_EQ(oerr, nullptr) << oerr->Message();
  EXPECT_EQ(one.value, 9);
  EXPECT_TRUE(IsIdentified(1));
  // The record under the old address 3 stays identified, though the device now answers at 9.
  EXPECT_TRUE(IsIdentified(3));
  // The table is emptied before anything is sent, so also when it fails.
  ASSERT_EQ(w_.chain.Control("next 1 reject BADDATA"), "OK");
  req.address = 1;
  auto [all, aerr] = w_.devices->renumberAll(req);
  // One device's rejection fails the renumbering of all.
  ASSERT_NE(aerr, nullptr);
  EXPECT_EQ(aerr->Type(), dto::Errors::BadData);
  EXPECT_FALSE(IsIdentified(1));
  EXPECT_FALSE(IsIdentified(3));
}

TEST_F(DetectionTables, ActivateSendsToTheAxisThenForgetsTheDevice) {
  Identified(1);
  dto::AxisEmptyRequest req;
  req.interfaceId = w_.id;
  req.device = 1;
  req.axis = 2;
  ASSERT_EQ(w_.chain.Control("next 1 reject BADCOMMAND"), "OK");
  errors::Err err = w_.devices->activate(req);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::BadCommand);
  // The record is dropped only after the device has accepted the command, so a rejected activation
  // leaves it in place.
  EXPECT_TRUE(IsIdentified(1));
  ASSERT_EQ(w_.devices->activate(req), nullptr);
  // The address with the axis and the command are looked for separately, so the test does not
  // depend on what stands between them.
  EXPECT_NE(LastLine().find("/1 2 "), std::string::npos);
  EXPECT_NE(LastLine().find(" activate"), std::string::npos);
  EXPECT_FALSE(IsIdentified(1));
}

// Puts something to lose on every scope: entries are stored through the storage manager on the
// device (0) and on axes 1 and 2, and both axes get a speed other than the default. The tests then
// check which of them survive a restore, what was sent last, and whether the record was forgotten.
class Restore : public DetectionTables {
 protected:
  void SetUp() override {
    DetectionTables::SetUp();
    // The library's entries and one of the user, on the device and both axes.
    for (int32_t axis : {0, 1, 2}) {
      Store(axis, "quarn.label", "TGFiZWw=");
      Store(axis, "user.note", "kept");
    }
    // Both values differ from the 153600 a restore brings back, and from each other, so it shows
    // which axis was reset.
    ASSERT_EQ(w_.chain.Control("set 1 2 maxspeed 1000"), "OK");
    ASSERT_EQ(w_.chain.Control("set 1 1 maxspeed 2000"), "OK");
  }
  void Store(int32_t axis, const std::string& key, const std::string& value) {
    ASSERT_EQ(w_.storage->SetStorage({w_.id, 1, axis}, key, value, false), nullptr);
  }
  bool Has(int32_t axis, const std::string& key) {
    auto [value, err] = w_.storage->GetStorage({w_.id, 1, axis}, key, false);
    // Only NoValueForKey means the key is absent. Any other error is recorded as a failure, or a
    // read that went wrong would pass as an erased entry.
    if (err && err->Type() != dto::Errors::NoValueForKey) ADD_FAILURE() << err->Message();
    return !err;
  }
  std::string Setting(int axis, const std::string& name) {
    // The control's answer comes back whole, which is why the expected values begin with "OK ".
    return w_.chain.Control("get 1 " + std::to_string(axis) + " " + name);
  }
  // Axis 0 stands for the whole device.
  errors::Err RestoreNow(int32_t axis, bool hard) {
    dto::DeviceRestoreRequest req;
    req.interfaceId = w_.id;
    req.device = 1;
    req.axis = axis;
    req.hard = hard;
    return w_.devices->RestoreDeviceAxis(req);
  }
};

TEST_F(Restore, AnAxisLosesItsOwnLibraryEntriesAndSettings) {
  Identified(1);
  ASSERT_EQ(RestoreNow(2, false), nullptr);
  // The restore command is the last line sent, so the storage entries are erased before it.
  EXPECT_NE(LastLine().find("/1 2 "), std::string::npos);
  EXPECT_NE(LastLine().find(" axis restore"), std::string::npos);
  EXPECT_FALSE(Has(2, "quarn.label"));
  EXPECT_TRUE(Has(2, "user.note"));
  EXPECT_TRUE(Has(1, "quarn.label"));
  EXPECT_TRUE(Has(0, "quarn.label"));
  EXPECT_EQ(Setting(2, "maxspeed"), "OK 153600");
  EXPECT_EQ(Setting(1, "maxspeed"), "OK 2000");
  // Restoring a single axis still forgets the record of the whole device.
  EXPECT_FALSE(IsIdentified(1));
}

TEST_F(Restore, TheDeviceLosesEveryLibraryEntryAndSetting) {
  // No record was entered here: a restore does not need an identified device. Axis 0 also clears
  // the library's entries on axes 1 and 2, not just its own.
  ASSERT_EQ(RestoreNow(0, false), nullptr);
  EXPECT_NE(LastLine().find(" system restore"), std::string::npos);
  for (int32_t axis : {0, 1, 2}) {
    EXPECT_FALSE(Has(axis, "quarn.label")) << axis;
    EXPECT_TRUE(Has(axis, "user.note")) << axis;
  }
  EXPECT_EQ(Setting(1, "maxspeed"), "OK 153600");
}

TEST_F(Restore, HardIsAFactoryReset) {
  Identified(1);
  ASSERT_EQ(RestoreNow(0, true), nullptr);
  EXPECT_NE(LastLine().find(" system factoryreset"), std::string::npos);
  // Unlike the soft restore, this takes the user's entries too.
  for (int32_t axis : {0, 1, 2}) EXPECT_FALSE(Has(axis, "user.note")) << axis;
  EXPECT_EQ(Setting(2, "maxspeed"), "OK 153600");
  EXPECT_FALSE(IsIdentified(1));
}

TEST_F(Restore, ADeviceWithoutStorageIsStillRestoredOtherFailuresStopIt) {
  Identified(1);
  ASSERT_EQ(w_.chain.Control("next 1 reject BADCOMMAND"), "OK");  // the storage listing
  // A BADCOMMAND to the listing is taken as a device that has no storage, so the restore goes on.
  ASSERT_EQ(RestoreNow(0, false), nullptr);
  EXPECT_NE(LastLine().find(" system restore"), std::string::npos);
  // Without a listing nothing was erased, and the system restore command itself leaves storage
  // alone in this chain.
  EXPECT_TRUE(Has(0, "quarn.label"));
  EXPECT_EQ(Setting(2, "maxspeed"), "OK 153600");

  // The restore that succeeded forgot the record and reset the speed, so both are set up again
  // before the failing one.
  Identified(1);
  ASSERT_EQ(w_.chain.Control("set 1 2 maxspeed 1000"), "OK");
  ASSERT_EQ(w_.chain.Control("next 1 reject BADDATA"), "OK");
  errors::Err err = RestoreNow(2, false);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::BadData);
  // BADDATA is not read as missing storage. The error is returned before any restore is sent, so
  // the speed keeps its 1000 and the record stays.
  EXPECT_EQ(Setting(2, "maxspeed"), "OK 1000");
  EXPECT_TRUE(IsIdentified(1));
  // A rejected restore itself is returned too, and the record stays.
  ASSERT_EQ(w_.chain.Control("next 1 reject BADCOMMAND"), "OK");  // the storage listing
  ASSERT_EQ(w_.chain.Control("next 1 delay 0"), "OK");             // the header that ends it
  // The third action meets the restore command, after the listing and its end have used up the
  // first two. BUSY comes back as CommandFailed.
  ASSERT_EQ(w_.chain.Control("next 1 reject BUSY"), "OK");
  err = RestoreNow(2, false);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::CommandFailed);
  EXPECT_TRUE(IsIdentified(1));
}

TEST_F(DetectionTables, AxisTextOfAClosedConnection) {
  dto::AxisToStringRequest req;
  // No open interface has this id. The text is still made, without an error, and there is no
  // record to check the axis against.
  req.interfaceId = 4242;
  req.device = 1;
  req.axis = 2;
  auto [text, err] = w_.devices->AxisToString(req);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(text.value, "Axis 2 -> Device 1 -> Connection Closed");
  req.interfaceId = w_.id;
  Identified(1);
  std::tie(text, err) = w_.devices->AxisToString(req);
  ASSERT_EQ(err, nullptr);
  // rfind from position 0 compares the beginning only, as the rest describes the connection.
  // Serial number 0 and the empty name come from the default data Identified enters.
  EXPECT_EQ(text.value.rfind("Axis 2 -> Device 1 SN: 0 () -> ", 0), 0u) << text.value;
  req.axis = 3;
  std::tie(text, err) = w_.devices->AxisToString(req);
  // The record has two axes, so 3 is refused here, while no axis check stood in the way for the
  // closed connection.
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "Target axis out of range: 3");
}

}  // namespace detectiontest
