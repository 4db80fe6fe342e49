// A PVT sequence set up while its device is being identified: the setup
// waits for the identification under way, so the sequence's regime is the
// one of the device as the identification leaves it. The device holds back
// its answer to the identification's first command, so the setup surely
// starts while the identification runs.
#include <chrono>
#include <thread>

#include "stream/pvt_live_fixture.h"
#include "support/gate.h"

namespace streamtest {
namespace {

using dto::Errors;

class PvtSetupWhileIdentifying : public PvtLiveTest {
 protected:
  static constexpr std::chrono::milliseconds kSlow{1500};

  void SetUp() override {
    PvtLiveTest::SetUp();
    if (HasFatalFailure()) return;
    dto::SetInterfaceTimeoutRequest timeout;
    timeout.interfaceId = id_;
    timeout.timeout = 4 * static_cast<int32_t>(kSlow.count());
    ASSERT_OK(Call("interface/set_timeout", timeout));
  }

  // Identifies device 1 on a thread of its own and returns once the device
  // has received the identification's first command, whose answer it holds
  // back for kSlow; the scripted answers follow that one.
  std::thread IdentifySlowly(Answer* result, const std::vector<std::string>& thenScript = {}) {
    EXPECT_EQ(chain_.Control("next 1 delay " + std::to_string(kSlow.count())), "OK");
    for (const std::string& s : thenScript) EXPECT_EQ(chain_.Control("next 1 " + s), "OK");
    const long before = Lines();
    std::thread identify([this, result] {
      dto::DeviceIdentifyRequest r;
      r.interfaceId = id_;
      r.device = 1;
      *result = CallPath("device/identify", &r, mode());
    });
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    while (Lines() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(LastCommand(), "get deviceid");
    return identify;
  }
};

TEST_P(PvtSetupWhileIdentifying, TheSequenceTakesTheRegimeTheIdentificationLeaves) {
  // The identification succeeds: the sequence computes velocities, so a
  // point without them waits for the next one.
  Answer identified;
  std::thread identify = IdentifySlowly(&identified);
  auto setup = SetupLive({1}, 1, true);
  identify.join();
  ASSERT_OK(identified);
  ASSERT_OK(setup);
  History();
  ASSERT_OK(Call("device/stream_point", Point({M(1, kMillimetres)}, {}, M(100, kMs))));
  EXPECT_EQ(Sent(), "");
  ASSERT_OK(Call("device/stream_point", Point({M(1, kMillimetres)}, {V(0)}, M(100, kMs))));
  EXPECT_EQ(Count(Sent(), "pvt 1 point abs"), 2u);
  ASSERT_OK(WaitIdle());
  ASSERT_OK(Call("device/stream_disable", At(1, true)));

  // The identification fails at its second command: the setup goes on as
  // soon as it has ended, and the sequence is one of a device not
  // identified.
  std::thread failing = IdentifySlowly(&identified, {"reject BADDATA"});
  const auto t0 = std::chrono::steady_clock::now();
  setup = SetupLive({1}, 1, true);
  failing.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kSlow + kEventually);
  EXPECT_FALSE(identified.ok());
  ASSERT_OK(setup);
  auto refused = Call("device/stream_point", Point({M(1000)}, {}, M(100)));
  EXPECT_EQ(refused.envelope.errorType, Errors::InvalidArgument);
  EXPECT_EQ(refused.envelope.errorMessage,
            "Stream was set up on non-identified device. Velocity calculation is not available.");
}

INSTANTIATE_TEST_SUITE_P(Modes, PvtSetupWhileIdentifying, ::testing::Values(0, 1), ModeName);

}  // namespace
}  // namespace streamtest
