// Transports the host carries itself, driven through the C boundary: a host
// thread fetches the library's lines with "custom/interface/read" and feeds
// the device's answers back with "custom/interface/write".
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "customconnections/custom_connections.h"
#include "dto/events_connection.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "support/host_calls.h"

namespace customtransporttest {
using namespace testsupport;
using namespace std::chrono_literals;

class CustomTransport : public QrnModeTest {
 protected:
  void SetUp() override {
    QrnModeTest::SetUp();
    events_ = &HostEvents::Install(mode());
  }

 public:
  int32_t NewTransport() {
    dto::EmptyRequest req;
    auto r = CallFor<dto::CustomInterfaceOpenResponse>("custom/interface/open", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    EXPECT_GT(r.record.transportId, 0);
    return r.record.transportId;
  }
  CallResult<dto::OpenInterfaceResponse> OpenOn(int32_t transport) {
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Custom;
    req.transport = transport;
    return CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
  }
  CallResult<dto::StringResponse> Read(int32_t transport) {
    dto::CustomInterfaceReadRequest req;
    req.transportId = transport;
    return CallFor<dto::StringResponse>("custom/interface/read", &req, mode());
  }
  Answer Write(int32_t transport, const std::string& line) {
    dto::CustomInterfaceWriteRequest req;
    req.transportId = transport;
    req.message = line;
    return CallPath("custom/interface/write", &req, mode());
  }
  Answer CloseTransport(const char* path, int32_t transport, const std::string& error = "") {
    dto::CustomInterfaceCloseRequest req;
    req.transportId = transport;
    req.errorMessage = error;
    return CallPath(path, &req, mode());
  }
  Answer OnId(const std::string& path, int32_t id) {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id;
    return CallPath(path, &req, mode());
  }

  HostEvents* events_ = nullptr;
};

// A device on the host's own link: answers "/d a id ..." with "@0d a id OK IDLE -- <words>".
void ServeDevice(CustomTransport* t, int32_t transport, std::atomic<int>* served,
                 std::vector<std::string>* seen) {
  for (;;) {
    auto line = t->Read(transport);
    if (!line.ok()) return;  // the transport closed
    seen->push_back(line.record.value);
    int device = 0, axis = 0, id = 0, used = 0;
    const std::string& l = line.record.value;
    if (std::sscanf(l.c_str(), "/%d %d %d %n", &device, &axis, &id, &used) < 3) continue;
    std::string words = l.substr(used);
    words = words.substr(0, words.find(':'));
    char reply[128];
    std::snprintf(reply, sizeof reply, "@%02d %d %02d OK IDLE -- %s", device, axis, id,
                  words.empty() ? "0" : words.c_str());
    if (!t->Write(transport, reply).ok()) return;
    (*served)++;
  }
}

TEST_P(CustomTransport, HostThreadCarriesCommandsAndRepliesOfAConnection) {
  const int32_t transport = NewTransport();
  auto open = OpenOn(transport);
  ASSERT_TRUE(open.ok()) << open.message();
  const int32_t id = open.record.interfaceId;

  std::atomic<int> served{0};
  std::vector<std::string> seen;
  std::thread host([&] { ServeDevice(this, transport, &served, &seen); });

  for (const char* words : {"get pos", "echo 1 2 3", "move abs 10"}) {
    dto::GenericCommandRequest req;
    req.interfaceId = id;
    req.device = 2;
    req.axis = 1;
    req.command = words;
    req.checkErrors = true;
    auto r = CallFor<dto::AsciiResponse>("interface/generic_command", &req, mode());
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.record.deviceAddress, 2);
    EXPECT_EQ(r.record.axisNumber, 1);
    EXPECT_EQ(r.record.data, words);
  }
  dto::InterfaceEmptyRequest req;
  req.interfaceId = id;
  auto text = CallFor<dto::StringResponse>("interface/to_string", &req, mode());
  EXPECT_EQ(text.record.value,
            "Connection " + std::to_string(id) + " (ASCII Custom: " + std::to_string(transport) + ")");

  // A host transport cannot be reopened; the host makes a new one.
  ASSERT_TRUE(OnId("interface/close", id).ok());
  host.join();  // its read failed when the connection closed the transport
  EXPECT_EQ(served.load(), 3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].substr(0, 15), "/2 1 00 get pos");
  Answer reopen = OnId("interface/reopen", id);
  EXPECT_EQ(reopen.envelope.errorType, dto::Errors::InvalidOperation);
  EXPECT_EQ(reopen.envelope.errorMessage, "This type of connection cannot be reopened.");
  ASSERT_TRUE(events_->WaitForCount("interface/disconnected", 1));
  EXPECT_EQ(events_->Get<dto::DisconnectedEvent>("interface/disconnected").errorType,
            dto::Errors::ConnectionClosed);
  EXPECT_TRUE(OnId("interface/free", id).ok());
  EXPECT_TRUE(CloseTransport("custom/interface/free", transport).ok());
}

TEST_P(CustomTransport, ATransportServesOneConnectionAndAClosedOneNone) {
  const int32_t transport = NewTransport();
  auto first = OpenOn(transport);
  ASSERT_TRUE(first.ok()) << first.message();
  auto second = OpenOn(transport);
  EXPECT_EQ(second.error(), dto::Errors::TransportAlreadyUsed);
  EXPECT_EQ(second.message(),
            "The transport has already been used to open another connection. Create new transport.");

  const int32_t closed = NewTransport();
  ASSERT_TRUE(CloseTransport("custom/interface/close", closed).ok());
  EXPECT_EQ(OpenOn(closed).error(), dto::Errors::ConnectionClosed);
  EXPECT_EQ(OpenOn(999999).error(), dto::Errors::ConnectionClosed);

  EXPECT_TRUE(OnId("interface/free", first.record.interfaceId).ok());
  EXPECT_TRUE(CloseTransport("custom/interface/free", transport).ok());
  EXPECT_TRUE(CloseTransport("custom/interface/free", closed).ok());
}

TEST_P(CustomTransport, HostCloseWithAMessageFailsPendingReadsAndEndsTheConnection) {
  const int32_t transport = NewTransport();
  auto open = OpenOn(transport);
  ASSERT_TRUE(open.ok()) << open.message();
  const int32_t id = open.record.interfaceId;

  CallResult<dto::StringResponse> pending;
  std::thread reader([&] { pending = Read(transport); });
  std::this_thread::sleep_for(kNotYet);  // let the read block
  ASSERT_TRUE(CloseTransport("custom/interface/close", transport, "link lost").ok());
  reader.join();
  EXPECT_EQ(pending.error(), dto::Errors::ConnectionFailed);
  EXPECT_EQ(pending.message(), "link lost");

  ASSERT_TRUE(events_->WaitForCount("interface/disconnected", 1));
  auto ev = events_->Get<dto::DisconnectedEvent>("interface/disconnected");
  EXPECT_EQ(ev.interfaceId, id);
  EXPECT_EQ(ev.errorType, dto::Errors::ConnectionFailed);
  EXPECT_EQ(ev.errorMessage, "link lost");

  // The first close decides the error.
  ASSERT_TRUE(CloseTransport("custom/interface/close", transport).ok());
  Answer late = Write(transport, "@01 0 00 OK IDLE -- 0");
  EXPECT_EQ(late.envelope.errorType, dto::Errors::ConnectionFailed);
  EXPECT_EQ(late.envelope.errorMessage, "link lost");
  EXPECT_TRUE(OnId("interface/free", id).ok());
  EXPECT_TRUE(CloseTransport("custom/interface/free", transport).ok());
}

TEST_P(CustomTransport, HostSideRefusalsAndUnknownIds) {
  const int32_t transport = NewTransport();
  Answer empty = Write(transport, "");
  EXPECT_EQ(empty.envelope.errorType, dto::Errors::InvalidArgument);
  EXPECT_EQ(empty.envelope.errorMessage, "Message is an empty string");

  EXPECT_EQ(Read(424242).error(), dto::Errors::ConnectionClosed);
  EXPECT_EQ(Write(424242, "x").envelope.errorType, dto::Errors::ConnectionClosed);
  EXPECT_TRUE(CloseTransport("custom/interface/close", 424242).ok());
  EXPECT_TRUE(CloseTransport("custom/interface/free", 424242).ok());

  // A plain close: ConnectionClosed with the standard text.
  ASSERT_TRUE(CloseTransport("custom/interface/close", transport).ok());
  auto read = Read(transport);
  EXPECT_EQ(read.error(), dto::Errors::ConnectionClosed);
  EXPECT_EQ(read.message(), "Connection has been closed");
  ASSERT_TRUE(CloseTransport("custom/interface/free", transport).ok());
  EXPECT_EQ(Read(transport).error(), dto::Errors::ConnectionClosed);
}

TEST_P(CustomTransport, FreeingTheTransportDisconnectsItsConnection) {
  const int32_t transport = NewTransport();
  auto open = OpenOn(transport);
  ASSERT_TRUE(open.ok()) << open.message();
  ASSERT_TRUE(CloseTransport("custom/interface/free", transport).ok());
  ASSERT_TRUE(events_->WaitForCount("interface/disconnected", 1));
  EXPECT_EQ(events_->Get<dto::DisconnectedEvent>("interface/disconnected").errorType,
            dto::Errors::ConnectionClosed);
  EXPECT_TRUE(OnId("interface/free", open.record.interfaceId).ok());
}

// A host that does not fetch the library's lines cannot hold a request past
// its time-out: the write gives up then and takes its line back, and the
// transport goes on; once the host serves it, the next request gets through
// and the host never sees the line given up on.
TEST_P(CustomTransport, AHostThatDoesNotFetchCannotHoldARequest) {
  const int32_t transport = NewTransport();
  auto open = OpenOn(transport);
  ASSERT_TRUE(open.ok()) << open.message();
  const int32_t id = open.record.interfaceId;

  dto::GenericCommandRequest req;
  req.interfaceId = id;
  req.device = 1;
  req.command = "get pos";
  req.timeout = 300;
  auto call = std::async(std::launch::async, [&] { return CallPath("interface/generic_command", &req, mode()); });
  if (call.wait_for(kEventually) != std::future_status::ready) {
    (void)CloseTransport("custom/interface/close", transport);  // releases the write
    FAIL() << "the request's write waited for the host past the request's time-out";
  }
  Answer timedOut = call.get();
  EXPECT_EQ(timedOut.envelope.errorType, dto::Errors::RequestTimeout) << timedOut.envelope.errorMessage;

  std::atomic<int> served{0};
  std::vector<std::string> seen;
  std::thread host([&] { ServeDevice(this, transport, &served, &seen); });
  req.command = "echo again";
  req.timeout = 0;
  auto r = CallFor<dto::AsciiResponse>("interface/generic_command", &req, mode());
  EXPECT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.data, "echo again");
  ASSERT_TRUE(OnId("interface/close", id).ok());
  host.join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("echo again"), std::string::npos) << seen[0];
  EXPECT_TRUE(OnId("interface/free", id).ok());
  EXPECT_TRUE(CloseTransport("custom/interface/free", transport).ok());
}

// A command of several lines is given up on at its deadline. Before any line
// went out the transport goes on; once part of it went out, the device would
// take the next line as the rest of that command, so the transport closes
// and the host learns why.
TEST(CustomTransportWrites, ACommandCutOffPartWayClosesTheTransport) {
  struct Case {
    int fetched;  // lines the host takes before it stops fetching
    bool closes;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{2, true}}) {
    SCOPED_TRACE(c.fetched);
    customconnections::transport t;
    std::vector<std::string> got;
    std::thread host([&] {
      for (int i = 0; i < c.fetched; i++) {
        auto [line, err] = t.ReadFromTransport();
        if (err) return;
        got.push_back(line);
      }
    });
    auto err = t.WriteLinesUntil({"/1 0 cmd part\\", "/1 0 cmd part\\", "/1 0 cmd end"},
                                 std::chrono::steady_clock::now() + 200ms);
    host.join();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Kind(), communication::CommErrKind::Timeout) << err->Error();
    EXPECT_EQ(got.size(), static_cast<size_t>(c.fetched));
    EXPECT_EQ(t.IsClosed(), c.closes);
    // The caller learns that the connection closed, and why; a write that
    // sent nothing is an ordinary time-out.
    const errors::Err told = communication::ConvertCommErr(err);
    EXPECT_EQ(told->Type(), c.closes ? dto::Errors::ConnectionFailed : dto::Errors::RequestTimeout);
    if (c.closes) {
      EXPECT_NE(err->Error().find("the connection was closed"), std::string::npos) << err->Error();
      EXPECT_EQ(told->Message(), err->Error());
      std::string line;
      auto readErr = t.ReadLine(&line);
      ASSERT_NE(readErr, nullptr);
      EXPECT_NE(readErr->Error().find("lines sent"), std::string::npos) << readErr->Error();
      auto [next, hostErr] = t.ReadFromTransport();
      EXPECT_NE(hostErr, nullptr) << "the host fetched " << next;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CustomTransport, ::testing::Values(0, 1), ModeName);

}  // namespace customtransporttest
