// The interface manager as other managers use it (through its container
// interfaces): one-shot subscriptions, removal callbacks, records used after
// free, mock devices and protocol limits; and a transport whose failure
// arrives while a close holds the connection.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "communication/transports.h"
#include "customconnections/custom_connections.h"
#include "interfaces/interface_manager.h"
#include "support/ascii_peer.h"
#include "support/gate.h"
#include "support/idle_io.h"

namespace interfacemanagertest {
using namespace testsupport;
using namespace std::chrono_literals;
using communication::Response;

// The gateway as the manager sees it: paths are kept, events recorded.
class RecordingGateway : public ioc::GatewayManager {
 public:
  std::vector<gateway::EventData> GetEvents() override { return {}; }
  void HandleEvent(const std::string& name, std::unique_ptr<dto::Message>) override {
    std::lock_guard lock(mu_);
    names_.push_back(name);
    cv_.notify_all();
  }
  void RegisterCallback(const std::string& path, gateway::CreateMessage, gateway::ReplyRecords,
                        gateway::Callback) override {
    paths_.push_back(path);
  }
  size_t Count(const std::string& name) {
    std::lock_guard lock(mu_);
    return std::count(names_.begin(), names_.end(), name);
  }
  bool WaitFor(const std::string& name, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kEventually, [&] {
      return static_cast<size_t>(std::count(names_.begin(), names_.end(), name)) >= n;
    });
  }
  std::vector<std::string> paths_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
};

struct Fixture {
  RecordingGateway gateway;
  std::unique_ptr<customconnections::customConnections> custom =
      customconnections::NewCustomConnections(gateway);
  std::unique_ptr<interfaces::interfaceManager> manager =
      interfaces::NewInterfaceManager(gateway, *custom);

  std::shared_ptr<ioc::ASCIICommunicationInterface> Ascii(int32_t id) {
    auto [rec, err] = manager->GetInterface(id);
    EXPECT_EQ(err, nullptr);
    return std::dynamic_pointer_cast<ioc::ASCIICommunicationInterface>(rec);
  }
};

int32_t AddTcp(Fixture& f, const AsciiPeer& peer) {
  auto [conn, err] = communication::OpenTCP("127.0.0.1", peer.Port());
  EXPECT_EQ(err, nullptr);
  return f.manager->AddCommunication(conn, "added");
}

TEST(InterfaceManager, RegistersTheEighteenConnectionPaths) {
  Fixture f;
  EXPECT_EQ(f.gateway.paths_.size(), 5u + 18u);
}

TEST(InterfaceManager, AlertSubscriptionsAreOneShotAndFiltered) {
  Fixture f;
  auto peer = AsciiPeer::Tcp();
  const int32_t id = AddTcp(f, *peer);
  auto rec = f.Ascii(id);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->ToString(), "Connection " + std::to_string(id) + " (added)");
  EXPECT_FALSE(rec->IsMockConnection());
  EXPECT_TRUE(rec->GetMockDevices().empty());

  auto axis2 = rec->SubscribeForAlert([](const Response& r) { return r.Axis == 2; });
  auto any = rec->SubscribeForAlert(nullptr);
  auto cancelled = rec->SubscribeForAlert(nullptr);
  cancelled->Cancel();
  EXPECT_EQ(cancelled->Channel().TryReceive().status, utils::OneSlotQueue<Response>::Status::Closed);

  ASSERT_EQ(rec->Requests()->Request({1, 0, 0, ""}).second, nullptr);  // connected
  peer->SendWithChecksum("!01 1 IDLE --");
  auto first = any->Channel().Receive(kEventually);
  ASSERT_TRUE(first.item);
  EXPECT_EQ(first.item->Axis, 1);
  EXPECT_EQ(any->Channel().TryReceive().status, utils::OneSlotQueue<Response>::Status::Closed);
  EXPECT_EQ(axis2->Channel().TryReceive().status, utils::OneSlotQueue<Response>::Status::TimedOut);

  peer->SendWithChecksum("!01 2 BUSY --");
  peer->SendWithChecksum("!01 2 IDLE --");
  auto second = axis2->Channel().Receive(kEventually);
  ASSERT_TRUE(second.item);
  EXPECT_EQ(second.item->Status, "BUSY");  // the first that matched, and no other
  ASSERT_TRUE(f.gateway.WaitFor("interface/alert", 3));
  EXPECT_EQ(axis2->Channel().TryReceive().status, utils::OneSlotQueue<Response>::Status::Closed);
  axis2->Cancel();  // after delivery: nothing happens
  f.manager->free(id);
}

TEST(InterfaceManager, UnknownRepliesReachSubscriptionsButUnknownInfosDoNot) {
  Fixture f;
  auto peer = AsciiPeer::Tcp();
  const int32_t id = AddTcp(f, *peer);
  auto rec = f.Ascii(id);
  auto sub = rec->SubscribeForUnknownResponse(nullptr);
  ASSERT_EQ(rec->Requests()->Request({1, 0, 0, ""}).second, nullptr);
  peer->SendWithChecksum("#01 0 55 stray info");
  ASSERT_TRUE(f.gateway.WaitFor("interface/unknown_response", 1));
  EXPECT_EQ(sub->Channel().TryReceive().status, utils::OneSlotQueue<Response>::Status::TimedOut);
  peer->SendWithChecksum("@01 0 56 OK IDLE -- 3");
  auto got = sub->Channel().Receive(kEventually);
  ASSERT_TRUE(got.item);
  EXPECT_EQ(got.item->Data, "3");
  f.manager->free(id);
}

TEST(InterfaceManager, FreeRunsRemovalCallbacksAndLeavesHeldRecordsUsable) {
  Fixture f;
  std::vector<std::string> calls;
  f.manager->OnInterfaceRemoved([&](const std::shared_ptr<ioc::CommunicationInterface>& c) {
    calls.push_back("first " + std::to_string(c->ID()));
  });
  f.manager->OnInterfaceRemoved([&](const std::shared_ptr<ioc::CommunicationInterface>&) {
    calls.push_back("second");
  });
  auto peer = AsciiPeer::Tcp();
  peer->On("get pos", {Ok("5")});
  const int32_t id = AddTcp(f, *peer);
  auto requests = f.Ascii(id)->Requests();  // keeps the record alive
  ASSERT_EQ(requests->Request({1, 0, 0, "get pos"}).second, nullptr);
  auto sub = f.Ascii(id)->SubscribeForAlert(nullptr);

  f.manager->free(id);
  EXPECT_EQ(calls, (std::vector<std::string>{"first " + std::to_string(id), "second"}));
  EXPECT_EQ(f.manager->GetInterface(id).second->Type(), dto::Errors::ConnectionClosed);
  // The background close takes effect soon; then the held record fails at its transport.
  errors::Err err;
  for (int i = 0; i < 100 && !err; i++) {
    err = requests->Request({1, 0, 0, "get pos"}, communication::RequestOptions{false, 50ms}).second;
    if (!err) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::IsAnyOf(err, {dto::Errors::ConnectionClosed, dto::Errors::RequestTimeout}));
  // A subscription still waiting hears that no alert will come.
  EXPECT_EQ(sub->Channel().Receive(kEventually).status, utils::OneSlotQueue<Response>::Status::Closed);
  sub->Cancel();
  EXPECT_EQ(f.gateway.Count("interface/disconnected"), 0u);
}

TEST(InterfaceManager, MockDevicesAndProtocolLimitsPassThroughTheRecord) {
  Fixture f;
  dto::OpenInterfaceRequest req;
  req.interfaceType = dto::InterfaceType::Mock;
  req.mockDevices.emplace();
  auto& d = req.mockDevices->emplace_back();
  d.emplace().deviceId = 50001;
  auto [id, err] = f.manager->openInterface(req);
  ASSERT_EQ(err, nullptr);
  auto rec = f.Ascii(id);
  EXPECT_TRUE(rec->IsMockConnection());
  ASSERT_EQ(rec->GetMockDevices().size(), 1u);
  EXPECT_EQ(rec->GetMockDevices()[0].deviceId, 50001);

  EXPECT_EQ(rec->GetDeviceLimits(1), std::make_pair(std::optional<communication::DeviceProtocolInfo>(), 80));
  rec->SetPacketSize(120);
  rec->SetDeviceProtocolInfo(1, {5, 64, 8});
  auto [limits, size] = rec->GetDeviceLimits(1);
  EXPECT_EQ(size, 120);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->MaxWordLen, 64);

  auto binary = std::dynamic_pointer_cast<ioc::BinaryCommunicationInterface>(rec);
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(binary->BinaryRequests(), nullptr);
  EXPECT_EQ(binary->SubscribeForBinaryAlert([](const auto&) { return true; }), nullptr);
  f.manager->free(id);
}

// A transport that, once closed, reports a failure of its own instead of
// ConnectionClosed: the reader's error handling then runs while the close
// still holds the connection and waits for that reader.
class FailsWhenClosed final : public testsupport::IdleIO {
 protected:
  communication::CommErr ReadAfterClose() override { return communication::ErrConnectionFailed("device vanished"); }
};

TEST(InterfaceManagerConcurrency, TransportFailureDuringCloseDoesNotDeadlock) {
  Fixture f;
  const int32_t id = f.manager->AddCommunication(std::make_shared<FailsWhenClosed>(), "failing");
  auto done = std::async(std::launch::async, [&] { return f.manager->closeInterface(id); });
  ASSERT_EQ(done.wait_for(kEventually), std::future_status::ready);
  EXPECT_EQ(done.get(), nullptr);
  ASSERT_TRUE(f.gateway.WaitFor("interface/disconnected", 1));
  EXPECT_EQ(f.gateway.Count("interface/disconnected"), 1u);
  f.manager->free(id);
}

// --- Readers held up past the shutdown limit ---------------------------------

constexpr auto kLimit = 200ms;
// Well below a held call's own give-up time, so that an unbounded wait shows.
constexpr auto kLate = 3 * kLimit + 1500ms;

// A host whose handler of one event (the first of that name) does not
// return until the test says.
class HoldingGateway : public RecordingGateway {
 public:
  explicit HoldingGateway(std::string heldName) : heldName_(std::move(heldName)) {}
  void HandleEvent(const std::string& name, std::unique_ptr<dto::Message> record) override {
    if (name == heldName_ && held->calls.load() == 0) held->Hold();
    RecordingGateway::HandleEvent(name, std::move(record));
  }
  std::shared_ptr<HeldCall> held = std::make_shared<HeldCall>();

 private:
  const std::string heldName_;
};

struct HeldFixture {
  explicit HeldFixture(std::string heldName = "interface/disconnected") : gateway(std::move(heldName)) {}
  HoldingGateway gateway;
  std::unique_ptr<customconnections::customConnections> custom =
      customconnections::NewCustomConnections(gateway);
  std::unique_ptr<interfaces::interfaceManager> manager =
      interfaces::NewInterfaceManager(gateway, *custom, kLimit);
};

// The host's disconnected handler holds the reader: a close gives up on it at
// the limit, and so does the manager's destruction; the reader then finishes
// on its own with the record, the last holder of which it is.
TEST(InterfaceManagerShutdown, AHeldDisconnectedHandlerDelaysACloseAndTheShutdownOnlyToTheLimit) {
  HeldFixture f;
  auto peer = AsciiPeer::Tcp();
  auto [conn, err] = communication::OpenTCP("127.0.0.1", peer->Port());
  ASSERT_EQ(err, nullptr);
  const int32_t id = f.manager->AddCommunication(conn, "held");
  std::weak_ptr<ioc::CommunicationInterface> record = f.manager->GetInterface(id).first;
  ASSERT_FALSE(record.expired());
  auto& held = *f.gateway.held;

  errors::Err closed = errors::ErrInternal("not returned");
  ASSERT_TRUE(ReturnsWithin(kLate, held.release, [&] { closed = f.manager->closeInterface(id); }))
      << "the close waited for the host's handler past the limit";
  EXPECT_EQ(closed, nullptr);
  ASSERT_TRUE(held.entered.WaitFor());
  ASSERT_TRUE(ReturnsWithin(kLate, held.release, [&] { f.manager.reset(); }))
      << "the manager's destruction waited for the host's handler past the limit";

  held.release.Open();
  const auto until = std::chrono::steady_clock::now() + kEventually;
  while (!record.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(record.expired());  // the reader let go of the record
  EXPECT_EQ(held.finished.load(), 1);
  EXPECT_EQ(f.gateway.Count("interface/disconnected"), 1u);
}

// The host's alert handler holds the event worker while a second alert waits
// behind it: the manager's destruction gives up on the worker at the limit
// and drops the waiting alert; the held handler then returns on a worker
// that outlived the manager (under ASan a touch of the destroyed manager or
// worker fails the test).
TEST(InterfaceManagerShutdown, AHeldEventHandlerDelaysTheShutdownOnlyToTheLimit) {
  HeldFixture f("interface/alert");
  auto peer = AsciiPeer::Tcp();
  auto [conn, err] = communication::OpenTCP("127.0.0.1", peer->Port());
  ASSERT_EQ(err, nullptr);
  const int32_t id = f.manager->AddCommunication(conn, "held");
  auto record = std::dynamic_pointer_cast<ioc::ASCIICommunicationInterface>(f.manager->GetInterface(id).first);
  ASSERT_NE(record, nullptr);
  auto second = record->SubscribeForAlert([](const Response& r) { return r.Axis == 2; });
  ASSERT_EQ(record->Requests()->Request({1, 0, 0, ""}).second, nullptr);  // connected
  auto& held = *f.gateway.held;

  peer->SendWithChecksum("!01 1 IDLE --");
  ASSERT_TRUE(held.entered.WaitFor());
  peer->SendWithChecksum("!01 2 IDLE --");
  ASSERT_TRUE(second->Channel().Receive(kEventually).item);
  std::this_thread::sleep_for(kNotYet);  // the reader queues its event right after

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ReturnsWithin(kLate, held.release, [&] { f.manager.reset(); }))
      << "the manager's destruction waited for the host's event handler past the limit";
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);  // it did wait for the handler
  EXPECT_EQ(held.finished.load(), 0);

  held.release.Open();
  ASSERT_TRUE(f.gateway.WaitFor("interface/alert", 1));
  std::this_thread::sleep_for(kNotYet);
  EXPECT_EQ(f.gateway.Count("interface/alert"), 1u);  // the waiting alert was dropped
  EXPECT_EQ(held.finished.load(), 1);
}

// A transport whose reads ignore the close until the test lets the first one
// return an alert line; every read after that reports the close.
class ReadsOnAfterClose final : public communication::IO {
 public:
  communication::CommErr Close() override {
    closed_ = true;
    return nullptr;
  }
  bool IsClosed() override { return closed_; }
  communication::CommErr Read(int32_t, std::vector<uint8_t>*) override {
    return communication::ErrConnectionClosed();
  }
  communication::CommErr ReadLine(std::string* line) override {
    if (first_.exchange(false)) {
      deliver.WaitFor();
      *line = "!01 0 IDLE --";
      return nullptr;
    }
    return communication::ErrConnectionClosed();
  }
  communication::CommErr Write(std::span<const uint8_t>) override { return nullptr; }
  communication::CommErr WriteLines(const std::vector<std::string>&) override { return nullptr; }

  Gate deliver;

 private:
  std::atomic<bool> closed_{false}, first_{true};
};

// A reader still running when the manager has gone makes its callbacks
// later: they reach the record, which someone still holds, and find the
// manager gone rather than freed (under ASan a touch of the destroyed
// manager fails the test).
TEST(InterfaceManagerShutdown, CallbacksOfAReaderThatOutlivesTheManagerFindItGone) {
  HeldFixture f;
  auto io = std::make_shared<ReadsOnAfterClose>();
  const int32_t id = f.manager->AddCommunication(io, "late");
  // A holder of the record beyond the manager, as a device is.
  auto record = std::dynamic_pointer_cast<ioc::ASCIICommunicationInterface>(f.manager->GetInterface(id).first);
  ASSERT_NE(record, nullptr);
  auto alerts = record->SubscribeForAlert(nullptr);

  ASSERT_TRUE(ReturnsWithin(kLate, io->deliver, [&] { f.manager.reset(); }))
      << "the manager's destruction waited for the reader past the limit";
  EXPECT_TRUE(record->Requests()->IsRunning());

  io->deliver.Open();
  auto alert = alerts->Channel().Receive(kEventually);
  ASSERT_TRUE(alert.item);  // the reader's alert callback ran after the manager went
  const auto until = std::chrono::steady_clock::now() + kEventually;
  while (record->Requests()->IsRunning() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(record->Requests()->IsRunning());
  EXPECT_EQ(f.gateway.Count("interface/alert"), 0u);
  EXPECT_EQ(f.gateway.Count("interface/disconnected"), 0u);
}

}  // namespace interfacemanagertest
