// The process-controller paths through the C boundary in both encodings,
// against a simulated chain whose device 1 is a process controller with four
// processes and whose device 2 is an ordinary controller; and the probe that
// detection uses on devices nobody has identified.
#include <gtest/gtest.h>

#include "devices/process_controller.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "dto/requests_wait.h"
#include "support/device_chain.h"
#include "support/device_world.h"
#include "support/host_calls.h"

namespace processcontrollertest {
using namespace testsupport;

// Cuts the number out of the statistics the chain gives on its control channel; the offset 6 is
// the length of "lines=". Asking does not itself add a line, so equal counts before and after a
// call mean that it sent nothing.
long LinesOf(DeviceChain& chain) {
  const std::string stats = chain.Control("stats");
  const auto at = stats.find("lines=");
  return at == std::string::npos ? -1 : std::stol(stats.substr(at + 6));
}

// The last line the chain received as "<device> <axis> <text>", without
// message id and checksum.
std::string LastCommand(DeviceChain& chain) {
  // The line sits behind the control channel's "OK ". As an example, "OK /1 3 07 set
  // driver.bipolar 1:A4" becomes "/1 3 set driver.bipolar 1": the status, the checksum and the id
  // between axis and text are removed, as the latter two vary from call to call.
  std::string line = chain.Control("last");
  // Any other answer is returned behind a question mark, so a failed comparison prints what the
  // chain actually said.
  if (line.rfind("OK /", 0) != 0) return "?" + line;
  line = line.substr(3);
  // A checksum is recognised by the colon third from the end, with two characters after it. A line
  // without one stays whole.
  if (line.size() > 3 && line[line.size() - 3] == ':') line.resize(line.size() - 3);
  // The second space ends the axis number and the third ends the message id. If there is no third
  // one, the line has no text and only the address is returned.
  const auto axisEnd = line.find(' ', line.find(' ') + 1);
  const auto idEnd = line.find(' ', axisEnd + 1);
  return line.substr(0, axisEnd) + (idEnd == std::string::npos ? "" : line.substr(idEnd));
}

// Opens a TCP interface to the chain for each test and frees it afterwards. The request helpers
// put the process number in the axis field, since a process is addressed the way an axis is.
class ProcessControllers : public QrnModeTest {
 protected:
  void SetUp() override {
    QrnModeTest::SetUp();
    // Turns device 1 into a process controller before the connection is opened; device 2 stays as
    // it is and serves as the counterexample.
    ASSERT_EQ(chain_.Control("processcontroller 1"), "OK");
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Tcp;
    req.hostName = "127.0.0.1";
    req.port = chain_.Port();
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
    ASSERT_TRUE(r.ok()) << r.message();
    id_ = r.record.interfaceId;
  }
  void TearDown() override {
    // The id is still 0 if opening failed in SetUp, and then there is nothing to free. Freeing
    // comes before the base class's own clean-up.
    if (id_) {
      dto::InterfaceEmptyRequest req;
      req.interfaceId = id_;
      EXPECT_TRUE(CallPath("interface/free", &req, mode()).ok());
    }
    QrnModeTest::TearDown();
  }
  dto::AxisEmptyRequest Process(int32_t process, int32_t device = 1) {
    dto::AxisEmptyRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.axis = process;
    return req;
  }
  // One request type serves three paths: "on" starts or stops the process, "enable" switches its
  // driver, and "bridge" joins or splits a pair. A duration of 0 means that none is given, so the
  // command goes out without a number.
  dto::ProcessOn Switch(int32_t process, bool on, double duration = 0, const std::string& unit = "",
                        int32_t device = 1) {
    dto::ProcessOn req;
    req.interfaceId = id_;
    req.device = device;
    req.axis = process;
    req.on = on;
    req.duration = duration;
    req.unit = unit;
    return req;
  }
  CallResult<dto::ProductProcessControllerSource> Source(int32_t process) {
    auto req = Process(process);
    return CallFor<dto::ProductProcessControllerSource>("process_controller/get_source", &req, mode());
  }

  // The four axes are the four processes of device 1. GoogleTest builds a new fixture object for
  // every test, so settings changed in one test are gone in the next.
  DeviceChain chain_{{.devices = 2, .axes = 4, .extraArgs = {}}};
  int32_t id_ = 0;
};

TEST_P(ProcessControllers, VerifyOfADeviceNotIdentifiedSendsNothing) {
  const long before = LinesOf(chain_);
  // Both devices pass, the ordinary controller too: without an identity there is nothing to hold
  // against them, and verify does not go and ask.
  for (int32_t device : {1, 2}) {
    dto::DeviceEmptyRequest req;
    req.interfaceId = id_;
    req.device = device;
    Answer a = CallPath("process_controller/verify", &req, mode());
    EXPECT_TRUE(a.ok()) << a.envelope.errorMessage;
  }
  EXPECT_EQ(LinesOf(chain_), before);
}

TEST_P(ProcessControllers, SourcesAreSensorPlusPort) {
  auto s = Source(1);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(s.record.sensor, dto::ProductProcessControllerSourceSensor::Thermistor);
  EXPECT_EQ(s.record.port, 1);
  EXPECT_EQ(LastCommand(chain_), "/1 1 get process.control.source");

  dto::SetProcessControllerSource set;
  set.interfaceId = id_;
  set.device = 1;
  set.axis = 3;
  // The source is optional in the request, so it has to be created before its fields can be set.
  set.source.emplace();
  set.source->sensor = dto::ProductProcessControllerSourceSensor::AnalogInput;
  set.source->port = 2;
  Answer a = CallPath("process_controller/set_source", &set, mode());
  ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
  EXPECT_EQ(LastCommand(chain_), "/1 3 set process.control.source 22");
  // The stored value is read past the library, which confirms that the chain accepted the line and
  // did not just receive it.
  EXPECT_EQ(chain_.Control("get 1 3 process.control.source"), "OK 22");

  // The setting is one number with the sensor in the tens and the port in the ones. 21 splits into
  // 2, the analog input, and port 1; 10 splits into 1, the thermistor, and port 0.
  struct Case {
    const char* stored;
    dto::ProductProcessControllerSourceSensor sensor;
    int32_t port;
  } cases[] = {{"21", dto::ProductProcessControllerSourceSensor::AnalogInput, 1},
               {"10", dto::ProductProcessControllerSourceSensor::Thermistor, 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(chain_.Control(std::string("set 1 2 process.control.source ") + c.stored), "OK");
    auto got = Source(2);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got.record.sensor, c.sensor) << c.stored;
    EXPECT_EQ(got.record.port, c.port) << c.stored;
  }
  // The tens digit 3 belongs to no sensor known here. That is reported as NotSupported with the
  // whole number, while the text x1 below is no number at all and counts as InvalidData.
  ASSERT_EQ(chain_.Control("set 1 2 process.control.source 35"), "OK");
  auto bad = Source(2);
  EXPECT_EQ(bad.error(), dto::Errors::NotSupported);
  EXPECT_EQ(bad.message(),
            "Unexpected process control source 35. You may need a newer version of QRN to support this product.");
  ASSERT_EQ(chain_.Control("set 1 2 process.control.source x1"), "OK");
  EXPECT_EQ(Source(2).error(), dto::Errors::InvalidData);
}

TEST_P(ProcessControllers, InputsAreReadFromTheDevicesSensors) {
  // Reading an input takes two steps: the process is asked for its source, then the device for
  // that sensor. LastCommand sees only the second step, which is why the axis in it is 0.
  auto req = Process(1);
  auto t = CallFor<dto::Measurement>("process_controller/get_input", &req, mode());
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(LastCommand(chain_), "/1 0 get sensor.temperature.1");  // the device, not the process
  EXPECT_EQ(t.record.value, 21.5);
  EXPECT_EQ(t.record.unit, "Absolute Temperature:degrees Celsius");

  ASSERT_EQ(chain_.Control("set 1 2 process.control.source 22"), "OK");
  // Source 22 means analog input 2, so this is the input given a known voltage. The unit of the
  // result follows from the kind of sensor.
  ASSERT_EQ(chain_.Control("io 1 set ai 2 3.25"), "OK");
  req = Process(2);
  auto v = CallFor<dto::Measurement>("process_controller/get_input", &req, mode());
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_EQ(LastCommand(chain_), "/1 0 io get ai 2");
  EXPECT_EQ(v.record.value, 3.25);
  EXPECT_EQ(v.record.unit, "Voltage:volts");
}

TEST_P(ProcessControllers, ProcessesAndDriversSwitchOnAndOff) {
  // The rows run in order on process 2, and each expected state builds on the one before. The
  // second row shows that a duration is dropped when switching off, and the fourth that disabling
  // the driver leaves the process marked as on.
  struct Case {
    const char* path;
    dto::ProcessOn request;
    const char* sent;
    const char* state;
  } cases[] = {
      {"process-controller/on", Switch(2, true), "/1 2 process on", "OK on=1 driver=1"},
      {"process-controller/on", Switch(2, false, 5), "/1 2 process off", "OK on=0 driver=1"},
      {"process-controller/on", Switch(2, true, 2.5), "/1 2 process on 2.5", "OK on=1 driver=1"},
      {"process-controller/enable", Switch(2, false), "/1 2 driver disable", "OK on=1 driver=0"},
      {"process-controller/enable", Switch(2, true), "/1 2 driver enable", "OK on=1 driver=1"},
  };
  for (auto& c : cases) {
    Answer a = CallPath(c.path, &c.request, mode());
    ASSERT_TRUE(a.ok()) << c.sent << ": " << a.envelope.errorMessage;
    EXPECT_EQ(LastCommand(chain_), c.sent);
    EXPECT_EQ(chain_.Control("process 1 2"), c.state) << c.sent;
  }
  // Each path only under its own spelling.
  auto on = Switch(2, true);
  EXPECT_EQ(CallPath("process_controller/on", &on, mode()).envelope.errorType, dto::Errors::UnknownRequest);

  // Raising the lower limit makes the device refuse the switch. The library turns that refusal
  // into NotSupported with advice on the two limits.
  ASSERT_EQ(chain_.Control("set 1 3 process.control.voltage.min 12"), "OK");
  auto limits = Switch(3, true);
  Answer a = CallPath("process-controller/on", &limits, mode());
  EXPECT_EQ(a.envelope.errorType, dto::Errors::NotSupported);
  EXPECT_EQ(a.envelope.errorMessage,
            "You cannot turn this process on. Ensure 'process.control.voltage.min' is less than "
            "'process.control.voltage.max'.");
  // Other rejections stay what they are: device 2 has no processes.
  auto other = Switch(1, true, 0, "", 2);
  EXPECT_EQ(CallPath("process-controller/on", &other, mode()).envelope.errorType, dto::Errors::BadCommand);
}

TEST_P(ProcessControllers, BridgesJoinAnOddProcessWithTheNext) {
  const long before = LinesOf(chain_);
  auto even = Switch(2, true);
  Answer a = CallPath("process_controller/bridge", &even, mode());
  EXPECT_EQ(a.envelope.errorType, dto::Errors::InvalidArgument);
  EXPECT_EQ(a.envelope.errorMessage,
            "Cannot create a bridge from process 2. Bridges must be created from odd-numbered processes");
  // The even number is caught before anything is sent, so the count has not moved.
  EXPECT_EQ(LinesOf(chain_), before);

  auto join = Switch(3, true);
  ASSERT_TRUE(CallPath("process_controller/bridge", &join, mode()).ok());
  EXPECT_EQ(LastCommand(chain_), "/1 3 set driver.bipolar 1");
  // Process 4 is the second half of the pair 3 and 4. Unlike creating a bridge, asking about one
  // is allowed from either half.
  auto four = Process(4);
  auto is = CallFor<dto::BoolResponse>("process_controller/is_bridge", &four, mode());
  ASSERT_TRUE(is.ok()) << is.message();
  EXPECT_TRUE(is.record.value);
  EXPECT_EQ(LastCommand(chain_), "/1 3 get driver.bipolar");  // the odd partner is asked

  auto split = Switch(3, false);
  ASSERT_TRUE(CallPath("process_controller/bridge", &split, mode()).ok());
  EXPECT_EQ(LastCommand(chain_), "/1 3 set driver.bipolar 0");
  EXPECT_FALSE(CallFor<dto::BoolResponse>("process_controller/is_bridge", &four, mode()).record.value);
  ASSERT_EQ(chain_.Control("set 1 3 driver.bipolar 2"), "OK");
  is = CallFor<dto::BoolResponse>("process_controller/is_bridge", &four, mode());
  ASSERT_TRUE(is.ok());
  EXPECT_FALSE(is.record.value);  // only 1 means bridged
}

INSTANTIATE_TEST_SUITE_P(Modes, ProcessControllers, ::testing::Values(0, 1), ModeName);

// Calls the probe directly in C++ and not through the C boundary. It reads one setting that only a
// process controller knows, on axis 1, and takes the kind of answer as the result; the value
// itself does not matter.
TEST(ProcessControllerProbe, AReplyMeansYesBadCommandNo) {
  DeviceWorld w;
  ASSERT_EQ(w.chain.Control("processcontroller 1"), "OK");
  auto requests = w.interfaces->GetInterface(w.id).first;
  // The lookup returns a more general interface type, while the probe needs the request layer of
  // the ASCII one.
  auto ascii = std::dynamic_pointer_cast<ioc::ASCIICommunicationInterface>(requests);
  ASSERT_NE(ascii, nullptr);
  auto& r = *ascii->Requests();
  auto [yes, err] = devices::IsUnidentifiedDeviceProcessController(r, 1);
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(yes);
  EXPECT_EQ(LastCommand(w.chain), "/1 1 get process.control.mode");
  auto [no, err2] = devices::IsUnidentifiedDeviceProcessController(r, 2);
  EXPECT_EQ(err2, nullptr);
  EXPECT_FALSE(no);
  // BADDATA is neither a value nor a denial that the setting exists. It must therefore come back
  // as an error, and the result stays false so that the device is not taken for a process
  // controller.
  ASSERT_EQ(w.chain.Control("next 1 reject BADDATA"), "OK");
  auto [failed, err3] = devices::IsUnidentifiedDeviceProcessController(r, 1);
  ASSERT_NE(err3, nullptr);
  EXPECT_EQ(err3->Type(), dto::Errors::BadData);
  EXPECT_FALSE(failed);
}

}  // namespace processcontrollertest
