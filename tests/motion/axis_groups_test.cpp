// Axis groups through the C boundary against two simulated chains (two
// connections, two devices each): motion on every axis at once, the first
// error to arrive, refusals before anything is sent, the folded homed and
// busy answers, a setting read on every axis with its units, and the
// group's description.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "dto/requests_connection.h"
#include "dto/requests_device.h"
#include "dto/requests_devicedb.h"
#include "dto/requests_generic.h"
#include "dto/requests_moveable.h"
#include "dto/requests_settings.h"
#include "motion/motion.h"
#include "support/device_chain.h"
#include "support/device_world.h"
#include "support/device_db_env.h"
#include "support/host_calls.h"
#include "support/log_capture.h"

namespace axisgroupstest {
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using dto::Errors;

DeviceChainOptions Timed(int motionMs) {
  DeviceChainOptions o;
  o.extraArgs = {"--motion-ms", std::to_string(motionMs)};
  return o;
}

class AxisGroups : public QrnModeTest {
 protected:
  AxisGroups() : slow_(Timed(600)), fast_(Timed(300)) {}
  void SetUp() override {
    QrnModeTest::SetUp();
    dto::ToggleDeviceDbStoreRequest store;
    store.toggleOn = false;
    ASSERT_TRUE(CallPath("device_db/toggle_store", &store, mode()).ok());
    dto::SetDeviceDbSourceRequest source;
    source.sourceType = dto::DeviceDbSourceType::File;
    source.urlOrFilePath = DeviceDbFixturePath();
    ASSERT_TRUE(CallPath("device_db/set_source", &source, mode()).ok());
    a_ = Open(slow_);
    b_ = Open(fast_);
  }
  void TearDown() override {
    for (int32_t id : {a_, b_}) {
      dto::InterfaceEmptyRequest req;
      req.interfaceId = id;
      if (id) {
        EXPECT_TRUE(CallPath("interface/free", &req, mode()).ok());
      }
    }
    QrnModeTest::TearDown();
  }
  int32_t Open(DeviceChain& chain) {
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Tcp;
    req.hostName = "127.0.0.1";
    req.port = chain.Port();
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record.interfaceId;
  }
  void Identify(int32_t interfaceId, int32_t device) {
    dto::DeviceIdentifyRequest req;
    req.interfaceId = interfaceId;
    req.device = device;
    auto r = CallFor<dto::AsciiDeviceIdentity>("device/identify", &req, mode());
    ASSERT_TRUE(r.ok()) << r.message();
  }
  double Convert(int32_t interfaceId, int32_t device, int32_t axis, double value, const std::string& unit,
                 bool fromNative) {
    dto::DeviceConvertSettingRequest req;
    req.interfaceId = interfaceId;
    req.device = device;
    req.axis = axis;
    req.setting = "pos";
    req.value = value;
    req.unit = unit;
    req.fromNative = fromNative;
    req.round = !fromNative;
    auto r = CallFor<dto::DoubleResponse>("device/convert_setting", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record.value;
  }
  // Axis 1 of device 1 on the slow chain, axis 2 of device 2 on the slow
  // chain, axis 1 of device 1 on the fast chain.
  template <class R = dto::AxesEmptyRequest>
  R Group() {
    R r;
    r.interfaces = {a_, a_, b_};
    r.devices = {1, 2, 1};
    r.axes = {1, 2, 1};
    return r;
  }
  // The commands each chain received since the last call.
  static std::string History(DeviceChain& chain) {
    std::string h = chain.Control("history");
    EXPECT_EQ(h.rfind("OK", 0), 0u) << h;
    EXPECT_EQ(chain.Control("history clear"), "OK");
    return h.size() > 3 ? h.substr(3) : "";
  }
  void ClearHistories() {
    History(slow_);
    History(fast_);
  }
  static std::string Msg(const Answer& a) { return a.envelope.errorMessage; }
  static Errors Kind(const Answer& a) { return a.envelope.errorType; }
  static double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

  DeviceChain slow_;
  DeviceChain fast_;
  int32_t a_ = 0;
  int32_t b_ = 0;
};

TEST_P(AxisGroups, MotionRunsOnEveryAxisAtOnceAndWaitsForEach) {
  auto group = Group();
  const auto start = Clock::now();
  auto home = CallPath("axes/home", &group, mode());
  const double took = Ms(Clock::now() - start);
  ASSERT_TRUE(home.ok()) << Msg(home);
  // About as long as the slowest axis (600 ms), not the sum (1500 ms).
  EXPECT_GE(took, 550);
  EXPECT_LT(took, 1200);
  const std::string slow = History(slow_);
  EXPECT_NE(slow.find("1 1 home"), std::string::npos) << slow;
  EXPECT_NE(slow.find("2 2 home"), std::string::npos) << slow;
  const std::string fast = History(fast_);
  EXPECT_EQ(fast.rfind("1 1 home", 0), 0u) << fast;
  for (const char* path : {"axes/is_busy"}) {
    auto busy = CallFor<dto::BoolResponse>(path, &group, mode());
    ASSERT_TRUE(busy.ok()) << busy.message();
    EXPECT_FALSE(busy.record.value);  // each axis was waited for
  }

  // The other motion paths send their commands to every axis and wait.
  struct Case {
    const char* path;
    const char* command;
  } cases[] = {{"axes/stop", "stop"}, {"axes/move_min", "move min"}, {"axes/move_max", "move max"}};
  for (const Case& c : cases) {
    ClearHistories();
    auto a = CallPath(c.path, &group, mode());
    ASSERT_TRUE(a.ok()) << c.path << ": " << Msg(a);
    const std::string slowSent = History(slow_);
    EXPECT_NE(slowSent.find(std::string("1 1 ") + c.command), std::string::npos) << c.path << ": " << slowSent;
    EXPECT_NE(slowSent.find(std::string("2 2 ") + c.command), std::string::npos) << c.path << ": " << slowSent;
    EXPECT_EQ(History(fast_).rfind(std::string("1 1 ") + c.command, 0), 0u) << c.path;
  }

  // Positions: one each, in native units when the measurement has no unit.
  Identify(a_, 1);
  auto move = Group<dto::AxesMoveRequest>();
  for (double p : {12.5, 2000.0, 3000.0}) {
    auto m = dto::make_value<dto::Measurement>();
    m->value = p;
    move.position.push_back(std::move(m));
  }
  move.position[0]->unit = "Length:millimetres";
  ClearHistories();
  auto abs = CallPath("axes/move_absolute", &move, mode());
  ASSERT_TRUE(abs.ok()) << Msg(abs);
  std::string slowSent = History(slow_);
  // 20 microsteps per micrometre.
  EXPECT_NE(slowSent.find("1 1 move abs 250000"), std::string::npos) << slowSent;
  EXPECT_NE(slowSent.find("2 2 move abs 2000"), std::string::npos) << slowSent;
  EXPECT_EQ(History(fast_).rfind("1 1 move abs 3000", 0), 0u);
  ClearHistories();
  move.position[0]->unit.reset();
  move.position[0]->value = 1000;
  ASSERT_TRUE(CallPath("axes/move_relative", &move, mode()).ok());
  slowSent = History(slow_);
  EXPECT_NE(slowSent.find("1 1 move rel 1000"), std::string::npos) << slowSent;
  EXPECT_EQ(History(fast_).rfind("1 1 move rel 3000", 0), 0u);

  // A plain wait on every axis, failing on a fault. The axes are busy in
  // their devices however the wait goes, so its duration cannot tell a
  // wait on every axis at once from one after another; what it must do is
  // end only once every axis is idle. The fast chain's axis stays busy
  // longest, so a wait that ends before it has settled, or leaves it out,
  // finds it still busy.
  ASSERT_EQ(slow_.Control("busy 2 2 300"), "OK");
  ASSERT_EQ(fast_.Control("busy 1 1 400"), "OK");
  const auto waitStart = Clock::now();
  auto wait = CallPath("axes/wait_until_idle", &group, mode());
  ASSERT_TRUE(wait.ok()) << Msg(wait);
  EXPECT_GE(Ms(Clock::now() - waitStart), 350);
  auto busyAfterWait = CallFor<dto::BoolResponse>("axes/is_busy", &group, mode());
  ASSERT_TRUE(busyAfterWait.ok()) << busyAfterWait.message();
  EXPECT_FALSE(busyAfterWait.record.value);
  ASSERT_EQ(fast_.Control("warn 1 1 FS"), "OK");
  wait = CallPath("axes/wait_until_idle", &group, mode());
  EXPECT_EQ(Kind(wait), Errors::MovementFailed) << Msg(wait);
}

TEST_P(AxisGroups, TheFirstErrorToArriveIsTheAnswerAtOnce) {
  // The fast chain's axis fails at once, the slow chain's fails later (a
  // stall while homing); the late one stands first in the group.
  dto::AxesEmptyRequest group;
  group.interfaces = {a_, b_};
  group.devices = {1, 1};
  group.axes = {1, 1};
  ASSERT_EQ(fast_.Control("next 1 reject BADDATA"), "OK");
  std::thread stall([this] {
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(slow_.Control("fault 1 1 FS"), "OK");
  });
  auto home = CallPath("axes/home", &group, mode());
  stall.join();
  EXPECT_EQ(Kind(home), Errors::BadData) << Msg(home);
  EXPECT_EQ(Msg(home).rfind("Command \"home\" rejected: BADDATA", 0), 0u) << Msg(home);

  // An axis that stays busy does not hold the answer back (it once held it
  // for as long as the axis was busy, or for ever); its worker waits on.
  ASSERT_EQ(slow_.Control("warn 1 1 clear"), "OK");
  ASSERT_EQ(slow_.Control("busy 1 1 60000"), "OK");
  ASSERT_EQ(fast_.Control("warn 1 1 FS"), "OK");
  const auto start = Clock::now();
  auto wait = CallPath("axes/wait_until_idle", &group, mode());
  EXPECT_LT(Ms(Clock::now() - start), 10000);
  EXPECT_EQ(Kind(wait), Errors::MovementFailed) << Msg(wait);
  // Freeing the connection under the waiting worker ends its wait; the
  // library goes on answering.
  std::this_thread::sleep_for(100ms);
  dto::InterfaceEmptyRequest free;
  free.interfaceId = a_;
  ASSERT_TRUE(CallPath("interface/free", &free, mode()).ok());
  a_ = 0;
  std::this_thread::sleep_for(200ms);
  dto::AxesEmptyRequest fastOnly;
  fastOnly.interfaces = {b_};
  fastOnly.devices = {1};
  fastOnly.axes = {1};
  auto busy = CallFor<dto::BoolResponse>("axes/is_busy", &fastOnly, mode());
  ASSERT_TRUE(busy.ok()) << busy.message();
  EXPECT_FALSE(busy.record.value);
}

TEST_P(AxisGroups, ListsShorterThanTheInterfacesAreRefusedBeforeAnythingIsSent) {
  ClearHistories();
  auto shortDevices = Group();
  shortDevices.devices = {1, 2};
  auto shortAxes = Group();
  shortAxes.axes = {1};
  // One entry short: the bound itself, not only a list far too short.
  auto oneAxisShort = Group();
  oneAxisShort.axes = {1, 2};
  auto moveShort = Group<dto::AxesMoveRequest>();
  moveShort.devices = {1, 2};
  for (int i = 0; i < 3; i++) moveShort.position.push_back(dto::make_value<dto::Measurement>());
  auto settingShort = Group<dto::AxesGetSettingRequest>();
  settingShort.setting = "pos";
  settingShort.axes = {};
  const std::string devicesShort =
      "The devices and axes of an axis group need an entry for each of its interfaces (interfaces: 3, devices: 2, "
      "axes: 3).";
  const std::string axesShort =
      "The devices and axes of an axis group need an entry for each of its interfaces (interfaces: 3, devices: 3, "
      "axes: 1).";
  for (const char* path : {"axes/home", "axes/stop", "axes/move_min", "axes/move_max", "axes/wait_until_idle",
                           "axes/is_homed", "axes/is_busy", "axes/to_string"}) {
    auto a = CallPath(path, &shortDevices, mode());
    EXPECT_EQ(Kind(a), Errors::InvalidArgument) << path;
    EXPECT_EQ(Msg(a), devicesShort) << path;
    a = CallPath(path, &shortAxes, mode());
    EXPECT_EQ(Kind(a), Errors::InvalidArgument) << path;
    EXPECT_EQ(Msg(a), axesShort) << path;
    a = CallPath(path, &oneAxisShort, mode());
    EXPECT_EQ(Kind(a), Errors::InvalidArgument) << path;
    EXPECT_EQ(Msg(a),
              "The devices and axes of an axis group need an entry for each of its interfaces (interfaces: 3, "
              "devices: 3, axes: 2).")
        << path;
  }
  for (const char* path : {"axes/move_absolute", "axes/move_relative"}) {
    auto a = CallPath(path, &moveShort, mode());
    EXPECT_EQ(Kind(a), Errors::InvalidArgument) << path;
    EXPECT_EQ(Msg(a), devicesShort) << path;
  }
  auto setting = CallPath("axes/get_setting", &settingShort, mode());
  EXPECT_EQ(Kind(setting), Errors::InvalidArgument);
  EXPECT_EQ(Msg(setting),
            "The devices and axes of an axis group need an entry for each of its interfaces (interfaces: 3, "
            "devices: 3, axes: 0).");

  // Three axes, two positions.
  auto move = Group<dto::AxesMoveRequest>();
  for (int i = 0; i < 2; i++) move.position.push_back(dto::make_value<dto::Measurement>());
  for (const char* path : {"axes/move_absolute", "axes/move_relative"}) {
    auto a = CallPath(path, &move, mode());
    EXPECT_EQ(Kind(a), Errors::InvalidArgument) << path;
    EXPECT_EQ(Msg(a), "You must specify a position for each axis in the group.") << path;
  }
  EXPECT_EQ(History(slow_), "");
  EXPECT_EQ(History(fast_), "");
}

// The group is as large as "interfaces": entries of "devices" and "axes"
// past it are not read, and every path answers as for the group alone.
TEST_P(AxisGroups, EntriesPastTheInterfacesAreNotUsed) {
  // Axis 1 of device 1 on each chain; the extra entries name axis 2 of
  // device 2 on the slow chain, which must hear nothing.
  auto fill = [this](auto& r, bool extra) {
    r.interfaces = {a_, b_};
    r.devices = {1, 1};
    r.axes = {1, 1};
    if (extra) {
      r.devices.push_back(2);
      r.axes.insert(r.axes.end(), {2, 2});
    }
  };
  struct Case {
    const char* path;
    const char* slowSent;  // what axis 1 of device 1 is sent on each chain, when fixed
    const char* fastSent;
    std::function<std::unique_ptr<dto::Message>(bool)> make;
  };
  auto empty = [&](bool extra) {
    auto r = std::make_unique<dto::AxesEmptyRequest>();
    fill(*r, extra);
    return std::unique_ptr<dto::Message>(std::move(r));
  };
  auto move = [&](bool extra) {
    auto r = std::make_unique<dto::AxesMoveRequest>();
    fill(*r, extra);
    for (double p : {1500.0, 2500.0}) {
      r->position.push_back(dto::make_value<dto::Measurement>());
      r->position.back()->value = p;
    }
    return std::unique_ptr<dto::Message>(std::move(r));
  };
  auto setting = [&](bool extra) {
    auto r = std::make_unique<dto::AxesGetSettingRequest>();
    fill(*r, extra);
    r->setting = "pos";
    return std::unique_ptr<dto::Message>(std::move(r));
  };
  const Case cases[] = {
      {"axes/home", "1 1 home", "1 1 home", empty},
      {"axes/stop", "1 1 stop", "1 1 stop", empty},
      {"axes/move_absolute", "1 1 move abs 1500", "1 1 move abs 2500", move},
      {"axes/move_relative", "1 1 move rel 1500", "1 1 move rel 2500", move},
      {"axes/move_min", "1 1 move min", "1 1 move min", empty},
      {"axes/move_max", "1 1 move max", "1 1 move max", empty},
      {"axes/wait_until_idle", nullptr, nullptr, empty},
      {"axes/is_homed", nullptr, nullptr, empty},
      {"axes/is_busy", nullptr, nullptr, empty},
      {"axes/get_setting", nullptr, nullptr, setting},
      {"axes/to_string", nullptr, nullptr, empty},
  };
  auto toDevice2 = [](const std::string& history) {
    return history.rfind("2 ", 0) == 0 || history.find("| 2 ") != std::string::npos;
  };
  for (const Case& c : cases) {
    ClearHistories();
    auto longer = c.make(true);
    const Answer withExtra = CallPath(c.path, longer.get(), mode());
    ASSERT_TRUE(withExtra.ok()) << c.path << ": " << Msg(withExtra);
    const std::string slowSent = History(slow_);
    const std::string fastSent = History(fast_);
    EXPECT_FALSE(toDevice2(slowSent)) << c.path << ": " << slowSent;
    if (c.slowSent) {
      EXPECT_NE(slowSent.find(c.slowSent), std::string::npos) << c.path << ": " << slowSent;
      EXPECT_NE(fastSent.find(c.fastSent), std::string::npos) << c.path << ": " << fastSent;
    }
    // The same answer as the group without the extra entries.
    auto alone = c.make(false);
    const Answer without = CallPath(c.path, alone.get(), mode());
    ASSERT_TRUE(without.ok()) << c.path << ": " << Msg(without);
    EXPECT_EQ(withExtra.raw.parts, without.raw.parts) << c.path;
  }
  // The folded answers see both axes and only them.
  ASSERT_EQ(fast_.Control("busy 1 1 3000"), "OK");
  ASSERT_EQ(slow_.Control("busy 2 2 3000"), "OK");
  auto longer = empty(true);
  auto busy = CallFor<dto::BoolResponse>("axes/is_busy", longer.get(), mode());
  ASSERT_TRUE(busy.ok()) << busy.message();
  EXPECT_TRUE(busy.record.value);
  ASSERT_EQ(fast_.Control("busy 1 1 0"), "OK");
  busy = CallFor<dto::BoolResponse>("axes/is_busy", longer.get(), mode());
  ASSERT_TRUE(busy.ok()) << busy.message();
  EXPECT_FALSE(busy.record.value);  // axis 2 of device 2 is busy but not in the group
  EXPECT_EQ(slow_.Control("busy 2 2 0"), "OK");
}

TEST_P(AxisGroups, AnEmptyGroupSendsNothing) {
  ClearHistories();
  dto::AxesEmptyRequest empty;
  for (const char* path : {"axes/home", "axes/stop", "axes/move_min", "axes/move_max", "axes/wait_until_idle"})
    EXPECT_TRUE(CallPath(path, &empty, mode()).ok()) << path;
  dto::AxesMoveRequest move;
  EXPECT_TRUE(CallPath("axes/move_absolute", &move, mode()).ok());
  EXPECT_TRUE(CallFor<dto::BoolResponse>("axes/is_homed", &empty, mode()).record.value);
  auto busy = CallFor<dto::BoolResponse>("axes/is_busy", &empty, mode());
  ASSERT_TRUE(busy.ok());
  EXPECT_FALSE(busy.record.value);
  dto::AxesGetSettingRequest get;
  get.setting = "pos";
  auto values = CallFor<dto::DoubleArrayResponse>("axes/get_setting", &get, mode());
  ASSERT_TRUE(values.ok()) << values.message();
  EXPECT_TRUE(values.record.values.empty());
  EXPECT_EQ(CallFor<dto::StringResponse>("axes/to_string", &empty, mode()).record.value, "AxisGroup -> ");
  EXPECT_EQ(History(slow_), "");
  EXPECT_EQ(History(fast_), "");
}

TEST_P(AxisGroups, HomedAndBusyAreFoldedOverTheGroup) {
  auto group = Group();
  auto ask = [&](const char* path) {
    auto r = CallFor<dto::BoolResponse>(path, &group, mode());
    EXPECT_TRUE(r.ok()) << path << ": " << r.message();
    return r.record.value;
  };
  EXPECT_TRUE(ask("axes/is_homed"));
  EXPECT_FALSE(ask("axes/is_busy"));
  ASSERT_EQ(fast_.Control("busy 1 1 3000"), "OK");
  EXPECT_TRUE(ask("axes/is_busy"));
  ASSERT_EQ(slow_.Control("warn 2 2 WR"), "OK");
  EXPECT_FALSE(ask("axes/is_homed"));
  ASSERT_EQ(slow_.Control("warn 2 2 clear"), "OK");
  EXPECT_TRUE(ask("axes/is_homed"));
  // A failing axis fails the query.
  group.devices[0] = 9;  // no such device
  EXPECT_EQ(Kind(CallPath("axes/is_busy", &group, mode())), Errors::RequestTimeout);
}

TEST_P(AxisGroups, SettingsAreReadOnEveryAxisInTheirUnits) {
  Identify(a_, 1);
  Identify(a_, 2);
  Identify(b_, 1);
  ASSERT_EQ(slow_.Control("set 1 1 pos 20997"), "OK");
  ASSERT_EQ(slow_.Control("set 2 2 pos 41995"), "OK");
  ASSERT_EQ(fast_.Control("set 1 1 pos 62992"), "OK");
  auto get = Group<dto::AxesGetSettingRequest>();
  get.setting = "pos";
  auto native = CallFor<dto::DoubleArrayResponse>("axes/get_setting", &get, mode());
  ASSERT_TRUE(native.ok()) << native.message();
  EXPECT_EQ(native.record.values, (std::vector<double>{20997, 41995, 62992}));

  get.unit = {"Length:millimetres"};
  auto mm = CallFor<dto::DoubleArrayResponse>("axes/get_setting", &get, mode());
  ASSERT_TRUE(mm.ok()) << mm.message();
  const std::vector<double> inMm = {Convert(a_, 1, 1, 20997, "Length:millimetres", true),
                                    Convert(a_, 2, 2, 41995, "Length:millimetres", true),
                                    Convert(b_, 1, 1, 62992, "Length:millimetres", true)};
  EXPECT_DOUBLE_EQ(inMm[0], 20997 / 20000.0);  // 20 microsteps per micrometre
  EXPECT_EQ(mm.record.values, inMm);

  get.unit = {"Length:millimetres", "", "Length:micrometres"};
  auto each = CallFor<dto::DoubleArrayResponse>("axes/get_setting", &get, mode());
  ASSERT_TRUE(each.ok()) << each.message();
  EXPECT_EQ(each.record.values,
            (std::vector<double>{inMm[0], 41995, Convert(b_, 1, 1, 62992, "Length:micrometres", true)}));

  get.unit = {"Length:millimetres", ""};
  auto two = CallPath("axes/get_setting", &get, mode());
  EXPECT_EQ(Kind(two), Errors::InvalidArgument);
  EXPECT_EQ(Msg(two), "You must specify a units once or for each axis in the group (expected 3).");

  // The first failing axis in group order ends the read.
  get.unit = {};
  get.setting = "no.such.setting";
  EXPECT_FALSE(CallPath("axes/get_setting", &get, mode()).ok());
}

TEST_P(AxisGroups, TheDescriptionJoinsEveryAxis) {
  auto group = Group();
  std::string expected = "AxisGroup -> ";
  for (size_t i = 0; i < 3; i++) {
    dto::AxisToStringRequest one;
    one.interfaceId = group.interfaces[i];
    one.device = group.devices[i];
    one.axis = group.axes[i];
    auto d = CallFor<dto::StringResponse>("device/axis_to_string", &one, mode());
    ASSERT_TRUE(d.ok()) << d.message();
    expected += (i ? ", " : "") + d.record.value;
  }
  auto all = CallFor<dto::StringResponse>("axes/to_string", &group, mode());
  ASSERT_TRUE(all.ok()) << all.message();
  EXPECT_EQ(all.record.value, expected);
  EXPECT_NE(all.record.value.find(", "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, AxisGroups, ::testing::Values(0, 1), ModeName);

}  // namespace axisgroupstest

namespace axisgroupstest {

// The manager's workers may outlive their request; the manager's end waits
// for them, within its shutdown limit.
TEST(AxisGroupsShutdown, TheManagerWaitsForWorkersThatOutliveTheirRequest) {
  DeviceWorld w;
  ASSERT_EQ(w.chain.Control("busy 1 1 3000"), "OK");
  ASSERT_EQ(w.chain.Control("warn 1 2 FS"), "OK");
  auto movement = std::make_unique<motion::movementManager>(*w.gateway, *w.devices);
  auto groups = std::make_unique<motion::independentAxesManager>(*w.gateway, *w.devices, *movement);
  dto::AxesEmptyRequest group;
  group.interfaces = {w.id, w.id};
  group.devices = {1, 1};
  group.axes = {1, 2};
  const auto start = Clock::now();
  errors::Err err = groups->WaitUntilIdle(group);
  const auto answered = Clock::now() - start;
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), Errors::MovementFailed) << err->Message();
  EXPECT_LT(answered, 2s);
  groups.reset();  // waits for the worker of axis 1
  EXPECT_GE(Clock::now() - start, 2900ms);
  EXPECT_EQ(w.chain.Control("busy 1 1 0"), "OK");
}

// A worker still waiting for its axis at the shutdown limit is left running
// and reported; it ends on its own once the axis is idle, reaching nothing of
// the manager that has gone.
TEST(AxisGroupsShutdown, AWorkerPastTheLimitIsReportedAndEndsOnItsOwn) {
  DeviceWorld w;
  ASSERT_EQ(w.chain.Control("busy 1 1 60000"), "OK");
  ASSERT_EQ(w.chain.Control("warn 1 2 FS"), "OK");
  constexpr auto kLimit = 300ms;
  auto movement = std::make_unique<motion::movementManager>(*w.gateway, *w.devices);
  auto groups = std::make_unique<motion::independentAxesManager>(*w.gateway, *w.devices, *movement, kLimit);
  dto::AxesEmptyRequest group;
  group.interfaces = {w.id, w.id};
  group.devices = {1, 1};
  group.axes = {1, 2};
  errors::Err err = groups->WaitUntilIdle(group);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), Errors::MovementFailed) << err->Message();

  Clock::duration shutdown{};
  const std::string logged = Logged("axis_groups_shutdown", [&] {
    const auto start = Clock::now();
    groups.reset();
    shutdown = Clock::now() - start;
  });
  EXPECT_GE(shutdown, kLimit);
  EXPECT_LT(shutdown, 10s);  // far from the axis's minute of motion
  EXPECT_NE(logged.find("Axis groups: 1 axis worker(s) still running at shutdown"), std::string::npos) << logged;

  // The worker goes on polling its axis...
  const long before = w.LinesReceived();
  const auto polling = Clock::now() + 5s;
  while (w.LinesReceived() == before && Clock::now() < polling) std::this_thread::sleep_for(20ms);
  EXPECT_GT(w.LinesReceived(), before);
  // ...and stops once the axis is idle: the chain then hears nothing more.
  ASSERT_EQ(w.chain.Control("busy 1 1 0"), "OK");
  bool quiet = false;
  for (const auto until = Clock::now() + 5s; !quiet && Clock::now() < until;) {
    const long lines = w.LinesReceived();
    std::this_thread::sleep_for(300ms);  // several polling periods
    quiet = w.LinesReceived() == lines;
  }
  EXPECT_TRUE(quiet);
}

}  // namespace axisgroupstest
