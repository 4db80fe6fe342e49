// The microscope as a whole through the C boundary: its configuration
// detected from the part records in device storage and from the detection
// of the illuminator and the objective changer, duplicates and unreadable
// records, initialisation (homing only what lacks a reference unless
// forced), the reference check and the description.
#include "microscopy/microscope_fixture.h"

namespace microscopetest {

using Microscope = MicroscopeTest;

// The storage key under which an axis or device records its role. The camera trigger adds a suffix
// to it, because its value has to hold an output number.
constexpr const char* kPart = "quarn.microscope.part";


// The parts recorded as an assembler would: focus on 2/1, X and Y on 4/1
// and 4/2, the camera trigger on output 3 of device 4.
#define ASSEMBLE()                                                     \
  do {                                                                 \
    StoreAxis(2, 1, kPart, "focus");                                   \
    StoreAxis(4, 1, kPart, "x");                                       \
    StoreAxis(4, 2, kPart, "y extra words");                           \
    StoreAxis(4, 0, std::string(kPart) + ".camera_trigger", "do=3");   \
    StoreAxis(1, 1, kPart, "turret");                                  \
  } while (0)

TEST_P(Microscope, DetectBuildsTheConfigurationFromStorageAndDetection) {
  Identify();
  ASSEMBLE();
  dto::MicroscopeFindRequest req;
  req.interfaceId = id_;
  auto r = Get<dto::MicroscopeConfigResponse>("microscope/detect", req);
  ASSERT_TRUE(r.ok()) << r.message();
  // A reference into the response, so r has to live as long as c is used.
  const dto::MicroscopyMicroscopeConfig& c = *r.record.config;
  EXPECT_EQ(c.illuminator, 3);
  EXPECT_EQ(c.objectiveChanger, 1);
  ASSERT_TRUE(c.focusAxis && c.xAxis && c.yAxis && c.cameraTrigger);
  // Device and axis are compared as one pair, so a mix-up of the two fields fails and shows both
  // numbers.
  EXPECT_EQ(std::make_pair(c.focusAxis->device, c.focusAxis->axis), std::make_pair(2, 1));
  EXPECT_EQ(std::make_pair(c.xAxis->device, c.xAxis->axis), std::make_pair(4, 1));
  // The record reads "y extra words": the first word decides the role and the rest is ignored.
  EXPECT_EQ(std::make_pair(c.yAxis->device, c.yAxis->axis), std::make_pair(4, 2));
  // Channel 3 comes from the record "do=3" on the device itself, axis 0.
  EXPECT_EQ(std::make_pair(c.cameraTrigger->device, c.cameraTrigger->channel), std::make_pair(4, 3));
  EXPECT_FALSE(c.filterChanger.has_value());
  EXPECT_FALSE(c.autofocus.has_value());

  // An autofocus handle that names no provider.
  req.thirdParty = dto::value_ptr<dto::MicroscopyThirdPartyComponents>(
      std::make_unique<dto::MicroscopyThirdPartyComponents>());
  // No provider is registered under 7. Detection refuses the handle instead of leaving the
  // autofocus out of the configuration.
  req.thirdParty->autofocus = 7;
  EXPECT_EQ(Failure(Call("microscope/detect", req)),
            Failure(dto::Errors::InvalidOperation, "Autofocus provider with id 7 not found."));
}

TEST_P(Microscope, WithoutRecordsOnlyTheIlluminatorIsFound) {
  Identify();
  dto::MicroscopeFindRequest req;
  req.interfaceId = id_;
  auto r = Get<dto::MicroscopeConfigResponse>("microscope/detect", req);
  ASSERT_TRUE(r.ok()) << r.message();
  const dto::MicroscopyMicroscopeConfig& c = *r.record.config;
  EXPECT_EQ(c.illuminator, 3);
  // No focus axis: no objective changer is looked for.
  EXPECT_FALSE(c.objectiveChanger.has_value());
  // The stage, focus and trigger are known only from storage records, so without these they stay
  // empty and the call still succeeds.
  EXPECT_FALSE(c.focusAxis || c.xAxis || c.yAxis || c.cameraTrigger);
}

TEST_P(Microscope, DuplicateAndUnreadableRecordsFail) {
  Identify();
  // An empty failure marks a record that is stored and kept as the ground for later cases. The
  // others must make detection fail and are erased afterwards.
  struct Case {
    int32_t device, axis;
    std::string key, value, failure;
  };
  const std::string multiple = " detected. Create the microscope configuration manually.";
  // The order matters. Focus stays on 2/1, so a second one on 4/2 conflicts; after that is erased,
  // 4/2 takes the filter changer, which then conflicts with the one on 4/1.
  const std::vector<Case> cases = {
      {2, 1, kPart, "focus", ""},
      {4, 2, kPart, "focus", Failure(dto::Errors::DeviceDetectionFailed, "Multiple focus axes" + multiple)},
      {4, 2, kPart, "filter_changer", ""},
      {4, 1, kPart, "filter_changer", Failure(dto::Errors::DeviceDetectionFailed, "Multiple filter changers" + multiple)},
      {4, 0, std::string(kPart) + ".camera_trigger", "do=x",
       Failure(dto::Errors::InvalidData,
               "Cannot parse int32: x Cannot parse part reply: set quarn.microscope.part.camera_trigger do=x")},
  };
  for (const Case& c : cases) {
    if (c.failure.empty()) {
      StoreAxis(c.device, c.axis, c.key, c.value);
      continue;
    }
    // Only this record besides the ones before it that do not conflict.
    StoreAxis(c.device, c.axis, c.key, c.value);
    dto::MicroscopeFindRequest req;
    req.interfaceId = id_;
    EXPECT_EQ(Failure(Call("microscope/detect", req)), c.failure) << c.value;
    // Without the erasure the next case would fail for this record's reason and not for its own.
    dto::DeviceStorageRequest erase;
    erase.interfaceId = id_;
    erase.device = c.device;
    erase.axis = c.axis;
    erase.key = c.key;
    ASSERT_TRUE(Call("device/erase_storage", erase).ok());
  }
  // The plain key with "camera_trigger" as its value gives channel 0.
  StoreAxis(4, 0, kPart, "camera_trigger");
  dto::MicroscopeFindRequest req;
  req.interfaceId = id_;
  auto r = Get<dto::MicroscopeConfigResponse>("microscope/detect", req);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(r.record.config->cameraTrigger);
  EXPECT_EQ(r.record.config->cameraTrigger->device, 4);
  EXPECT_EQ(r.record.config->cameraTrigger->channel, 0);
  // The filter changer kept on 4/2 is reported as device 4 alone, without its axis. The records
  // that failed have left nothing behind.
  EXPECT_EQ(r.record.config->filterChanger, 4);

  // Two illuminators.
  ASSERT_EQ(Control("product 1 illuminator"), "OK");
  // Identified anew so that the changed product is noticed and device 1 joins device 3 as an
  // illuminator.
  Identify({1});
  EXPECT_EQ(Failure(Call("microscope/detect", req)),
            Failure(dto::Errors::DeviceDetectionFailed, "Multiple illuminators" + multiple));
}

TEST_P(Microscope, InitialisationHomesWhatLacksAReferenceUnlessForced) {
  Identify();
  ASSEMBLE();
  dto::MicroscopeFindRequest find;
  find.interfaceId = id_;
  auto detected = Get<dto::MicroscopeConfigResponse>("microscope/detect", find);
  ASSERT_TRUE(detected.ok()) << detected.message();

  dto::MicroscopeInitRequest init;
  init.interfaceId = id_;
  init.config = detected.record.config;
  dto::MicroscopeEmptyRequest check;
  check.interfaceId = id_;
  check.config = detected.record.config;
  // The simulated axes start with their references in place, so the microscope counts as
  // initialised before any call to initialize.
  EXPECT_TRUE(Get<dto::BoolResponse>("microscope/is_initialized", check).record.value);

  // Empties the history, so the check after the next call sees only what initialising sent.
  Commands();
  ASSERT_TRUE(Call("microscope/initialize", init).ok());
  EXPECT_TRUE(Only(Commands(), {"home", "move", "tools"}).empty());

  // Takes the reference from the stage's Y axis alone. One such axis is enough to make the whole
  // microscope count as uninitialised.
  ASSERT_EQ(Control("unhome 4 2"), "OK");
  EXPECT_FALSE(Get<dto::BoolResponse>("microscope/is_initialized", check).record.value);
  ASSERT_TRUE(Call("microscope/initialize", init).ok());
  // The exact list shows that the axes which still have a reference are left where they are.
  EXPECT_EQ(Only(Commands(), {"home", "move", "tools"}), (std::vector<std::string>{"4 2 home"}));
  EXPECT_TRUE(Get<dto::BoolResponse>("microscope/is_initialized", check).record.value);

  init.force = true;
  ASSERT_TRUE(Call("microscope/initialize", init).ok());
  // The order is part of the check. The focus axis goes to its minimum before the turret homes, so
  // the turret turns with the focus drawn back; then the focus homes, and the stage axes come
  // last.
  EXPECT_EQ(Only(Commands(), {"home", "move", "tools"}),
            (std::vector<std::string>{"2 1 move min", "1 1 home", "2 1 home", "4 1 home", "4 2 home"}));

  // An empty configuration is initialised and checks as such.
  check.config = dto::value_ptr<dto::MicroscopyMicroscopeConfig>(std::make_unique<dto::MicroscopyMicroscopeConfig>());
  EXPECT_TRUE(Get<dto::BoolResponse>("microscope/is_initialized", check).record.value);
}

TEST_P(Microscope, TheDescriptionListsTheParts) {
  Identify();
  // The connection's own description is fetched first, because the microscope's text must contain
  // it word for word.
  dto::InterfaceEmptyRequest conn;
  conn.interfaceId = id_;
  auto connection = Get<dto::StringResponse>("interface/to_string", conn);
  ASSERT_TRUE(connection.ok()) << connection.message();

  dto::MicroscopeEmptyRequest req;
  req.interfaceId = id_;
  req.config = dto::value_ptr<dto::MicroscopyMicroscopeConfig>(std::make_unique<dto::MicroscopyMicroscopeConfig>());
  auto text = Get<dto::StringResponse>("microscope/to_string", req);
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(text.record.value, "Microscope -> " + connection.record.value);

  req.config->illuminator = 3;
  req.config->focusAxis = dto::value_ptr<dto::AxisAddress>(std::make_unique<dto::AxisAddress>());
  req.config->focusAxis->device = 2;
  req.config->focusAxis->axis = 1;
  req.config->autofocus = 5;
  text = Get<dto::StringResponse>("microscope/to_string", req);
  ASSERT_TRUE(text.ok()) << text.message();
  const std::string& v = text.record.value;
  // The parts follow the connection in a fixed order, the illuminator first and the autofocus
  // last. The details of each part are left open.
  EXPECT_TRUE(v.starts_with("Microscope -> " + connection.record.value + ", Illuminator")) << v;
  EXPECT_NE(v.find(", Focus Axis"), std::string::npos) << v;
  // An unknown provider is written into the text here, whereas detection fails on one. A
  // description can thus be had even after the provider was removed.
  EXPECT_TRUE(v.ends_with(", Autofocus -> Unknown provider 5")) << v;

  req.interfaceId = id_ + 1000;  // no such connection
  text = Get<dto::StringResponse>("microscope/to_string", req);
  // A missing connection is no error for the description. The full comparison below also shows
  // that no parts are listed then, although the configuration still names three.
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(text.record.value, "Microscope -> Connection Closed");
}

// Runs each test with parameters 0 and 1, as for the illuminator.
INSTANTIATE_TEST_SUITE_P(Modes, Microscope, ::testing::Values(0, 1), ModeName);

}  // namespace microscopetest
