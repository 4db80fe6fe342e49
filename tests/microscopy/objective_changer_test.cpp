// The objective changer through the C boundary: locating the turret and the
// focus drive by their product identity, the change sequence with the focus
// retracted and returned to its datum, the fallback of firmware without the
// hard-stop search, the datum, and verification.
#include <chrono>

#include "dto/requests_connection.h"
#include "microscopy/microscope_fixture.h"

namespace microscopetest {

using OC = MicroscopeTest;

// Defaults match the simulated chain: turret at address 1, focus drive at address 2, axis 1.
// Passing 0 for an address leaves that device to be located by its product.
dto::ObjectiveChangerRequest Changer(int32_t id, int32_t turret = 1, int32_t focus = 2, int32_t axis = 1) {
  dto::ObjectiveChangerRequest r;
  r.interfaceId = id;
  r.turretAddress = turret;
  r.focusAddress = focus;
  r.focusAxis = axis;
  return r;
}

// Leaves focusOffset unset, so the focus is expected to come back exactly to its datum. A test
// that needs an offset fills it in on the returned request.
dto::ObjectiveChangerChangeRequest Change(int32_t id, int32_t objective) {
  dto::ObjectiveChangerChangeRequest r;
  r.interfaceId = id;
  r.turretAddress = 1;
  r.focusAddress = 2;
  r.focusAxis = 1;
  r.objective = objective;
  return r;
}

TEST_P(OC, DetectFindsBothDevicesAndLoadsTheDatum) {
  Identify();
  // Axis 2 is passed on purpose: it differs from the axis 1 expected in the answer, so an echoed
  // request would fail the check below.
  auto req = Changer(id_, 0, 0, 2);
  auto found = Get<dto::ObjectiveChangerCreateResponse>("objective_changer/detect", req);
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found.record.turret, 1);
  EXPECT_EQ(found.record.focusAddress, 2);
  EXPECT_EQ(found.record.focusAxis, 1);  // the request's focus axis is not used

  dto::ObjectiveChangerSetRequest datum;
  datum.interfaceId = id_;
  datum.turretAddress = 1;
  datum.focusAddress = 2;
  datum.focusAxis = 1;
  // Reading the log also empties it. Draining it here drops the traffic of identification and
  // detection, so the emptiness check below covers get_datum alone.
  Commands();
  auto value = Get<dto::DoubleResponse>("objective_changer/get_datum", datum);
  ASSERT_TRUE(value.ok()) << value.message();
  EXPECT_EQ(value.record.value, 50000);
  EXPECT_TRUE(Commands().empty());  // the changer loaded by detection is reused
}

TEST_P(OC, LocationFailuresTellNotFoundSeveralAndMismatch) {
  // Not identified: the connection is asked with a broadcast.
  auto req = Changer(id_, 0, 0);
  auto found = Get<dto::ObjectiveChangerCreateResponse>("objective_changer/detect", req);
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found.record.turret, 1);
  EXPECT_EQ(found.record.focusAddress, 2);

  // The focus drive's address given as the turret's.
  req = Changer(id_, 2, 0);
  auto a = Call("objective_changer/detect", req);
  EXPECT_EQ(Failure(a), Failure(dto::Errors::DeviceDetectionFailed,
                                "Device K-VTR with address 2 does not match (found device with device.id 50852)."));

  // Nobody answers the broadcast.
  for (int d = 1; d <= 4; d++) ASSERT_EQ(Control("next " + std::to_string(d) + " silence"), "OK");
  // Back to address 0 for the turret, so the search runs again instead of the address check made
  // just before.
  req = Changer(id_, 0, 0);
  a = Call("objective_changer/detect", req);
  EXPECT_EQ(Failure(a), Failure(dto::Errors::DeviceDetectionFailed, "Device K-VTR not found on the connection."));

  // Two identified turrets at 3 and 12: listed as text.
  ASSERT_EQ(Control("product 3 objective-turret"), "OK");
  // Moves the original turret from address 1 to 12, which leaves two turrets once device 3 has
  // taken the turret's product.
  ASSERT_EQ(Control("address 1 12"), "OK");
  // The expected message lists 12 before 3, the order given here and not ascending order.
  Identify({12, 3});
  a = Call("objective_changer/detect", req);
  EXPECT_EQ(Failure(a), Failure(dto::Errors::DeviceDetectionFailed,
                                "Multiple K-VTR devices found on the connection. Provide an address to specify one "
                                "(found 12, 3)."));
}

TEST_P(OC, ChangeToTheObjectiveInPlaceOnlyReturnsTheFocusToItsDatum) {
  Identify();
  Commands();
  auto req = Change(id_, 1);
  ASSERT_TRUE(Call("objective_changer/change", req).ok());
  // The filter keeps motion commands and drops queries and polls. The single remaining entry shows
  // that the focus is not retracted and the turret is not turned when objective 1 is already in
  // place.
  const auto moves = Only(Commands(), {"move", "home", "tools"});
  EXPECT_EQ(moves, (std::vector<std::string>{"2 1 move abs 50000"}));
  EXPECT_EQ(Control("get 2 1 pos"), "OK 50000");
}

TEST_P(OC, ChangeRetractsTurnsAndReturnsWithTheOffset) {
  Identify();
  Commands();
  auto req = Change(id_, 3);
  req.focusOffset = dto::value_ptr<dto::Measurement>(std::make_unique<dto::Measurement>());
  req.focusOffset->value = 100;  // native units
  ASSERT_TRUE(Call("objective_changer/change", req).ok());
  // Comparing whole vectors checks the order too: the focus must be down before the turret turns,
  // and may rise only afterwards. The last target is the datum plus the offset, 50000 + 100 =
  // 50100.
  EXPECT_EQ(Only(Commands(), {"move", "home", "tools"}),
            (std::vector<std::string>{"2 1 move min", "1 1 move index 3", "2 1 move abs 50100"}));
  EXPECT_EQ(Control("get 1 1 motion.index.num"), "OK 3");
  EXPECT_EQ(Control("get 2 1 pos"), "OK 50100");
}

TEST_P(OC, UnreferencedAxesAreHomedOnTheWay) {
  Identify();
  ASSERT_EQ(Control("unhome 2 1"), "OK");
  ASSERT_EQ(Control("unhome 1 1"), "OK");
  Commands();
  auto req = Change(id_, 2);
  ASSERT_TRUE(Call("objective_changer/change", req).ok());
  // Without a reference the focus is driven down by the hard-stop search in place of "move min",
  // and the turret is homed before it is indexed. The focus is homed only after the turn, since
  // homing it earlier would give up the retracted position.
  EXPECT_EQ(Only(Commands(), {"move", "home", "tools"}),
            (std::vector<std::string>{"2 1 tools gotolimit hardstop neg 1 0", "1 1 home", "1 1 move index 2",
                                      "2 1 home", "2 1 move abs 50000"}));
}

TEST_P(OC, FirmwareWithoutTheHardStopSearchFallsBackToTheApproachSpeed) {
  Identify();
  ASSERT_EQ(Control("legacyfocus 2"), "OK");
  ASSERT_EQ(Control("set 2 1 maxspeed 50000000"), "OK");  // the climb back takes a moment only
  ASSERT_EQ(Control("unhome 2 1"), "OK");
  Commands();
  auto req = Changer(id_);
  ASSERT_TRUE(Call("objective_changer/release", req).ok());
  const auto sent = Commands();
  // Here the filter also keeps the limit queries, to show the whole fallback: the search is tried
  // first, then the approach speed is read and passed as the speed argument of "move min", and a
  // relative move climbs back up.
  EXPECT_EQ(Only(sent, {"move", "tools", "get limit"}),
            (std::vector<std::string>{"2 1 get limit.home.offset", "2 1 tools gotolimit hardstop neg 1 0",
                                      "2 1 get limit.approach.maxspeed", "2 1 move min 2000",
                                      "2 1 move rel 1000000"}));
  // The relative move of 1000000 ends at position 1000000, so the retraction had reached 0.
  EXPECT_EQ(Control("get 2 1 pos"), "OK 1000000");
}

TEST_P(OC, AFocusThatNeverStallsNorStopsEndsTheRetractionInTimeout) {
  // The retraction's poll once went on without pause and without end.
  Identify();
  ASSERT_EQ(Control("legacyfocus 2"), "OK");
  ASSERT_EQ(Control("unhome 2 1"), "OK");
  auto req = Changer(id_);
  // Detection loads the datum now. Otherwise the release would first send "get limit.home.offset",
  // and the replies queued below would each fall one command too early.
  ASSERT_TRUE(Get<dto::ObjectiveChangerCreateResponse>("objective_changer/detect", req).ok());
  dto::SetInterfaceTimeoutRequest timeout;
  timeout.interfaceId = id_;
  timeout.timeout = 100;
  ASSERT_TRUE(Call("interface/set_timeout", timeout).ok());
  // The focus's answers to "warnings clear", "tools gotolimit ..." and "get
  // limit.approach.maxspeed" as the device gives them; "move min" is
  // answered without moving, and the axis stays busy.
  ASSERT_EQ(Control("busy 2 1 600000"), "OK");
  // Each entry is used up by one reply. The three zero delays let ordinary answers through, so
  // that the altered fourth one meets "move min".
  for (const char* line : {"next 2 delay 0", "next 2 delay 0", "next 2 delay 0", "next 2 data 0"})
    ASSERT_EQ(Control(line), "OK");
  Commands();
  const auto start = std::chrono::steady_clock::now();
  auto release = Call("objective_changer/release", req);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Failure(release),
            Failure(dto::Errors::Timeout, "The focus axis did not reach its lower end within 6000 ms."));
  EXPECT_GE(took, std::chrono::milliseconds(6000));
  EXPECT_LT(took, std::chrono::seconds(25));
  // One log serves both checks below. The polling bound works out at 6000 / 50 + 3 = 123
  // "warnings" commands, which a loop without a pause would far exceed.
  const auto sent = Commands();
  // The climb back, a "move rel", must not follow a retraction that failed.
  EXPECT_EQ(Only(sent, {"move"}), (std::vector<std::string>{"2 1 move min 2000"}));
  // Polls one idle-polling period (50 ms) apart.
  EXPECT_LE(Only(sent, {"warnings"}).size(), 6000u / 50 + 3);
}

TEST_P(OC, RefusalsAndFaults) {
  Identify();
  const long before = std::stol(Control("stats").substr(Control("stats").find("lines=") + 6));
  // The values just outside each end of the accepted range 1 to 4.
  for (int32_t objective : {0, 5}) {
    auto req = Change(id_, objective);
    auto a = Call("objective_changer/change", req);
    EXPECT_EQ(Failure(a), Failure(dto::Errors::InvalidArgument,
                                  "Objective argument must be in <1, 4> range (was " + std::to_string(objective) +
                                      ")."));
  }
  const std::string stats = Control("stats");
  // An unchanged line count shows that both refusals came before anything was sent to a device.
  EXPECT_EQ(std::stol(stats.substr(stats.find("lines=") + 6)), before);

  // A fault on the focus axis stops the sequence before anything moves.
  ASSERT_EQ(Control("warn 2 1 FS"), "OK");
  Commands();
  auto req = Change(id_, 2);
  auto a = Call("objective_changer/change", req);
  EXPECT_EQ(a.envelope.errorType, dto::Errors::MovementFailed);
  EXPECT_NE(a.envelope.errorMessage.find("Movement may have failed because fault was observed: "), std::string::npos);
  // Objective 2 is not the one in place, so without the fault this change would have moved both
  // axes.
  EXPECT_TRUE(Only(Commands(), {"move", "home", "tools"}).empty());
}

TEST_P(OC, TheDatumIsSetRoundedAndReadInAnyUnit) {
  Identify();
  dto::ObjectiveChangerSetRequest req;
  req.interfaceId = id_;
  req.turretAddress = 1;
  req.focusAddress = 2;
  req.focusAxis = 1;
  req.value = 12.34;
  req.unit = "Length:micrometres";  // 259.1 microsteps of 0.047625 um
  Commands();
  ASSERT_TRUE(Call("objective_changer/set_datum", req).ok());
  // 12.34 / 0.047625 is about 259.11, and the device is sent the whole number 259.
  EXPECT_EQ(Only(Commands(), {"set"}), (std::vector<std::string>{"2 1 set limit.home.offset 259"}));
  EXPECT_EQ(Control("get 2 1 limit.home.offset"), "OK 259");
  req.unit = "";
  auto native = Get<dto::DoubleResponse>("objective_changer/get_datum", req);
  ASSERT_TRUE(native.ok()) << native.message();
  EXPECT_EQ(native.record.value, 259);
  req.unit = "Length:micrometres";
  auto um = Get<dto::DoubleResponse>("objective_changer/get_datum", req);
  ASSERT_TRUE(um.ok()) << um.message();
  // The value read back is 259 * 0.047625 = 12.334875, not the 12.34 requested, because the
  // rounded datum is what is kept.
  EXPECT_NEAR(um.record.value, 259 * 0.047625, 1e-9);

  // A refused write keeps the datum.
  ASSERT_EQ(Control("next 2 reject BADDATA"), "OK");
  req.value = 1;
  req.unit = "";
  EXPECT_FALSE(Call("objective_changer/set_datum", req).ok());
  // Getting 259 and not 1 shows that the new value is not taken over before the device has
  // accepted it.
  native = Get<dto::DoubleResponse>("objective_changer/get_datum", req);
  EXPECT_EQ(native.record.value, 259);
}

TEST_P(OC, VerifyAcceptsTurretsAndWhatItCannotTell) {
  auto req = Changer(id_, 2);
  EXPECT_TRUE(Call("objective_changer/verify", req).ok());  // not identified
  Identify();
  // The same request passed a moment ago. Once the device is identified its product is known, and
  // the focus drive at address 2 can be refused.
  EXPECT_EQ(Failure(Call("objective_changer/verify", req)),
            Failure(dto::Errors::InvalidArgument, "Device with address 2 is not an K-VTR."));
  req = Changer(id_, 1);
  EXPECT_TRUE(Call("objective_changer/verify", req).ok());
  req = Changer(id_ + 1000, 1);  // no such connection
  EXPECT_TRUE(Call("objective_changer/verify", req).ok());
}

// Runs every test of the suite twice, with parameter 0 and with 1.
INSTANTIATE_TEST_SUITE_P(Modes, OC, ::testing::Values(0, 1), ModeName);

}  // namespace microscopetest
