// The autofocus of a microscope's focus axis against the simulated focus
// drive and turret, with the managers built in the test process: no
// autofocus sensor exists as a peer yet, so a small provider of the test's
// own is registered through the registry. Covered: the tracking moves and
// their time limit, stopping, the status, the tracking gains kept per
// objective in the focus axis's storage and pushed to the axis, the
// provider's objective kept in step with the turret, and unknown handles.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "deviceio/device_io_manager.h"
#include "microscopy/microscopy.h"
#include "support/device_world.h"

namespace autofocustest {
using namespace testsupport;

// The test's stand-in for an autofocus sensor: it records what it is told
// and answers what the test sets.
class TestProvider final : public ioc::AutofocusProvider {
 public:
  // GetStatus builds a new one of these for each call, so a status already handed to the manager
  // keeps its range even when the test changes the provider's own field afterwards.
  struct Status final : ioc::AutofocusProviderStatus {
    bool inRange = true;
    bool GetInRange() const override { return inRange; }
  };

  std::pair<int32_t, errors::Err> GetCurrentObjective() override {
    std::lock_guard l(lock);
    return {objective, nullptr};
  }
  // The value is derived from the number asked for, so an answer shows which objective the manager
  // meant: n = 2 gives a magnification of 20.
  std::pair<std::vector<dto::NamedParameter>, errors::Err> GetObjectiveParameters(int32_t n) override {
    std::lock_guard l(lock);
    dto::NamedParameter p;
    p.name = "magnification";
    p.value = 10.0 * n;
    return {{p}, nullptr};
  }
  std::pair<std::shared_ptr<const ioc::AutofocusProviderStatus>, errors::Err> GetStatus() override {
    std::lock_guard l(lock);
    auto s = std::make_shared<Status>();
    s->inRange = inRange;
    return {s, nullptr};
  }
  errors::Err IsReadyToFocus(const ioc::IsReadyToFocusOptions& options) override {
    std::lock_guard l(lock);
    // The flag is recorded before the range is judged, so a refused call leaves its trace too. Out
    // of range, the call passes just when the flag is set.
    lastIgnoreInRange = options.IgnoreInRange;
    if (!inRange && !options.IgnoreInRange) return errors::ErrInvalidOperation("Autofocus is out of range.");
    return nullptr;
  }
  // The two control loop gains are not accepted here. When a request carrying them succeeds, the
  // manager must have recognised those names itself instead of relying on this answer.
  bool IsValidParameter(const std::string& name) override { return name == "magnification"; }
  errors::Err SetCurrentObjective(int32_t n) override {
    std::lock_guard l(lock);
    objective = n;
    objectiveSets++;
    return nullptr;
  }
  errors::Err SetFocusZero() override {
    std::lock_guard l(lock);
    zeroes++;
    return nullptr;
  }
  errors::Err SetObjectiveParameters(int32_t n, const std::vector<dto::NamedParameter>& parameters) override {
    std::lock_guard l(lock);
    setFor = n;
    // Names are replaced on each call, not gathered over several, and the values are not kept, so
    // a test can check which parameters arrived but not their numbers.
    setNames.clear();
    for (const auto& p : parameters) setNames.push_back(p.name);
    return nullptr;
  }
  std::string ToString() override { return "Test sensor"; }

  // Held by each override that reads or writes the fields below. IsValidParameter and ToString
  // answer from constants and take no lock.
  std::mutex lock;
  // Starts at 1 to agree with the turret, which stands on index 1 when a test begins.
  int32_t objective = 1;
  int objectiveSets = 0;
  int zeroes = 0;
  bool inRange = true;
  bool lastIgnoreInRange = false;
  // Stays 0 until SetObjectiveParameters is called. The manager refuses objective 0, so 0 cannot
  // be mistaken for a recorded objective.
  int32_t setFor = 0;
  std::vector<std::string> setNames;
};

// Device 1 the turret, device 2 the focus drive.
class Autofocus : public ::testing::Test {
 protected:
  Autofocus()
      : w_(DeviceChainOptions{.devices = 2,
                              .axes = 1,
                              .extraArgs = {"--product", "1:objective-turret", "--product", "2:focus-drive"}}),
        io_(*w_.gateway, *w_.devices, *w_.storage),
        m_(*w_.gateway, *w_.units, *w_.devices, io_, *w_.storage) {}

  // Both devices must be identified and the provider registered before any test runs. A fatal
  // failure in here makes GoogleTest skip the test body, so no test works with a handle of 0.
  void SetUp() override {
    for (int32_t d : {1, 2}) {
      dto::DeviceIdentifyRequest req;
      req.interfaceId = w_.id;
      req.device = d;
      auto [identity, err] = w_.devices->identifyDevice(req);
      ASSERT_EQ(err, nullptr) << err->Message();
    }
    provider_ = std::make_shared<TestProvider>();
    handle_ = m_.RegisterAutofocusProvider(provider_);
    ASSERT_GT(handle_, 0);
  }

  // Fills the address fields that the autofocus requests have in common; R is any request type
  // that has them. The handle is read at the time of the call, so a test that registers again must
  // update handle_ first. A turret of 0 stands for a setup without one.
  template <class R>
  R View(int32_t turret = 1) {
    R r;
    r.providerId = handle_;
    r.interfaceId = w_.id;
    r.focusAddress = 2;
    r.focusAxis = 1;
    r.turretAddress = turret;
    return r;
  }
  // The commands received since the last call, bare polls left out.
  std::vector<std::string> Commands() {
    // Reading and then clearing makes each call the start of a new window. Tests therefore also
    // call this without using the result, to drop what earlier steps sent.
    std::string h = w_.chain.Control("history");
    EXPECT_EQ(w_.chain.Control("history clear"), "OK");
    std::vector<std::string> out;
    // The reply starts with "OK " and then the entries; three characters or fewer mean that
    // nothing was received.
    if (h.size() <= 3) return out;
    h = h.substr(3);
    size_t start = 0;
    for (;;) {
      const size_t bar = h.find(" | ", start);
      const std::string entry = h.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      // A kept entry needs at least two spaces: "2 1 stop" has two and stays, while a bare "2 1"
      // has one and is dropped.
      if (std::count(entry.begin(), entry.end(), ' ') > 1) out.push_back(entry);
      // The last entry has no separator behind it, so the end is tested only after the entry has
      // been taken.
      if (bar == std::string::npos) break;
      start = bar + 3;
    }
    return out;
  }
  // Compares whole commands, so "2 1 move track once" does not count as "2 1 move track". The flag
  // cases below depend on that to tell a single focus from a loop.
  static bool Has(const std::vector<std::string>& commands, const std::string& c) {
    return std::find(commands.begin(), commands.end(), c) != commands.end();
  }
  // The assertion returns from this helper alone: a failed store marks the test as failed, but the
  // test goes on.
  void Store(int32_t device, int32_t axis, const std::string& key, double value) {
    ASSERT_EQ(w_.storage->SetNumber({w_.id, device, axis}, key, value), nullptr);
  }

  // The order of these members matters. The managers are built from the gateway, devices and
  // storage of w_, and m_ also takes io_; C++ initialises members in the order they are declared
  // and destroys them in reverse.
  DeviceWorld w_;
  deviceio::deviceIOManager io_;
  microscopy::microscopyManager m_;
  std::shared_ptr<TestProvider> provider_;
  int32_t handle_ = 0;
};

TEST_F(Autofocus, FocusingSendsTheTrackingMoveThatTheFlagsAsk) {
  struct Case {
    bool scan, once;
    const char* command;
  };
  for (const Case& c : {Case{false, true, "2 1 move track once"}, Case{true, true, "2 1 move scan track once"},
                        Case{false, false, "2 1 move track"}, Case{true, false, "2 1 move scan track"}}) {
    auto req = View<dto::AutofocusFocusRequest>();
    req.scan = c.scan;
    req.once = c.once;
    // With -1 the single focus may take its full 200 ms, whereas a limit of 0 fails, as the next
    // test shows.
    req.timeout = -1;
    // Drops the commands of the setup or of the previous case, so that the match below can only
    // come from this focus call.
    Commands();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(m_.autofocusFocus(req), nullptr) << c.command;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(Has(Commands(), c.command)) << c.command;
    // The scan flag reaches the provider as IgnoreInRange: a scan may start while the sensor is
    // out of range, a plain focus may not.
    EXPECT_EQ(provider_->lastIgnoreInRange, c.scan);
    // Once waits for the move (200 ms on the simulated drive); a loop does not.
    if (c.once) {
      // The bound is 10 ms below the simulated move's length to leave room for timer differences.
      EXPECT_GE(took, std::chrono::milliseconds(190)) << c.command;
    }
    // Ends the endless tracking of the loop cases so the next case starts from an idle axis. After
    // a single focus the move is already over and the call must still succeed.
    ASSERT_EQ(m_.autofocusStopLoop(View<dto::EmptyAutofocusRequest>()), nullptr);
  }
}

TEST_F(Autofocus, ATimeLimitThatPassesStopsTheAxisAndFails) {
  auto req = View<dto::AutofocusFocusRequest>();
  req.once = true;
  // A limit of 0 has passed long before the 200 ms move can end, so the timeout is certain.
  req.timeout = 0;
  Commands();
  errors::Err err = m_.autofocusFocus(req);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::Timeout);
  EXPECT_EQ(err->Message(), "The autofocus operation timed out.");
  // Returning the error is not enough: the axis must also be told to stop, or it would go on
  // tracking after the caller was told of the failure.
  EXPECT_TRUE(Has(Commands(), "2 1 stop"));

  // A sensor that cannot focus: nothing moves.
  provider_->inRange = false;
  // Lifting the limit makes sure that the error now comes from the range check and not from the
  // clock.
  req.timeout = -1;
  err = m_.autofocusFocus(req);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "Autofocus is out of range.");
  // Looks for the word alone, so that no kind of move, with or without scan, gets through.
  for (const std::string& c : Commands()) EXPECT_EQ(c.find("move"), std::string::npos) << c;
}

TEST_F(Autofocus, AFaultDuringTrackingNamesTheTrackingLimits) {
  auto req = View<dto::AutofocusFocusRequest>();
  ASSERT_EQ(m_.autofocusFocus(req), nullptr);  // the loop runs
  // The fault is set while the loop runs, after the focus call has returned without waiting.
  // Stopping is then the first call that can report it.
  ASSERT_EQ(w_.chain.Control("fault 2 1 FS"), "OK");
  errors::Err err = m_.autofocusStopLoop(View<dto::EmptyAutofocusRequest>());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::MovementFailed);
  // Only the flag and the explanation after it are compared; the start of the message is left
  // open.
  EXPECT_NE(err->Message().find("(FS). The autofocus loop has either reached the tracking limits or moved out of range."),
            std::string::npos)
      << err->Message();
}

TEST_F(Autofocus, StoppingAnIdleAxisOnlyAsksItsStatus) {
  ASSERT_EQ(m_.autofocusStopLoop(View<dto::EmptyAutofocusRequest>()), nullptr);  // loads nothing
  Commands();
  ASSERT_EQ(m_.autofocusStopLoop(View<dto::EmptyAutofocusRequest>()), nullptr);
  // Commands leaves out bare polls, so an empty list means the idle axis was asked for its status
  // and got no stop.
  EXPECT_TRUE(Commands().empty());
  auto req = View<dto::AutofocusFocusRequest>();
  ASSERT_EQ(m_.autofocusFocus(req), nullptr);
  Commands();
  ASSERT_EQ(m_.autofocusStopLoop(View<dto::EmptyAutofocusRequest>()), nullptr);
  EXPECT_TRUE(Has(Commands(), "2 1 stop"));
}

TEST_F(Autofocus, StatusJoinsTheAxisSettleStateAndTheSensorRange) {
  auto status = m_.autofocusGetStatus(View<dto::EmptyAutofocusRequest>());
  ASSERT_EQ(status.second, nullptr);
  EXPECT_TRUE(status.first.inFocus);
  EXPECT_TRUE(status.first.inRange);
  // The two answers have separate sources: this setting on the axis decides inFocus, the provider
  // decides inRange. Both are turned off to show that each is passed on.
  ASSERT_EQ(w_.chain.Control("set 2 1 motion.tracking.settle.tolerance.met 0"), "OK");
  provider_->inRange = false;
  status = m_.autofocusGetStatus(View<dto::EmptyAutofocusRequest>());
  ASSERT_EQ(status.second, nullptr);
  EXPECT_FALSE(status.first.inFocus);
  EXPECT_FALSE(status.first.inRange);

  ASSERT_EQ(m_.autofocusSetZero(View<dto::EmptyAutofocusRequest>()), nullptr);
  EXPECT_EQ(provider_->zeroes, 1);
}

TEST_F(Autofocus, StoredGainsReachTheAxisOnlyWhenTheyDiffer) {
  // Objective 1 is in place (the turret stands on index 1).
  Store(2, 1, "quarn.microscope.af.obj.1.kp", 0.5005);
  // A decoy: objective 2 is not in place, so its 0.9 must not reach the axis.
  Store(2, 1, "quarn.microscope.af.obj.2.kp", 0.9);
  Commands();
  ASSERT_EQ(m_.autofocusSyncParamsRequest(View<dto::EmptyAutofocusRequest>()), nullptr);
  std::vector<std::string> sent = Commands();
  EXPECT_TRUE(Has(sent, "2 1 get motion.tracking.kp motion.tracking.ki"));
  // The axis holds 0.5 at the start. The stored 0.5005 is only 0.0005 away and counts as equal, so
  // the gains are read but none is written.
  for (const std::string& c : sent) EXPECT_EQ(c.find("set motion.tracking"), std::string::npos) << c;

  // Now the distance is 0.002, which is enough to be sent. The tolerance therefore lies between
  // 0.0005 and 0.002.
  Store(2, 1, "quarn.microscope.af.obj.1.kp", 0.502);
  Store(2, 1, "quarn.microscope.af.obj.1.ki", 0.125);
  ASSERT_EQ(m_.autofocusSyncParamsRequest(View<dto::EmptyAutofocusRequest>()), nullptr);
  sent = Commands();
  EXPECT_TRUE(Has(sent, "2 1 set motion.tracking.kp 0.502"));
  EXPECT_TRUE(Has(sent, "2 1 set motion.tracking.ki 0.125"));
  // Reads the gain back from the simulated axis, which shows that the command was accepted and not
  // merely sent.
  EXPECT_EQ(w_.chain.Control("get 2 1 motion.tracking.kp"), "OK 0.502");
}

TEST_F(Autofocus, ObjectiveParametersGoToStorageAndToTheSensor) {
  auto get = View<dto::AutofocusGetObjectiveParamsRequest>();
  get.objective = 2;
  auto [empty, gerr] = m_.autofocusGetObjectiveParams(get);
  ASSERT_EQ(gerr, nullptr);
  // The two gains come first and the provider's own parameters follow. The checks below go by
  // position and need this order.
  ASSERT_EQ(empty.size(), 3u);
  EXPECT_EQ(empty[0].name, "control_loop_kp");
  // A gain that was never stored is still listed, but without a value, so a caller can tell unset
  // from zero.
  EXPECT_FALSE(empty[0].value.has_value());
  EXPECT_EQ(empty[1].name, "control_loop_ki");
  EXPECT_FALSE(empty[1].value.has_value());
  EXPECT_EQ(empty[2].name, "magnification");
  EXPECT_EQ(empty[2].value, 20.0);

  auto set = View<dto::AutofocusSetObjectiveParamsRequest>();
  set.objective = 2;
  for (auto [name, value] : {std::pair<const char*, double>{"control_loop_kp", 1.5}, {"control_loop_ki", 0.75},
                             {"magnification", 20}}) {
    auto p = std::make_unique<dto::NamedParameter>();
    p->name = name;
    p->value = value;
    set.parameters.emplace_back(std::move(p));
  }
  ASSERT_EQ(m_.autofocusSetObjectiveParams(set), nullptr);
  EXPECT_EQ(provider_->setFor, 2);
  // The provider is told of all three parameters, including the two gains that the manager stores
  // itself.
  EXPECT_EQ(provider_->setNames, (std::vector<std::string>{"control_loop_kp", "control_loop_ki", "magnification"}));
  // The key carries the objective's number and belongs to the focus axis, device 2 axis 1, not to
  // the turret.
  EXPECT_EQ(w_.storage->GetNumber({w_.id, 2, 1}, "quarn.microscope.af.obj.2.kp").first, 1.5);
  auto [stored, serr] = m_.autofocusGetObjectiveParams(get);
  ASSERT_EQ(serr, nullptr);
  EXPECT_EQ(stored[0].value, 1.5);
  EXPECT_EQ(stored[1].value, 0.75);
  // Objective 1 is in place: the gains of 2 are not pushed.
  EXPECT_EQ(w_.chain.Control("get 2 1 motion.tracking.kp"), "OK 0.5");

  // A parameter without value erases the stored gain.
  set.parameters.erase(set.parameters.begin() + 1, set.parameters.end());
  // Only control_loop_kp is left in the list at this point; it keeps its name and loses its value.
  set.parameters[0]->value.reset();
  ASSERT_EQ(m_.autofocusSetObjectiveParams(set), nullptr);
  auto [missing, merr] = w_.storage->GetNumber({w_.id, 2, 1}, "quarn.microscope.af.obj.2.kp");
  ASSERT_NE(merr, nullptr);
  // This error shows that the key is gone, which a stored zero would not give.
  EXPECT_EQ(merr->Type(), dto::Errors::NoValueForKey);

  // Refusals.
  set.parameters[0]->name = "exposure";
  errors::Err err = m_.autofocusSetObjectiveParams(set);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::InvalidArgument);
  EXPECT_EQ(err->Message(), "Invalid parameter: exposure");
  // The parameter is still named "exposure", yet the message below is about the objective: its
  // number is checked before the names.
  set.objective = 0;
  err = m_.autofocusSetObjectiveParams(set);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "Objective number must be greater than 0");
}

TEST_F(Autofocus, GainsOfTheObjectiveInPlaceArePushedWhenSet) {
  auto set = View<dto::AutofocusSetObjectiveParamsRequest>();
  set.objective = 1;
  auto p = std::make_unique<dto::NamedParameter>();
  p->name = "control_loop_kp";
  p->value = 0.75;
  set.parameters.emplace_back(std::move(p));
  ASSERT_EQ(m_.autofocusSetObjectiveParams(set), nullptr);
  // No sync request comes in between, so setting the gain of the objective in place must itself
  // have pushed it.
  EXPECT_EQ(w_.chain.Control("get 2 1 motion.tracking.kp"), "OK 0.75");
}

TEST_F(Autofocus, AMalformedStorageLineFailsWithTheLine) {
  // The key has the prefix and ending of a gain, but "x" stands where the objective's number
  // belongs.
  ASSERT_EQ(w_.storage->SetStorage({w_.id, 2, 1}, "quarn.microscope.af.obj.x.kp", "1", false), nullptr);
  errors::Err err = m_.autofocusSyncParamsRequest(View<dto::EmptyAutofocusRequest>());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::InvalidData);
  // The message repeats key and value as a set line, so the bad record can be found in the
  // storage.
  EXPECT_EQ(err->Message(), "cannot parse data: set quarn.microscope.af.obj.x.kp 1");
}

TEST_F(Autofocus, TheSensorFollowsTheTurret) {
  ASSERT_EQ(w_.chain.Control("set 1 1 pos 20000"), "OK");  // objective 3
  ASSERT_EQ(m_.autofocusSyncParamsRequest(View<dto::EmptyAutofocusRequest>()), nullptr);
  EXPECT_EQ(provider_->objective, 3);
  // Without a turret objective 1 is in place.
  ASSERT_EQ(m_.autofocusSyncParamsRequest(View<dto::EmptyAutofocusRequest>(0)), nullptr);
  EXPECT_EQ(provider_->objective, 1);

  // An objective change moves the sensor along.
  ASSERT_EQ(m_.autofocusSyncParamsRequest(View<dto::EmptyAutofocusRequest>()), nullptr);
  // The sync above put the sensor back on 3, since the turret has not moved. The 2 expected below
  // can thus only come from the change itself. This request names no provider handle, and the
  // sensor follows all the same.
  dto::ObjectiveChangerChangeRequest change;
  change.interfaceId = w_.id;
  change.turretAddress = 1;
  change.focusAddress = 2;
  change.focusAxis = 1;
  change.objective = 2;
  ASSERT_EQ(m_.objectiveChangerChangeRequest(change), nullptr);
  EXPECT_EQ(provider_->objective, 2);
}

TEST_F(Autofocus, UnknownProvidersAreRefused) {
  auto [removed, found] = m_.RemoveAutofocusProvider(handle_);
  ASSERT_TRUE(found);
  EXPECT_EQ(removed, provider_);
  EXPECT_FALSE(m_.GetAutofocusProvider(handle_).second);
  errors::Err err = m_.autofocusSetZero(View<dto::EmptyAutofocusRequest>());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::InvalidOperation);
  EXPECT_EQ(err->Message(), "Autofocus provider with id " + std::to_string(handle_) + " not found.");
  // The description has no error to return, so an unknown handle is put into the text.
  EXPECT_EQ(m_.autofocusToString(View<dto::EmptyAutofocusRequest>()), "Unknown provider " + std::to_string(handle_));
  const int32_t again = m_.RegisterAutofocusProvider(provider_);
  // The same provider gets a new handle, so a handle kept from before the removal does not reach
  // it again.
  EXPECT_NE(again, handle_);
  // View reads this field, so it has to be updated before the next request is built.
  handle_ = again;
  EXPECT_EQ(m_.autofocusToString(View<dto::EmptyAutofocusRequest>()), "Test sensor");
}

}  // namespace autofocustest
