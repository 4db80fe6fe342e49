// Live translators against a recording stand-in of the stream operations,
// for what the simulated device does not readily show: the exact reads at
// creation, streams in store mode, streams set up again with other axes, and
// blocks from many threads at once. Sending, flushing and device faults on a
// real stream are in live_stream_test.cpp.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gcode/translator.h"
#include "support/gcode_axes.h"
#include "units/units.h"

namespace gcodelivetest {

using Texts = std::vector<std::string>;
constexpr const char* kMm = "Length:millimetres";

// The stream as the translator sees it; records what it is asked.
class RecordingStream : public ioc::StreamManager {
 public:
  explicit RecordingStream(const units::units& registry) {
    infos = {testsupport::GcodeAxis(registry, 'l'), testsupport::GcodeAxis(registry, 'l')};
  }
  std::pair<std::vector<double>, errors::Err> GetStreamAxisSetting(const common::StreamTargetImpl& target,
                                                                   const std::string& setting, bool verify) override {
    std::lock_guard guard(mu);
    calls.push_back("get " + setting + (verify ? " verified" : "") + " " + Address(target));
    return {setting == "pos" ? positions : speeds, nullptr};
  }
  std::pair<std::vector<ioc::CommandIssuingInfo>, errors::Err> GetStreamCommandIssuingInfo(
      const common::StreamTargetImpl&) override {
    return {infos, nullptr};
  }
  std::pair<dto::AsciiStreamMode, errors::Err> GetStreamMode(const common::StreamTargetImpl&) override {
    return {mode, nullptr};
  }
  errors::Err StreamCommands(const common::StreamTargetImpl&, const std::vector<std::string>& commands) override {
    std::lock_guard guard(mu);
    sent.insert(sent.end(), commands.begin(), commands.end());
    return nullptr;
  }
  errors::Err StreamWaitUntilIdle(const common::StreamTargetImpl& target) override {
    std::lock_guard guard(mu);
    calls.push_back("wait " + Address(target));
    return nullptr;
  }
  static std::string Address(const common::StreamTargetImpl& t) {
    return std::to_string(t.InterfaceID) + "/" + std::to_string(t.Device) + "/" + std::to_string(t.StreamID) +
           (t.Pvt ? " pvt" : "");
  }

  std::mutex mu;
  std::vector<ioc::CommandIssuingInfo> infos;
  dto::AsciiStreamMode mode = dto::AsciiStreamMode::Live;
  std::vector<double> positions = {1000, 2000};
  std::vector<double> speeds = {8000, 6000.4};
  Texts sent;
  Texts calls;
};

struct LiveRig {
  units::units registry;
  RecordingStream stream{registry};

  std::pair<std::unique_ptr<gcode::translator>, errors::Err> Create() {
    dto::TranslatorCreateLiveRequest req;
    req.interfaceId = 3;
    req.device = 2;
    req.streamId = 1;
    return gcode::translator::newTranslatorLive(req, nullptr, stream, registry);
  }
};

TEST(GcodeLiveTranslator, ALiveStreamGivesPositionsAndTheTraverseRate) {
  LiveRig rig;
  auto [t, err] = rig.Create();
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(rig.stream.calls, (Texts{"get pos verified 3/2/1", "get maxspeed 3/2/1"}));
  auto [x, xerr] = t->getAxisPosition("X", kMm);
  ASSERT_EQ(xerr, nullptr);
  EXPECT_EQ(x.value, 1);
  // Relative moves work at once; the slowest axis sets the traverse rate.
  auto [r, terr] = t->translateLiveRequest("G61 X1 Y-1");
  ASSERT_EQ(terr, nullptr) << terr->Message();
  EXPECT_EQ(r.commands, (Texts{"set maxspeed 6000", "line abs 2000 1000"}));
  EXPECT_EQ(rig.stream.sent, r.commands);

  // A stream that is not live: no positions are read.
  LiveRig stored;
  stored.stream.mode = dto::AsciiStreamMode::Store;
  auto [s, serr] = stored.Create();
  ASSERT_EQ(serr, nullptr);
  EXPECT_EQ(stored.stream.calls, (Texts{"get maxspeed 3/2/1"}));
  EXPECT_EQ(s->getAxisPosition("X", kMm).second->Message(), "Position of axis X is not initialized.");
  // Flushing a stream that is not live only sends, even when asked to wait.
  ASSERT_EQ(s->setAxisPosition("X", 0, kMm), nullptr);
  ASSERT_EQ(s->translateLiveRequest("G90 G1 X5 F600").second, nullptr);
  auto [flushed, ferr] = s->flushLiveRequest(true);
  ASSERT_EQ(ferr, nullptr);
  EXPECT_FALSE(flushed.commands.empty());
  EXPECT_EQ(stored.stream.sent, flushed.commands);
  EXPECT_EQ(stored.stream.calls, (Texts{"get maxspeed 3/2/1"}));

  // A stream set up again with fewer axes no longer fits.
  rig.stream.positions = {5};
  EXPECT_EQ(t->resetPositionFromStream()->Message(),
            "Translator axes no longer match stream axes. Setup the stream again.");
  rig.stream.infos.clear();
  EXPECT_EQ(rig.Create().second->Message(), "No axes defined.");
}

TEST(GcodeLiveTranslator, ConcurrentLiveBlocksReachTheStreamWhole) {
  LiveRig rig;
  auto [t, err] = rig.Create();
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(t->translateLiveRequest("G61 G90 G1 X0 F600").second, nullptr);
  rig.stream.sent.clear();
  gcode::translator* shared = t.get();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([shared, i] {
      for (int k = 0; k < 20; k++) {
        const std::string block = "M64 P" + std::to_string(i + 1) + " G1 X" + std::to_string(k);
        EXPECT_EQ(shared->translateLiveRequest(block).second, nullptr);
        (void)shared->getAxisPosition("X", kMm);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each block's two commands arrive next to each other.
  ASSERT_EQ(rig.stream.sent.size() % 2, 0u);
  for (size_t i = 0; i < rig.stream.sent.size(); i += 2) {
    EXPECT_EQ(rig.stream.sent[i].rfind("io set do ", 0), 0u) << rig.stream.sent[i];
    EXPECT_NE(rig.stream.sent[i + 1].find("line abs"), std::string::npos) << rig.stream.sent[i + 1];
  }
}

}  // namespace gcodelivetest
