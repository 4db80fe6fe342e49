// The operations the G-code translator reaches streams through, on managers
// built in the test process against the simulated controller: reading a
// setting per stream axis, the command-issuing information of the stream
// axes, the recorded mode and raw command batches.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "dto/requests_stream.h"
#include "motion/motion.h"
#include "stream/stream.h"
#include "support/device_world.h"

namespace streammanagertest {
namespace {

using namespace testsupport;
using dto::Errors;

testsupport::DeviceChainOptions Controller() {
  testsupport::DeviceChainOptions o;
  o.devices = 1;
  o.axes = 3;
  o.extraArgs = {"--product", "1:stream-controller"};
  return o;
}

// Keeps the handlers the managers register, so the test can call a path's
// handler with a record directly.
class HandlerTable final : public ioc::GatewayManager {
 public:
  std::vector<gateway::EventData> GetEvents() override { return {}; }
  // Events raised by the managers are dropped, so these tests judge them by return values and by
  // the commands in the device history.
  void HandleEvent(const std::string&, std::unique_ptr<dto::Message>) override {}
  void RegisterCallback(const std::string& path, gateway::CreateMessage, gateway::ReplyRecords,
                        gateway::Callback callback) override {
    // The two arguments for creating and replying are ignored, and registering a path twice keeps
    // the later handler. Nothing converts the record, so Call must be given the type that the
    // path's handler expects.
    handlers_[path] = std::move(callback);
  }
  // Runs the handler synchronously in the test's own thread. An unregistered path gives an
  // unknown-request error, and of the handler's result only the error is passed back.
  errors::Err Call(const std::string& path, dto::Message& request) {
    auto it = handlers_.find(path);
    if (it == handlers_.end()) return errors::ErrUnknownRequest(path);
    return it->second(&request).err;
  }

 private:
  std::map<std::string, gateway::Callback> handlers_;
};

class StreamOperations : public ::testing::Test {
 protected:
  StreamOperations()
      : world_(Controller()),
        motion_(motion::NewMotionManager(handlers_, *world_.devices)),
        streams_(stream::NewStreamManager(handlers_, *world_.devices, *motion_, *world_.units)) {}

  // Identifying the device is itself traffic, so the history is emptied at the end; otherwise the
  // first comparison in a test would include it.
  void SetUp() override {
    dto::DeviceIdentifyRequest identify;
    identify.interfaceId = world_.id;
    identify.device = 1;
    auto [identity, err] = world_.devices->identifyDevice(identify);
    ASSERT_EQ(err, nullptr) << err->Message();
    History();
  }

  common::StreamTargetImpl Target(int32_t n = 1) const { return {world_.id, 1, n, false}; }

  // The live and store paths take different record types, hence the branch: every path but the
  // live one gets a store record, with buffer 3.
  errors::Err SetUpStream(const std::string& path, std::vector<int32_t> axes, int32_t n = 1) {
    dto::StreamSetupStoreRequest r;
    if (path == "device/stream_setup_live") {
      dto::StreamSetupLiveRequest live;
      live.interfaceId = world_.id;
      live.device = 1;
      live.streamId = n;
      live.axes = std::move(axes);
      return handlers_.Call(path, live);
    }
    r.interfaceId = world_.id;
    r.device = 1;
    r.streamId = n;
    r.streamBuffer = 3;
    r.axes = std::move(axes);
    return handlers_.Call(path, r);
  }

  // Returns the commands received since the previous call, because reading also clears. The first
  // three characters are the "OK " before the entries; a reply of three characters or fewer means
  // there were none and gives "".
  std::string History() {
    std::string h = world_.chain.Control("history");
    EXPECT_EQ(world_.chain.Control("history clear"), "OK");
    return h.size() > 3 ? h.substr(3) : "";
  }

  // The order of these members matters. They are initialised from top to bottom, and each manager
  // is built from references to those above it. Destruction runs in reverse, so the stream manager
  // goes first.
  HandlerTable handlers_;
  DeviceWorld world_;
  std::unique_ptr<motion::MotionManager> motion_;
  std::unique_ptr<stream::streamManager> streams_;
};

TEST_F(StreamOperations, SettingsAreReadPerStreamAxis) {
  ioc::StreamManager& ops = *streams_;
  // First use disables the stream; a disabled stream has no axes to read.
  auto [none, noneErr] = ops.GetStreamAxisSetting(Target(), "pos", false);
  ASSERT_NE(noneErr, nullptr);
  EXPECT_EQ(noneErr->Type(), Errors::StreamMode);
  // The setting is requested before the missing axes are noticed, so both commands appear although
  // the call fails.
  EXPECT_EQ(History(), "1 0 stream 1 setup disable | 1 0 get pos");

  // Axis n stands at n * 100, so a value picked from the wrong axis shows: a stream over axes 3
  // and 1 must read 300, 100 and not 100, 200 or 100, 300.
  for (int axis : {1, 2, 3})
    ASSERT_EQ(world_.chain.Control("set 1 " + std::to_string(axis) + " pos " + std::to_string(axis * 100)), "OK");
  ASSERT_EQ(SetUpStream("device/stream_setup_live", {3, 1}), nullptr);
  EXPECT_EQ(ops.GetStreamMode(Target()).first, dto::AsciiStreamMode::Live);
  auto [values, err] = ops.GetStreamAxisSetting(Target(), "pos", true);
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(values, (std::vector<double>{300, 100}));

  // A reply too short for the stream's axes.
  ASSERT_EQ(world_.chain.Control("next 1 data 100 200"), "OK");
  auto [shortValues, shortErr] = ops.GetStreamAxisSetting(Target(), "pos", false);
  ASSERT_NE(shortErr, nullptr);
  EXPECT_EQ(shortErr->Type(), Errors::InvalidData);
  // The reply covers axes 1 and 2 only, while the stream's first axis is 3, so the lookup already
  // fails there. The message quotes the data and that axis.
  EXPECT_EQ(shortErr->Message(), "Device sent position data that does not match stream information (100 200, axis 3).");

  // While the device moves, the value is read again from the axis itself and
  // must agree exactly.
  ASSERT_EQ(world_.chain.Control("busy 1 2 2000"), "OK");
  auto [busyValues, busyErr] = ops.GetStreamAxisSetting(Target(), "pos", true);
  ASSERT_EQ(busyErr, nullptr) << busyErr->Message();
  // Axis 2 is not part of the stream, yet its motion makes the whole device busy. The second
  // reading matches, so the call succeeds.
  EXPECT_EQ(busyValues, (std::vector<double>{300, 100}));
  // Scripted replies are used up one per command. The delay takes the first reading and leaves its
  // value alone, so the 301 lands on the repeated reading of axis 3, where 300 was seen before.
  ASSERT_EQ(world_.chain.Control("next 1 delay 1"), "OK");
  ASSERT_EQ(world_.chain.Control("next 1 data 301"), "OK");
  auto [moved, movedErr] = ops.GetStreamAxisSetting(Target(), "pos", true);
  ASSERT_NE(movedErr, nullptr);
  EXPECT_EQ(movedErr->Type(), Errors::InvalidOperation);
  EXPECT_EQ(movedErr->Message(), "pos cannot be reliably determined as the device is moving.");
  ASSERT_EQ(world_.chain.Control("busy 1 2 0"), "OK");
}

TEST_F(StreamOperations, IssuingInfoModeAndRawCommands) {
  ioc::StreamManager& ops = *streams_;
  auto [none, noneErr] = ops.GetStreamCommandIssuingInfo(Target(2));
  ASSERT_NE(noneErr, nullptr);
  EXPECT_EQ(noneErr->Message(), "The stream is disabled. Setup the stream first.");
  // Unlike reading a setting, this query sends nothing for an unused stream, not even the
  // first-use disabling.
  EXPECT_EQ(History(), "");
  EXPECT_EQ(ops.GetStreamMode(Target(2)).first, dto::AsciiStreamMode::Disabled);

  ASSERT_EQ(SetUpStream("device/stream_setup_store", {2, 3, 1}, 2), nullptr);
  auto [infos, err] = ops.GetStreamCommandIssuingInfo(Target(2));
  ASSERT_EQ(err, nullptr) << err->Message();
  ASSERT_EQ(infos.size(), 3u);
  auto [device, derr] = world_.devices->GetDeviceInfo({world_.id, 1});
  ASSERT_EQ(derr, nullptr);
  // The axes are not in ascending order, so entry i has to follow the stream's order and not the
  // device's.
  const int32_t order[] = {2, 3, 1};
  for (size_t i = 0; i < 3; i++) {
    auto [expected, ierr] = device->GetCommandIssuingInfo(order[i]);
    ASSERT_EQ(ierr, nullptr);
    EXPECT_EQ(infos[i].ConversionTable, expected.ConversionTable) << i;
  }
  EXPECT_EQ(ops.GetStreamMode(Target(2)).first, dto::AsciiStreamMode::Store);

  History();
  ASSERT_EQ(ops.StreamCommands(Target(2), {"wait 5", "wait 6"}), nullptr);
  // Each batch entry becomes a command of its own, in the given order and with the stream's
  // address put before it.
  EXPECT_EQ(History(), "1 0 stream 2 wait 5 | 1 0 stream 2 wait 6");
  // The wait until idle of a storing stream is refused.
  auto idle = ops.StreamWaitUntilIdle(Target(2));
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->Type(), Errors::StreamMode);
}

}  // namespace
}  // namespace streammanagertest
