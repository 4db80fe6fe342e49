// The WDI sensor as the microscope's autofocus provider: objective
// parameters, objective switching, and the autofocus paths reaching the
// scripted sensor by its provider handle. The microscope is the simulated
// turret and focus drive; the managers are built in the test process.
#include <gtest/gtest.h>

#include "deviceio/device_io_manager.h"
#include "microscopy/microscopy.h"
#include "support/device_world.h"
#include "support/wdi_peer.h"
#include "thirdparty/wdi/wdi.h"

namespace wdiprovidertest {
using namespace testsupport;

class WdiProvider : public ::testing::Test {
 protected:
  WdiProvider()
      : w_(DeviceChainOptions{.devices = 2,
                              .axes = 1,
                              .extraArgs = {"--product", "1:objective-turret", "--product", "2:focus-drive"}}),
        io_(*w_.gateway, *w_.devices, *w_.storage),
        m_(*w_.gateway, *w_.units, *w_.devices, io_, *w_.storage),
        wdi_(*w_.gateway, m_) {}

  void Open(int major) {
    peer_.SetIdentity(11, major, 0, 0, 77);
    peer_.Set('U', 78, {5, 10, 20, 50, 0, -1});
    auto [h, err] = wdi_.openInterface("127.0.0.1", peer_.Port());
    ASSERT_EQ(err, nullptr) << err->Message();
    handle_ = h;
    auto [p, found] = m_.GetAutofocusProvider(h);
    ASSERT_TRUE(found);
    provider_ = p;
    peer_.ClearFrames();
  }
  // How many writes to U50 (objective switches) the sensor received.
  size_t ObjectiveWrites() {
    size_t n = 0;
    for (const auto& f : peer_.Frames())
      if (f.size() > 6 && f[4] == 'W' && f[5] == 'U' && f[6] == 50) n++;
    return n;
  }
  static dto::NamedParameter Param(const char* name, std::optional<double> value) {
    dto::NamedParameter p;
    p.name = name;
    p.value = value;
    return p;
  }

  DeviceWorld w_;
  deviceio::deviceIOManager io_;
  microscopy::microscopyManager m_;
  WdiPeer peer_;
  wdi::interfaceManager wdi_;
  int32_t handle_ = 0;
  std::shared_ptr<ioc::AutofocusProvider> provider_;
};

TEST_F(WdiProvider, MagnificationSnapsToWhatTheSensorOffers) {
  Open(2);
  struct Case {
    double value;
    int32_t written;
  };
  for (const Case& c : {Case{12, 20}, Case{60, 50}, Case{5, 5}, Case{0, 0}}) {
    ASSERT_EQ(provider_->SetObjectiveParameters(2, {Param("magnification", c.value)}), nullptr);
    EXPECT_EQ(peer_.Get('U', 54, 1, 1), std::vector<int32_t>{c.written}) << c.value;
  }
  // Objective 2 has no magnification now: its own values are left alone.
  peer_.ClearFrames();
  ASSERT_EQ(provider_->SetObjectiveParameters(2, {Param("max_exposure", 100)}), nullptr);
  EXPECT_EQ(peer_.Get('U', 230), std::vector<int32_t>{0});
  auto [params, err] = provider_->GetObjectiveParameters(2);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].value, 0.0);
  EXPECT_FALSE(params[1].value.has_value());
  EXPECT_FALSE(params[2].value.has_value());
  EXPECT_EQ(ObjectiveWrites(), 0u);
}

TEST_F(WdiProvider, PerObjectiveValuesAreWrittenWithTheObjectiveSwitchedIn) {
  Open(2);
  peer_.Set('U', 50, {0});  // objective 1 in place
  ASSERT_EQ(provider_->SetObjectiveParameters(
                2, {Param("signal_to_noise_ratio", 3.5), Param("max_exposure", 99.5), Param("magnification", 12),
                    Param("control_loop_kp", 1), Param("max_exposure", std::nullopt)}),
            nullptr);
  EXPECT_EQ(peer_.Get('U', 54, 1, 1), std::vector<int32_t>{20});
  EXPECT_EQ(peer_.Get('U', 231), std::vector<int32_t>{896});
  EXPECT_EQ(peer_.Get('U', 230), std::vector<int32_t>{100});
  EXPECT_EQ(ObjectiveWrites(), 2u);  // in and back
  EXPECT_EQ(peer_.Get('U', 50), std::vector<int32_t>{0});

  auto [params, err] = provider_->GetObjectiveParameters(2);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].name, "magnification");
  EXPECT_EQ(params[0].value, 20.0);
  EXPECT_EQ(params[1].value, 100.0);
  EXPECT_EQ(params[2].value, 3.5);
  EXPECT_EQ(peer_.Get('U', 50), std::vector<int32_t>{0});

  // A refused write names its parameter, and the objective still goes back.
  peer_.ClearFrames();
  peer_.Fault(WdiPeer::Normal);  // magnification of the objective
  peer_.Fault(WdiPeer::Normal);  // current objective
  peer_.Fault(WdiPeer::Normal);  // switch in
  peer_.Fault(WdiPeer::Nak);     // the exposure
  errors::Err e = provider_->SetObjectiveParameters(2, {Param("max_exposure", 1)});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Type(), dto::Errors::InvalidData);
  EXPECT_EQ(e->Message(), "Device responded with NAK: Write request to U230 (parameter: max_exposure)");
  EXPECT_EQ(peer_.Get('U', 50), std::vector<int32_t>{0});
  // A value no register can hold.
  e = provider_->SetObjectiveParameters(2, {Param("max_exposure", 1e12)});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Type(), dto::Errors::InvalidArgument);
}

TEST_F(WdiProvider, NewerFirmwareKeepsTheThresholdAsAFloat) {
  Open(3);
  peer_.Set('U', 50, {1});
  peer_.Set('U', 54, {10}, 1);
  ASSERT_EQ(provider_->SetObjectiveParameters(2, {Param("signal_to_noise_ratio", 2.25)}), nullptr);
  EXPECT_EQ(peer_.Get('P', 11), std::vector<int32_t>{0x40100000});
  EXPECT_EQ(ObjectiveWrites(), 0u);  // objective 2 was in place already
  auto [params, err] = provider_->GetObjectiveParameters(2);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(params[2].value, 2.25);
  // A threshold register holding NaN is not read as a value.
  peer_.Set('P', 11, {0x7FC00000});
  auto [odd, oddErr] = provider_->GetObjectiveParameters(2);
  ASSERT_NE(oddErr, nullptr);
  EXPECT_EQ(oddErr->Type(), dto::Errors::InvalidData);
}

TEST_F(WdiProvider, TheAutofocusPathsReachTheSensorByItsHandle) {
  for (int32_t d : {1, 2}) {
    dto::DeviceIdentifyRequest req;
    req.interfaceId = w_.id;
    req.device = d;
    auto [identity, err] = w_.devices->identifyDevice(req);
    ASSERT_EQ(err, nullptr) << err->Message();
  }
  Open(2);
  dto::EmptyAutofocusRequest view;
  view.providerId = handle_;
  view.interfaceId = w_.id;
  view.focusAddress = 2;
  view.focusAxis = 1;
  view.turretAddress = 1;

  peer_.Set('U', 20, {0x0010});  // laser on, out of range
  errors::Err err = m_.autofocusSetZero(view);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "Autofocus is out of range.");
  peer_.Set('U', 20, {0});
  err = m_.autofocusSetZero(view);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "Laser is off.");

  peer_.Set('U', 20, {0x3010});
  peer_.ClearFrames();
  ASSERT_EQ(m_.autofocusSetZero(view), nullptr);
  const auto frames = peer_.Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), WdiFrame({'W', 'U', 62, 0x07}));
  auto [status, serr] = m_.autofocusGetStatus(view);
  ASSERT_EQ(serr, nullptr);
  EXPECT_TRUE(status.inRange);
  EXPECT_EQ(m_.autofocusToString(view), "WDI autofocus 77 (FW 11.2.0.0) at 127.0.0.1:" + std::to_string(peer_.Port()));

  // Freed: the handle no longer reaches anything, and the sensor hangs up.
  ASSERT_EQ(wdi_.free(handle_), nullptr);
  ASSERT_TRUE(peer_.WaitForHangup());
  EXPECT_NE(m_.autofocusSetZero(view), nullptr);
  EXPECT_EQ(wdi_.free(handle_), nullptr);
}

}  // namespace wdiprovidertest
