// Device tables and records over a real connection to the simulated chain:
// lookups that create empty records, identified records with their axes,
// labels and texts, data slots, the servo-tuning cache, connection removal
// and reopening, protocol limits and the single-request helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "commands/singles.h"
#include "support/device_world.h"

namespace devicemanagertest {
using testsupport::DeviceWorld;

// A controller at `device` with serial 1234, labelled "Left stage", whose
// axis 1 is a peripheral "LSQ" labelled "Lift" and whose axis 2 is an
// integrated axis with a label of its own.
std::shared_ptr<devices::deviceInfo> IdentifyByHand(DeviceWorld& w, int32_t device) {
  // NewDeviceRecord enters a fresh record for the address and replaces one already there, so later
  // lookups in a test return this r. The check is an EXPECT because gtest's ASSERT macros need a
  // function returning void.
  auto [r, err] = w.devices->NewDeviceRecord({w.id, device});
  EXPECT_EQ(err, nullptr);
  devices::DeviceData d;
  d.deviceID = 50001;
  d.serialNumber = 1234;
  d.label = "Left stage";
  d.product.Name = "X";
  d.identity.deviceId = 50001;
  d.identity.axisCount = 2;
  devices::AxisData peripheral;
  peripheral.isPeripheralLike = true;
  peripheral.product.Name = "LSQ";
  peripheral.label = "Lift";
  peripheral.axisType = dto::AsciiAxisType::Linear;
  peripheral.identity.peripheralId = 70001;
  devices::AxisData integrated;
  integrated.label = "ignored in texts";
  integrated.axisType = dto::AsciiAxisType::Rotary;
  // The position in this list gives the axis number, counted from 1: the peripheral at index 0
  // becomes axis 1 and the integrated one at index 1 becomes axis 2. The length has to agree with
  // identity.axisCount above.
  d.axes = {peripheral, integrated};
  r->SetIdentified(std::move(d));
  return r;
}

// gtest builds a new fixture object for each test, so the records, labels and connections one test
// makes in its DeviceWorld are not seen by the next. The member w.id is the connection the tests
// address by default.
class DeviceTables : public ::testing::Test {
 protected:
  DeviceWorld w;
};

TEST_F(DeviceTables, LookupOfAnUnknownAddressCreatesOneEmptyRecordAndSendsNothing) {
  // Taken before the first lookup and compared after the failed identified lookup, so it shows
  // that neither call puts a line on the connection.
  const long before = w.LinesReceived();
  auto [r, err] = w.devices->GetDeviceInfo({w.id, 5});
  ASSERT_EQ(err, nullptr);
  EXPECT_FALSE(r->IsIdentified());
  EXPECT_EQ(r->GetIdentity().deviceId, 0);
  EXPECT_TRUE(r->GetAxes().empty());
  EXPECT_EQ(r->GetIdentified(), nullptr);

  auto [none, nerr] = w.devices->GetIdentifiedDeviceInfo({w.id, 5});
  ASSERT_NE(nerr, nullptr);
  EXPECT_EQ(nerr->Type(), dto::Errors::DeviceNotIdentified);
  EXPECT_EQ(nerr->Message(),
            "Cannot perform this operation. Device number 5 is not identified. Call device.identify() to "
            "enable this operation.");
  // The failed lookup left the same record in the table.
  EXPECT_EQ(w.devices->GetDeviceInfo({w.id, 5}).first, r);
  EXPECT_EQ(w.LinesReceived(), before);

  // The table does hold the empty record for device 5 at this point. The listing leaves it out
  // because it returns identified records, and having none is an empty list, not an error.
  auto [all, aerr] = w.devices->GetAllIdentifiedDevices(w.id);
  ASSERT_EQ(aerr, nullptr);
  EXPECT_TRUE(all.empty());
}

TEST_F(DeviceTables, UnknownOrFreedConnectionsFailWithTheConnectionError) {
  for (int32_t id : {0, 999}) {
    auto [r, err] = w.devices->GetDeviceInfo({id, 1});
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Type(), dto::Errors::ConnectionClosed);
  }
  // The helper has to find the connection before it can send, so the lookup error comes back to
  // the caller with its type unchanged.
  auto [resp, serr] = commands::SingleRequestAxis(*w.devices, {999, 1, 1}, "get pos");
  ASSERT_NE(serr, nullptr);
  EXPECT_EQ(serr->Type(), dto::Errors::ConnectionClosed);
}

TEST_F(DeviceTables, SingleRequestHelpersAddressTheDeviceOrAxis) {
  auto [dev, derr] = commands::SingleRequestDevice(*w.devices, {w.id, 2}, "get system.axiscount");
  ASSERT_EQ(derr, nullptr) << derr->Message();
  EXPECT_EQ(dev.Device, 2);
  EXPECT_EQ(dev.Axis, 0);
  EXPECT_EQ(dev.Data, "2");
  auto [axis, aerr] = commands::SingleRequestAxis(*w.devices, {w.id, 1, 2}, "get resolution");
  ASSERT_EQ(aerr, nullptr) << aerr->Message();
  EXPECT_EQ(axis.Axis, 2);
  // This variant takes the axis number apart from the device address. A rejected command gives
  // both halves of the pair: the error and the reply that caused it.
  auto [num, nerr] = commands::SingleRequestAxisNumber(*w.devices, {w.id, 1}, 1, "get nosuchsetting");
  ASSERT_NE(nerr, nullptr);
  EXPECT_EQ(nerr->Type(), dto::Errors::BadCommand);
  EXPECT_EQ(num.Axis, 1);  // the rejecting reply comes back with the error
}

TEST_F(DeviceTables, IdentifiedRecordAnswersAxesLabelsAndTexts) {
  auto r = IdentifyByHand(w, 1);
  // On an identified record GetIdentified returns the record itself. On an empty one it returns
  // null, as the first test checks, so callers can use it as a test and a fetch in one.
  EXPECT_EQ(r->GetIdentified(), r);
  EXPECT_EQ(r->ToString(""), "Device 1 SN: 1234 Left stage (X)");
  EXPECT_EQ(r->ToString("Controller"), "Controller 1 SN: 1234 Left stage (X)");
  EXPECT_EQ(r->ToStringAxis(1, "").first, "Axis 1 Lift (LSQ)");
  EXPECT_EQ(r->ToStringAxis(1, "Peripheral").first, "Peripheral 1 Lift (LSQ)");
  // An integrated axis is described by its number only, label or not.
  EXPECT_EQ(r->ToStringAxis(2, "").first, "Axis 2");
  EXPECT_EQ(r->GetAxes().size(), 2u);
  EXPECT_TRUE(r->IsPeripheralLikeAxis(1));
  // Axis 2 exists but is integrated, while -1, 0 and 3 lie outside the range 1 to 2. The method
  // answers false for both cases and has no error to report.
  for (int32_t axis : {-1, 0, 2, 3}) EXPECT_FALSE(r->IsPeripheralLikeAxis(axis)) << axis;

  // Axis numbers run from 1 to the axis count, so with two axes 0 and 3 are the nearest values
  // outside the range. ToStringAxis passes on the same message as GetAxisInfo.
  for (int32_t axis : {0, 3}) {
    auto [a, err] = r->GetAxisInfo(axis);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Type(), dto::Errors::InvalidArgument);
    EXPECT_EQ(err->Message(), "Target axis out of range: " + std::to_string(axis));
    EXPECT_EQ(r->ToStringAxis(axis, "").second->Message(), err->Message());
    EXPECT_EQ(r->GetCommandIssuingInfo(3).second->Message(), "Target axis out of range: 3");
  }
  EXPECT_EQ(r->GetAxisInfo(1).first->GetIdentity().peripheralId, 70001);
  EXPECT_EQ(r->GetAxisInfo(1).first->GetProduct().Name, "LSQ");
  // Here 0 is accepted because it stands for the device as a whole, unlike in GetAxisInfo. That is
  // why the loop above checks this method with a fixed 3 instead of the loop's axis.
  EXPECT_EQ(r->GetCommandIssuingInfo(0).second, nullptr);

  EXPECT_EQ(r->SetLabel(1, "Right"), nullptr);
  EXPECT_EQ(r->GetLabel(1).first, "Right");
  EXPECT_EQ(r->ToStringAxis(1, "").first, "Axis 1 Right (LSQ)");
  // Axis 0 selects the device's own label. An empty label drops out of the text together with its
  // separating space, so "SN: 1234 Left stage (X)" becomes "SN: 1234 (X)".
  EXPECT_EQ(r->SetLabel(0, ""), nullptr);
  EXPECT_EQ(r->ToString(""), "Device 1 SN: 1234 (X)");
  // SetLabel words its range error differently from GetAxisInfo, so the two messages can't be
  // compared with each other.
  EXPECT_EQ(r->SetLabel(3, "x")->Message(), "Axis number 3 out of range");

  auto [all, aerr] = w.devices->GetAllIdentifiedDevices(w.id);
  ASSERT_EQ(aerr, nullptr);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->GetAddress(), 1);
}

TEST_F(DeviceTables, UnidentifiedRecordTextsAndLabels) {
  auto [r, err] = w.devices->GetDeviceInfo({w.id, 3});
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(r->ToString(""), "Device 3 (Unknown)");
  EXPECT_EQ(r->ToString("Stage"), "Stage 3 (Unknown)");
  EXPECT_EQ(r->ToStringAxis(2, "").first, "Axis 2");
  // A device label can be set before identification, yet reading it back through GetLabel below
  // still fails until the record is identified.
  EXPECT_EQ(r->SetLabel(0, "kept"), nullptr);
  // A record that was never identified has no axes, so even axis 1 is out of range here. SetLabel
  // reports that as an invalid argument and not as a device that is not identified.
  for (int32_t axis : {1, -4}) {
    auto serr = r->SetLabel(axis, "x");
    ASSERT_NE(serr, nullptr);
    EXPECT_EQ(serr->Type(), dto::Errors::InvalidArgument);
    EXPECT_EQ(serr->Message(), "Axis number " + std::to_string(axis) + " out of range");
  }
  EXPECT_EQ(r->GetLabel(0).second->Type(), dto::Errors::DeviceNotIdentified);
  EXPECT_EQ(r->GetCommandIssuingInfo(0).second->Type(), dto::Errors::DeviceNotIdentified);
  EXPECT_EQ(r->GetAxisInfo(1).second->Type(), dto::Errors::DeviceNotIdentified);
}

TEST_F(DeviceTables, DataSlotCreatorRunsOnceAcrossThreads) {
  auto [record, err] = w.devices->GetDeviceInfo({w.id, 1});
  ASSERT_EQ(err, nullptr);
  // Before C++20 a lambda can't capture a structured binding, so the threads below use this plain
  // variable.
  auto r = record;
  EXPECT_FALSE(r->GetAssociatedStruct("streams").second);
  std::atomic<int> created{0};
  // Sized before the threads start: each thread writes its own element and the vector never
  // reallocates, so no lock is needed. The results are read after the joins.
  std::vector<ioc::SlotValue> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); i++) {
    threads.emplace_back([&, i] {
      seen[i] = r->GetOrCreateAssociatedStruct("streams", [&] {
        created++;
        // The pause keeps the first creator running long enough for other threads to ask for the
        // slot meanwhile. Without it the calls could happen to run one after another and the test
        // would prove little.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::make_shared<int>(42);
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  for (const auto& v : seen) EXPECT_EQ(v, seen[0]);
  EXPECT_EQ(*ioc::SlotAs<int>(r->GetAssociatedStruct("streams").first), 42);
  // AssociateStruct overwrites a filled slot, whereas GetOrCreateAssociatedStruct returns what is
  // already there.
  r->AssociateStruct("streams", std::make_shared<int>(7));
  EXPECT_EQ(*ioc::SlotAs<int>(r->GetAssociatedStruct("streams").first), 7);

  // A fresh record of the address starts without slots.
  auto [fresh, ferr] = w.devices->NewDeviceRecord({w.id, 1});
  ASSERT_EQ(ferr, nullptr);
  EXPECT_FALSE(fresh->GetAssociatedStruct("streams").second);
  // The table now hands out the new record, while r remains a separate object with its slots. Code
  // that holds on to a record across this call no longer shares state with later lookups.
  EXPECT_EQ(w.devices->GetDeviceInfo({w.id, 1}).first, fresh);
}

TEST_F(DeviceTables, ServoTuningDefaultsAreCachedOnlyAfterSuccess) {
  auto [r, err] = w.devices->GetDeviceInfo({w.id, 1});
  ASSERT_EQ(err, nullptr);
  int calls = 0;
  auto load = [&]() -> std::pair<std::vector<dto::AsciiServoTuningParam>, errors::Err> {
    // The first call fails and the second succeeds. Three requests follow: the first gets the
    // error, the second loads the value, and the third is answered from the cache, so calls ends
    // at 2.
    if (++calls == 1) return {{}, errors::ErrInvalidData("not yet")};
    dto::AsciiServoTuningParam p;
    p.name = "gain";
    p.value = 2;
    return {{p}, nullptr};
  };
  EXPECT_EQ(r->GetServoTuningDefaultParams(load).second->Message(), "not yet");
  auto [first, e1] = r->GetServoTuningDefaultParams(load);
  ASSERT_EQ(e1, nullptr);
  ASSERT_EQ(first.size(), 1u);
  auto [again, e2] = r->GetServoTuningDefaultParams(load);
  ASSERT_EQ(e2, nullptr);
  EXPECT_EQ(again[0].name, "gain");
  EXPECT_EQ(calls, 2);
}

TEST_F(DeviceTables, FreeDropsTheTableAndReopenKeepsIt) {
  auto kept = IdentifyByHand(w, 1);
  // Closing keeps the id and its device table, so after reopening, the lookup returns the very
  // same record object, still identified. Freeing, further down, ends both.
  ASSERT_EQ(w.interfaces->closeInterface(w.id), nullptr);
  auto [reopened, rerr] = w.interfaces->reopenInterface(w.id);
  ASSERT_EQ(rerr, nullptr) << rerr->Message();
  auto [same, serr] = w.devices->GetIdentifiedDeviceInfo({w.id, 1});
  ASSERT_EQ(serr, nullptr);
  EXPECT_EQ(same, kept);

  const int32_t old = w.id;
  w.interfaces->free(old);
  EXPECT_EQ(w.devices->GetDeviceInfo({old, 1}).second->Type(), dto::Errors::ConnectionClosed);
  // The record a caller kept stays usable as an object.
  EXPECT_EQ(kept->ToString(""), "Device 1 SN: 1234 Left stage (X)");
  // The new connection starts with a table of its own, so device 1 is unidentified here although
  // it was identified under the freed connection.
  const int32_t next = w.Open();
  auto [fresh, ferr] = w.devices->GetDeviceInfo({next, 1});
  ASSERT_EQ(ferr, nullptr);
  EXPECT_FALSE(fresh->IsIdentified());
}

TEST_F(DeviceTables, BinaryConnectionIsRefusedAsABug) {
  dto::OpenBinaryInterfaceRequest req;
  req.interfaceType = dto::InterfaceType::Tcp;
  req.hostName = "127.0.0.1";
  req.port = w.chain.Port();  // nothing is sent over it here
  auto [bin, berr] = w.interfaces->openBinaryInterface(req);
  ASSERT_EQ(berr, nullptr) << berr->Message();
  // The id is valid and the connection open, so this is not a closed-connection error. The manager
  // refuses it because of its protocol and reports an internal error.
  auto [r, err] = w.devices->GetDeviceInfo({bin, 1});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::InternalError);
  EXPECT_EQ(err->Message(), "The ASCII protocol device manager was given a Binary interface. This is a bug.");
  w.interfaces->free(bin);
}

// ---- protocol limits ---------------------------------------------------------------------------

TEST_F(DeviceTables, ProtocolLimitsAreReadOnceAndKeptByTheConnection) {
  auto [limits, err] = w.devices->GetProtocolInfo({w.id, 1});
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(limits.first, (communication::DeviceProtocolInfo{5, 40, 8}));
  EXPECT_GT(limits.second, 0);
  // Counted after the first read, which did query the device. An unchanged count after the second
  // call shows that the answer came from the stored limits.
  const long sent = w.LinesReceived();
  auto [again, aerr] = w.devices->GetProtocolInfo({w.id, 1});
  ASSERT_EQ(aerr, nullptr);
  EXPECT_EQ(again, limits);
  EXPECT_EQ(w.LinesReceived(), sent);
}

TEST_F(DeviceTables, ProtocolLimitsTheDeviceLacksKeepTheirDefaults) {
  for (const char* s : {"comm.command.packets.max", "comm.word.size.max", "get.settings.max"})
    ASSERT_EQ(w.chain.Control(std::string("unset 2 0 ") + s), "OK");
  // With the three settings gone, the call still succeeds and fills in defaults: 2147483647, the
  // largest int32_t, leaves the word length without a practical limit. The checks below show that
  // these defaults are stored like values read from the device.
  auto [limits, err] = w.devices->GetProtocolInfo({w.id, 2});
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(limits.first, (communication::DeviceProtocolInfo{1, 2147483647, 0}));
  auto [stored, packetSize] = w.devices->GetInterface(w.id).first->GetDeviceLimits(2);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, limits.first);
}

TEST_F(DeviceTables, ProtocolLimitsFailureStoresNothing) {
  // A setting the device lacks falls back to a default, but this rejection is passed on as an
  // error. It affects one attempt, so the retry below reads the real word length of 40.
  ASSERT_EQ(w.chain.Control("next 1 reject BADDATA"), "OK");
  auto [limits, err] = w.devices->GetProtocolInfo({w.id, 1});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::BadData);
  EXPECT_FALSE(w.devices->GetInterface(w.id).first->GetDeviceLimits(1).first.has_value());
  auto [retry, rerr] = w.devices->GetProtocolInfo({w.id, 1});
  ASSERT_EQ(rerr, nullptr);
  EXPECT_EQ(retry.first.MaxWordLen, 40);
}

// Identification into a record of the caller's own leaves the table alone.
TEST_F(DeviceTables, NewIdentifiedDeviceIsNotEnteredInTheTable) {
  dto::FirmwareVersion assumed;
  assumed.major = 7;
  assumed.minor = 20;
  assumed.build = 1000;
  // The version is handed in by the caller, and the record reports it back as its firmware
  // version. The device addressed is 1, yet the record's own address stays 0.
  auto [own, err] = w.devices->NewIdentifiedDevice({w.id, 1}, &assumed);
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_TRUE(own->IsIdentified());
  EXPECT_EQ(own->GetAddress(), 0);
  EXPECT_EQ(own->GetIdentity().name, "QK-C2 two-axis controller");
  EXPECT_EQ(own->GetFirmwareVersion().minor, 20);
  ASSERT_EQ(own->GetAxes().size(), 2u);
  EXPECT_EQ(own->GetAxes()[0]->GetProduct().Name, "QK-LS100 linear stage");
  auto [cached, cerr] = w.devices->GetDeviceInfo({w.id, 1});
  ASSERT_EQ(cerr, nullptr);
  EXPECT_FALSE(cached->IsIdentified());
  EXPECT_NE(cached, own);
}

}  // namespace devicemanagertest
