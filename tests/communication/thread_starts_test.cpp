// A connection's request manager when no thread can start: a failed send is
// reported to the owner on the caller's own thread, once, and an owner that
// closes and waits from that report does not wait for itself; the read
// loop does not start again, and says why. Runs in a child process whose
// thread starts fail (the peer and the read loop start before).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "communication/request_manager.h"
#include "communication/transports.h"
#include "support/ascii_peer.h"
#include "support/thread_starts.h"

namespace communicationthreadstest {
using namespace std::chrono_literals;
using Transport = std::shared_ptr<communication::IO>;

TEST(CommunicationThreadStartsChild, DISABLED_FailedSendsAreReportedOnTheCaller) {
  auto peer = testsupport::AsciiPeer::Tcp();
  peer->On("get pos", {testsupport::Ok("7")});
  const Transport io = communication::OpenTCP("127.0.0.1", peer->Port()).first;
  ASSERT_TRUE(io);
  std::unique_ptr<communication::RequestManager> requests;
  std::mutex lock;
  std::vector<std::pair<errors::Err, std::thread::id>> reports;
  communication::RequestManagerEvents events;
  // As the connection layer does: close the transport and wait for the
  // manager, from inside the report.
  events.Error = [&](const errors::Err& err, const Transport&) {
    io->Close();
    requests->WaitToStop();
    std::lock_guard guard(lock);
    reports.emplace_back(err, std::this_thread::get_id());
  };
  auto protocol = std::make_shared<communication::ProtocolCommunication>(io);
  requests = std::make_unique<communication::RequestManager>(protocol, events);
  ASSERT_EQ(requests->StartError(), nullptr);
  auto [replies, err] = requests->Request({1, 0, 0, "get pos"});
  ASSERT_EQ(err, nullptr) << err->String();

  if (auto why = testsupport::FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  const auto started = std::chrono::steady_clock::now();
  io->Close();
  ASSERT_TRUE(requests->WaitToStop());
  size_t ended;
  {
    std::lock_guard guard(lock);
    ended = reports.size();  // the read loop's end, reported on its thread
  }
  const errors::Err failed = requests->Request({1, 0, 0, "get pos"}).second;
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Type(), dto::Errors::ConnectionClosed);
  {
    // Reported before the request returned, on this thread.
    std::lock_guard guard(lock);
    ASSERT_EQ(reports.size(), ended + 1);
    EXPECT_EQ(reports.back().first->Type(), dto::Errors::ConnectionClosed);
    EXPECT_EQ(reports.back().second, std::this_thread::get_id());
  }

  const errors::Err restart = requests->Restart();
  ASSERT_NE(restart, nullptr);
  EXPECT_EQ(restart->Type(), dto::Errors::InternalError);
  EXPECT_EQ(restart->Message(), "Cannot start the reader loop: Resource temporarily unavailable");
  EXPECT_TRUE(requests->WaitToStop());
  requests.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(CommunicationThreadStarts, FailedSendsAreReportedOnTheCaller) {
  testsupport::RunChildTest("CommunicationThreadStartsChild.DISABLED_FailedSendsAreReportedOnTheCaller");
}

}  // namespace communicationthreadstest
