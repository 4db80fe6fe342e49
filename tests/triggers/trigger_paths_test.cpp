// Trigger paths through the C boundary, in both encodings, against the
// simulated chain: the exact command each request sends, refusals before
// anything is sent, rejections mapped to NotSupported, states read back
// through "trigger print" and "trigger show", and labels kept in the
// device's storage.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "dto/requests_settings.h"
#include "dto/requests_triggers.h"
#include "support/chain_fixture.h"

namespace triggerpathstest {
using namespace testsupport;

// Sends trigger requests to device 1 without identifying it, so values go out in native units and
// unit conversion is refused. For and Device build the requests, CallPath or CallFor runs them,
// and the tests look at the answer, at the last command the simulator received and at its line
// count. State set on the simulator or stored in the device lasts from one call to the next within
// a test. A "next 1 ..." control arranges a coming answer of device 1, so it has to be given just
// before the call it is meant for.
class TriggerPaths : public ChainTest {
 protected:
  // Takes the number that follows "lines=" in the simulator's statistics; the 6 skips that text,
  // and stol stops at the first character that is not part of a number. Tests compare two
  // readings, never the absolute value.
  long Lines() {
    const std::string stats = chain_.Control("stats");
    return std::stol(stats.substr(stats.find("lines=") + 6));
  }
  // The trigger number is passed on unchecked, which lets tests ask for 0, -1 or a trigger beyond
  // those the device has.
  template <class R>
  R For(int32_t trigger) {
    R r;
    r.interfaceId = id_;
    r.device = 1;
    r.triggerNumber = trigger;
    return r;
  }
  // For paths that concern the whole device and so carry no trigger number.
  dto::DeviceEmptyRequest Device() {
    dto::DeviceEmptyRequest r;
    r.interfaceId = id_;
    r.device = 1;
    return r;
  }
};

// Each configuration request against the exact command it sends, on a
// device that is not identified (values in native units).
TEST_P(TriggerPaths, RequestsSendTheirExactCommands) {
  // The requests are of different types, so each is made on the heap and handed over as a pointer
  // to their common base. That lets one table and one loop serve them all.
  struct Case {
    const char* path;
    std::function<std::unique_ptr<dto::Message>()> make;
    const char* command;
  };
  // A count of 0 means no limit and is left out of the command: 0 gives "trigger 1 enable" and 5
  // gives "trigger 1 enable 5".
  auto enable = [this](int32_t count) {
    auto r = std::make_unique<dto::TriggerEnableRequest>(For<dto::TriggerEnableRequest>(1));
    r->count = count;
    return r;
  };
  // Serves both the plain and the encoder distance paths, which take the same request and differ
  // only in the word "encoder" in the command.
  auto distance = [this](double d) {
    auto r = std::make_unique<dto::TriggerFireWhenDistanceTravelledRequest>(
        For<dto::TriggerFireWhenDistanceTravelledRequest>(1));
    r->axis = 1;
    r->distance = d;
    return r;
  };
  // Without a unit, distances lose their fraction towards zero: 12.7 goes out as 12 and -3.9 as
  // -3. This differs from a converted distance on an identified device, which is rounded to the
  // nearest whole step.
  const std::vector<Case> cases = {
      {"trigger/enable", [&] { return enable(0); }, "trigger 1 enable"},
      {"trigger/enable", [&] { return enable(5); }, "trigger 1 enable 5"},
      {"trigger/disable",
       [&] { return std::make_unique<dto::TriggerEmptyRequest>(For<dto::TriggerEmptyRequest>(2)); },
       "trigger 2 disable"},
      {"trigger/fire_when_distance_travelled", [&] { return distance(12.7); }, "trigger 1 when 1 dist 12"},
      {"trigger/fire_when_distance_travelled", [&] { return distance(-3.9); }, "trigger 1 when 1 dist -3"},
      {"trigger/fire_when_encoder_distance_travelled", [&] { return distance(100); },
       "trigger 1 when 1 encoder dist 100"},
      {"trigger/fire_when_io",
       [&] {
         auto r = std::make_unique<dto::TriggerFireWhenIoRequest>(For<dto::TriggerFireWhenIoRequest>(1));
         r->portType = dto::AsciiIoPortType::DigitalInput;
         r->channel = 2;
         r->triggerCondition = dto::AsciiTriggerCondition::EQ;
         r->value = 1;
         return r;
       },
       "trigger 1 when io di 2 == 1"},
      {"trigger/fire_when_setting",
       [&] {
         auto r = std::make_unique<dto::TriggerFireWhenSettingRequest>(For<dto::TriggerFireWhenSettingRequest>(3));
         r->axis = 2;
         r->setting = "pos";
         r->triggerCondition = dto::AsciiTriggerCondition::GE;
         // A setting value keeps its fraction, unlike a distance: 2.5 goes out as "2.5".
         r->value = 2.5;
         return r;
       },
       "trigger 3 when 2 pos >= 2.5"},
      {"trigger/fire_when_setting_absolute",
       [&] {
         // Same request type as the plain setting condition; the path alone adds "abs", between
         // the axis and the name. Axis 0 is written out, and NE becomes "<>".
         auto r = std::make_unique<dto::TriggerFireWhenSettingRequest>(For<dto::TriggerFireWhenSettingRequest>(3));
         r->axis = 0;
         r->setting = "_internal";
         r->triggerCondition = dto::AsciiTriggerCondition::NE;
         r->value = 7;
         return r;
       },
       "trigger 3 when 0 abs _internal <> 7"},
      {"trigger/on_fire_set",
       [&] {
         auto r = std::make_unique<dto::TriggerOnFireSetRequest>(For<dto::TriggerOnFireSetRequest>(1));
         r->action = dto::AsciiTriggerAction::A;
         r->axis = 1;
         r->setting = "pos";
         r->operation = dto::AsciiTriggerOperation::IncrementBy;
         r->value = 10;
         return r;
       },
       "trigger 1 action a 1 pos += 10"},
      {"trigger/on_fire_set_to_setting",
       [&] {
         // The word "setting" before the source is what makes the device read "2 pos" as a setting
         // to copy from and not as a plain value.
         auto r = std::make_unique<dto::TriggerOnFireSetToSettingRequest>(
             For<dto::TriggerOnFireSetToSettingRequest>(1));
         r->action = dto::AsciiTriggerAction::B;
         r->axis = 0;
         r->setting = "x.y";
         r->operation = dto::AsciiTriggerOperation::DecrementBy;
         r->fromAxis = 2;
         r->fromSetting = "pos";
         return r;
       },
       "trigger 1 action b 0 x.y -= setting 2 pos"},
      {"trigger/clear_action",
       [&] { return std::make_unique<dto::TriggerClearActionRequest>(For<dto::TriggerClearActionRequest>(1)); },
       "trigger 1 action none"},
      {"trigger/clear_action",
       [&] {
         auto r = std::make_unique<dto::TriggerClearActionRequest>(For<dto::TriggerClearActionRequest>(1));
         r->action = dto::AsciiTriggerAction::B;
         return r;
       },
       "trigger 1 action b none"},
  };
  for (const auto& c : cases) {
    // Keeps the request alive for the whole call, which gets only a bare pointer to it.
    auto request = c.make();
    auto answer = CallPath(c.path, request.get(), mode());
    EXPECT_TRUE(answer.ok()) << c.command << ": " << answer.envelope.errorMessage;
    // Comparing the whole text also catches a wrong trigger number, axis or operator, which a
    // successful answer alone would not show.
    EXPECT_EQ(LastCommand(), c.command) << c.path;
  }
}

// Refused with InvalidArgument before anything is sent.
TEST_P(TriggerPaths, RefusalsSendNothing) {
  struct Case {
    const char* path;
    std::function<std::unique_ptr<dto::Message>()> make;
    const char* message;
  };
  // The command is a plain "stop", so that the action is the only ground for refusal.
  auto onFire = [this](dto::AsciiTriggerAction a) {
    auto r = std::make_unique<dto::TriggerOnFireRequest>(For<dto::TriggerOnFireRequest>(1));
    r->action = a;
    r->command = "stop";
    return r;
  };
  // Leaves the condition and value at their defaults; the cases that use it are refused for the
  // name or the unit.
  auto setting = [this](std::string name) {
    auto r = std::make_unique<dto::TriggerFireWhenSettingRequest>(For<dto::TriggerFireWhenSettingRequest>(1));
    r->axis = 1;
    r->setting = std::move(name);
    return r;
  };
  // Where a case sets no action, the default is ALL, so a caller who forgets to choose one gets
  // the same refusal as one who asks for ALL. ALL is accepted only where actions are cleared.
  const std::vector<Case> cases = {
      {"trigger/on_fire", [&] { return onFire(dto::AsciiTriggerAction::All); }, "Trigger Action cannot be 'ALL'"},
      {"trigger/on_fire_set",
       [&] { return std::make_unique<dto::TriggerOnFireSetRequest>(For<dto::TriggerOnFireSetRequest>(1)); },
       "Trigger Action cannot be 'ALL'"},
      {"trigger/on_fire_set_to_setting",
       [&] {
         return std::make_unique<dto::TriggerOnFireSetToSettingRequest>(For<dto::TriggerOnFireSetToSettingRequest>(1));
       },
       "Trigger Action cannot be 'ALL'"},
      {"trigger/fire_when_io",
       [&] { return std::make_unique<dto::TriggerFireWhenIoRequest>(For<dto::TriggerFireWhenIoRequest>(1)); },
       "Port type must be specified."},
      {"trigger/fire_when_io",
       [&] {
         auto r = std::make_unique<dto::TriggerFireWhenIoRequest>(For<dto::TriggerFireWhenIoRequest>(1));
         // A number that is no accepted port type gets the same message as a port type that was
         // not set.
         r->portType = static_cast<dto::AsciiIoPortType>(5);
         return r;
       },
       "Port type must be specified."},
      // A setting name is one word: a line break would send a second command.
      {"trigger/fire_when_setting", [&] { return setting("pos\n/1 0 stop"); },
       "Setting name \"pos\\n/1 0 stop\" must be a single word without blanks or control characters."},
      {"trigger/fire_when_setting", [&] { return setting("pos 5 set"); },
       "Setting name \"pos 5 set\" must be a single word without blanks or control characters."},
      {"trigger/fire_when_setting", [&] {
         // The name is valid here. The unit is what fails, because a device that has not been
         // identified gives nothing to convert with.
         auto r = setting("pos");
         r->unit = "Length:millimetres";
         return r;
       },
       "Unit conversion is not supported for unidentified devices"},
      {"trigger/fire_when_distance_travelled",
       [&] {
         auto r = std::make_unique<dto::TriggerFireWhenDistanceTravelledRequest>(
             For<dto::TriggerFireWhenDistanceTravelledRequest>(1));
         r->axis = 1;
         // A finite number, but far beyond any whole number the command can carry. The range has
         // to be checked before the fraction is cut off, since converting such a double to an
         // integer type is undefined in C++.
         r->distance = 1e300;
         return r;
       },
       "The distance 1e+300 is out of range for the device."},
      {"trigger/get_state",
       [&] { return std::make_unique<dto::TriggerEmptyRequest>(For<dto::TriggerEmptyRequest>(0)); },
       "Trigger number must be 1 or more (got 0)."},
      {"trigger/get_enabled_state",
       [&] { return std::make_unique<dto::TriggerEmptyRequest>(For<dto::TriggerEmptyRequest>(-1)); },
       "Trigger number must be 1 or more (got -1)."},
  };
  for (const auto& c : cases) {
    // Counted for each case, so a request that was refused only after a line went out is reported
    // with its own message.
    const long before = Lines();
    auto request = c.make();
    auto answer = CallPath(c.path, request.get(), mode());
    ASSERT_FALSE(answer.ok()) << c.message;
    EXPECT_EQ(answer.envelope.errorType, dto::Errors::InvalidArgument) << c.message;
    // The exact text matters for the name with a line break: the message shows it as the two
    // characters \n, so the error itself stays on one line.
    EXPECT_EQ(answer.envelope.errorMessage, c.message);
    EXPECT_EQ(Lines(), before) << c.message;
  }

  // A value that is not finite (only BSON carries one) never reaches the
  // device; it went out as "NaN".
  if (mode() == 0) {
    const long before = Lines();
    auto io = For<dto::TriggerFireWhenIoRequest>(1);
    io.portType = dto::AsciiIoPortType::AnalogInput;
    io.channel = 1;
    // NaN compares false with everything, so a simple range test would let it through; it needs a
    // check of its own.
    io.value = NAN;
    auto answer = CallPath("trigger/fire_when_io", &io, mode());
    EXPECT_EQ(answer.envelope.errorType, dto::Errors::InvalidArgument);
    EXPECT_EQ(answer.envelope.errorMessage, "The value NaN cannot be sent to the device: it is not a finite number.");
    auto set = For<dto::TriggerOnFireSetRequest>(1);
    set.action = dto::AsciiTriggerAction::A;
    set.axis = 1;
    set.setting = "maxspeed";
    // Infinity is tried on a second path, so the check is shown to cover set actions as well as
    // conditions. The message writes it as "+Inf".
    set.value = INFINITY;
    answer = CallPath("trigger/on_fire_set", &set, mode());
    EXPECT_EQ(answer.envelope.errorMessage, "The value +Inf cannot be sent to the device: it is not a finite number.");
    EXPECT_EQ(Lines(), before);
  }
}

TEST_P(TriggerPaths, ADeviceWithoutTheCommandAnswersNotSupported) {
  // Arranges one rejection only, for the next command to device 1. The rejection is used up by the
  // enable below, so each later one has to be arranged again.
  ASSERT_EQ(chain_.Control("next 1 reject BADCOMMAND"), "OK");
  auto req = For<dto::TriggerEnableRequest>(1);
  auto answer = CallPath("trigger/enable", &req, mode());
  EXPECT_EQ(answer.envelope.errorType, dto::Errors::NotSupported);
  EXPECT_EQ(answer.envelope.errorMessage,
            "The specified device does not support this trigger functionality: Command \"trigger 1 enable\" "
            "rejected: BADCOMMAND: The command or setting was incorrect or invalid; a firmware update may be "
            "required.");

  // Other rejections pass unchanged; so do the reads.
  ASSERT_EQ(chain_.Control("next 1 reject BADDATA"), "OK");
  answer = CallPath("trigger/enable", &req, mode());
  EXPECT_EQ(answer.envelope.errorType, dto::Errors::BadData);
  ASSERT_EQ(chain_.Control("next 1 reject BADCOMMAND"), "OK");
  auto dev = Device();
  auto shown = CallFor<dto::TriggerEnabledStates>("triggers/get_enabled_states", &dev, mode());
  EXPECT_EQ(shown.error(), dto::Errors::NotSupported);
  // Only the start of the message is compared; the rest quotes the rejected command and differs
  // between requests.
  EXPECT_EQ(shown.message().rfind("The specified device does not support this trigger functionality: ", 0), 0u)
      << shown.message();
}

TEST_P(TriggerPaths, StatesAreReadBackFromPrintAndShow) {
  // Gives trigger 1 a condition, an action and a count of 3, and enables trigger 3 without a
  // count. Trigger 2 is left alone between them, so lines or words assigned to the wrong trigger
  // would show.
  auto condition = For<dto::TriggerFireWhenSettingRequest>(1);
  condition.axis = 1;
  condition.setting = "pos";
  condition.triggerCondition = dto::AsciiTriggerCondition::GT;
  condition.value = 1000;
  ASSERT_TRUE(CallPath("trigger/fire_when_setting", &condition, mode()).ok());
  auto action = For<dto::TriggerOnFireSetRequest>(1);
  action.action = dto::AsciiTriggerAction::A;
  action.axis = 1;
  action.setting = "pos";
  action.operation = dto::AsciiTriggerOperation::IncrementBy;
  action.value = 10;
  ASSERT_TRUE(CallPath("trigger/on_fire_set", &action, mode()).ok());
  auto enable = For<dto::TriggerEnableRequest>(1);
  enable.count = 3;
  ASSERT_TRUE(CallPath("trigger/enable", &enable, mode()).ok());
  auto enable3 = For<dto::TriggerEnableRequest>(3);
  ASSERT_TRUE(CallPath("trigger/enable", &enable3, mode()).ok());

  auto one = For<dto::TriggerEmptyRequest>(1);
  auto state = CallFor<dto::AsciiTriggerState>("trigger/get_state", &one, mode());
  ASSERT_TRUE(state.ok()) << state.message();
  EXPECT_EQ(state.record.condition, "when 1 pos > 1000");
  EXPECT_EQ(state.record.actions, (std::vector<std::string>{"action a 1 pos += 10"}));
  EXPECT_TRUE(state.record.enabled);
  EXPECT_EQ(state.record.firesTotal, 3);
  // Nothing has fired yet, so the remaining count still equals the total.
  EXPECT_EQ(state.record.firesRemaining, 3);

  auto dev = Device();
  auto all = CallFor<dto::TriggerStates>("triggers/get_trigger_states", &dev, mode());
  ASSERT_TRUE(all.ok()) << all.message();
  // The simulated device has six triggers. The list is in trigger order and starts at 0, so
  // states[0] is trigger 1 and states[2] is trigger 3.
  ASSERT_EQ(all.record.states.size(), 6u);
  EXPECT_EQ(all.record.states[0]->condition, "when 1 pos > 1000");
  EXPECT_EQ(all.record.states[0]->firesRemaining, 3);
  EXPECT_FALSE(all.record.states[1]->enabled);
  // A disabled trigger has a total of 0, while one enabled without a limit has -1 for both counts.
  // A caller must look at the sign before counting down.
  EXPECT_EQ(all.record.states[1]->firesTotal, 0);
  EXPECT_TRUE(all.record.states[2]->enabled);
  EXPECT_EQ(all.record.states[2]->firesTotal, -1);
  EXPECT_EQ(all.record.states[2]->firesRemaining, -1);

  auto enabled = CallFor<dto::TriggerEnabledStates>("triggers/get_enabled_states", &dev, mode());
  ASSERT_TRUE(enabled.ok()) << enabled.message();
  ASSERT_EQ(enabled.record.states.size(), 6u);
  EXPECT_EQ(enabled.record.states[0]->firesRemaining, 3);
  EXPECT_FALSE(enabled.record.states[1]->enabled);
  EXPECT_EQ(enabled.record.states[2]->firesRemaining, -1);

  auto three = For<dto::TriggerEmptyRequest>(3);
  auto single = CallFor<dto::AsciiTriggerEnabledState>("trigger/get_enabled_state", &three, mode());
  ASSERT_TRUE(single.ok());
  EXPECT_TRUE(single.record.enabled);
  // Trigger 7 passes the check that a number is 1 or more, and that it doesn't exist is known only
  // from the device's answer. The error is therefore InvalidData, not the InvalidArgument that 0
  // and -1 get.
  auto seven = For<dto::TriggerEmptyRequest>(7);
  single = CallFor<dto::AsciiTriggerEnabledState>("trigger/get_enabled_state", &seven, mode());
  EXPECT_EQ(single.error(), dto::Errors::InvalidData);
  EXPECT_EQ(single.message(), "Data not available for trigger 7");

  // "trigger show" data the library cannot read fails the whole list.
  ASSERT_EQ(chain_.Control("next 1 data e x 5"), "OK");
  enabled = CallFor<dto::TriggerEnabledStates>("triggers/get_enabled_states", &dev, mode());
  EXPECT_EQ(enabled.message(), "Cannot parse trigger state x");
  EXPECT_TRUE(enabled.record.states.empty());
}

// "trigger show" data is read once however many words it has: a reply of
// 64000 words once took two minutes, read again for every trigger.
TEST_P(TriggerPaths, AShowReplyOfManyWordsIsReadInOnePass) {
  auto dev = Device();
  // The simulator makes the whole reply before its first line goes out,
  // which on a loaded machine can take longer than the default time limit
  // of 1 s: the bound here is the overall time below.
  dto::SetInterfaceTimeoutRequest timeout;
  timeout.interfaceId = id_;
  // In milliseconds, and equal to the 30 s bound below, so that a slow simulator isn't reported as
  // a timeout first.
  timeout.timeout = 30000;
  ASSERT_TRUE(CallPath("interface/set_timeout", &timeout, mode()).ok());
  ASSERT_EQ(chain_.Control("next 1 words 60000 5"), "OK");
  // A steady clock is needed here, because a change to the system time during the call would
  // distort the measured span.
  const auto start = std::chrono::steady_clock::now();
  auto enabled = CallFor<dto::TriggerEnabledStates>("triggers/get_enabled_states", &dev, mode());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_TRUE(enabled.ok()) << enabled.message();
  ASSERT_EQ(enabled.record.states.size(), 60000u);
  // Looking at the last word shows that the reading went through to the end; the size alone could
  // be right with empty entries.
  EXPECT_EQ(enabled.record.states.back()->firesRemaining, 5);
}

TEST_P(TriggerPaths, SettingsAreReadAsIntegers) {
  // Filled in by hand because For sets a trigger number, which this request doesn't have.
  dto::DeviceGetSettingRequest req;
  req.interfaceId = id_;
  req.device = 1;
  req.setting = "trigger.numtriggers";
  auto r = CallFor<dto::IntResponse>("triggers/get_setting", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.value, 6);
  // The device was not identified, so the value is asked for and not answered from a table.
  EXPECT_EQ(LastCommand(), "get trigger.numtriggers");
  req.setting = "system.voltage";  // 48.1 is no integer
  r = CallFor<dto::IntResponse>("triggers/get_setting", &req, mode());
  EXPECT_EQ(r.error(), dto::Errors::InvalidData);
  // An unknown setting and a value that is no integer give different errors: NotSupported for the
  // first, InvalidData for the second.
  req.setting = "no.such";
  r = CallFor<dto::IntResponse>("triggers/get_setting", &req, mode());
  EXPECT_EQ(r.error(), dto::Errors::NotSupported);
}

TEST_P(TriggerPaths, LabelsLiveInDeviceStorage) {
  ASSERT_EQ(chain_.Control("set 1 0 comm.word.size.max 40"), "OK");
  auto set = For<dto::TriggerSetLabelRequest>(2);
  set.label = "Camera";
  ASSERT_TRUE(CallPath("trigger/set_label", &set, mode()).ok());
  auto set5 = For<dto::TriggerSetLabelRequest>(5);
  // The blank checks that a label of two words comes back whole and not cut at the first one.
  set5.label = "Laser shutter";
  ASSERT_TRUE(CallPath("trigger/set_label", &set5, mode()).ok());
  // A label for a trigger the device does not have is kept but not listed.
  auto set9 = For<dto::TriggerSetLabelRequest>(9);
  set9.label = "none";
  ASSERT_TRUE(CallPath("trigger/set_label", &set9, mode()).ok());

  auto two = For<dto::TriggerEmptyRequest>(2);
  auto label = CallFor<dto::StringResponse>("trigger/get_label", &two, mode());
  ASSERT_TRUE(label.ok()) << label.message();
  EXPECT_EQ(label.record.value, "Camera");
  // Alerts must still be on after the label has been stored and read: working with the storage may
  // not leave this setting changed.
  EXPECT_EQ(chain_.Control("get 1 0 comm.alert"), "OK 1");

  auto dev = Device();
  auto labels = CallFor<dto::StringArrayResponse>("triggers/get_all_labels", &dev, mode());
  ASSERT_TRUE(labels.ok()) << labels.message();
  // Trigger n is at index n - 1, so 2 and 5 fill places 1 and 4. Missing labels are empty texts,
  // which keeps the positions right, and the label for trigger 9 falls outside the six places.
  EXPECT_EQ(labels.record.values, (std::vector<std::string>{"", "Camera", "", "", "Laser shutter", ""}));

  // An empty label (or none at all) erases it.
  set.label = "";
  ASSERT_TRUE(CallPath("trigger/set_label", &set, mode()).ok());
  label = CallFor<dto::StringResponse>("trigger/get_label", &two, mode());
  // Reading one erased label is an error, while the list below shows an empty text for it. Callers
  // of the two paths have to treat "no label" differently.
  EXPECT_EQ(label.error(), dto::Errors::NoValueForKey);
  // The label is optional in the request. Here it is absent, not empty, and it must erase the
  // label just the same.
  set5.label.reset();
  ASSERT_TRUE(CallPath("trigger/set_label", &set5, mode()).ok());
  labels = CallFor<dto::StringArrayResponse>("triggers/get_all_labels", &dev, mode());
  EXPECT_EQ(labels.record.values, std::vector<std::string>(6, ""));

  // The answer is sized by the device's count: a corrupt one is refused.
  ASSERT_EQ(chain_.Control("next 1 data 2000000000"), "OK");
  labels = CallFor<dto::StringArrayResponse>("triggers/get_all_labels", &dev, mode());
  EXPECT_EQ(labels.error(), dto::Errors::InvalidData);
}

// The labels answer holds one text per trigger the device reports: from
// none up to the most a 16-bit count gives, both ends included; a count past
// either end is refused.
TEST_P(TriggerPaths, AllLabelsAtTheTriggerCountLimits) {
  // Stored while the device still has its usual number of triggers. This works because setting a
  // label doesn't compare the trigger number with the device's count.
  auto set = For<dto::TriggerSetLabelRequest>(65535);
  set.label = "last";
  ASSERT_TRUE(CallPath("trigger/set_label", &set, mode()).ok());
  auto dev = Device();
  struct Case {
    const char* count;
    int64_t size;  // -1: refused
  } const cases[] = {{"65535", 65535}, {"0", 0}, {"65536", -1}, {"-1", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // Changes the setting itself and not just one answer, so the count holds until the next case
    // replaces it.
    ASSERT_EQ(chain_.Control(std::string("set 1 0 trigger.numtriggers ") + c.count), "OK");
    auto labels = CallFor<dto::StringArrayResponse>("triggers/get_all_labels", &dev, mode());
    if (c.size < 0) {
      EXPECT_EQ(labels.error(), dto::Errors::InvalidData);
      // The message repeats the count as the device gave it, including the minus sign of -1.
      EXPECT_EQ(labels.message(), std::string("The device reports an invalid number of triggers (") + c.count + ").");
      continue;
    }
    ASSERT_TRUE(labels.ok()) << labels.message();
    ASSERT_EQ(labels.record.values.size(), static_cast<size_t>(c.size));
    // A count of 0 is a valid answer with an empty list, and taking the first or last element of
    // an empty vector is undefined. For 65535 the last element is index 65534, where the label of
    // trigger 65535 belongs.
    if (c.size > 0) {
      EXPECT_EQ(labels.record.values.back(), "last");
      EXPECT_EQ(labels.record.values.front(), "");
    }
  }
}

// Mode 0 is the BSON run, the only one in which the checks for values that are not finite take
// place; the other tests do the same work in both modes.
INSTANTIATE_TEST_SUITE_P(Modes, TriggerPaths, ::testing::Values(0, 1), ModeName);

}  // namespace triggerpathstest
