// A device that goes on talking holds no request without end: a request
// that collects several messages restarts its time limit with each one,
// but ends by an overall deadline of RequestManager::kOverallTimeouts time
// limits (here through the C boundary against the simulated chain).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "communication/request_manager.h"
#include "dto/requests_connection.h"
#include "support/chain_fixture.h"
#include "support/stall_watch.h"

namespace answerdeadlinetest {
using namespace testsupport;
using Clock = std::chrono::steady_clock;

class AnswerDeadline : public ChainTest {};

TEST_P(AnswerDeadline, ATricklingAnswerEndsByTheOverallDeadline) {
  // The reply, then a line every 10 ms for 17 s (past the overall
  // deadline of 6 s and its slack); the answer's own end (the reply to the
  // bare header sent after the command) comes after a minute. Each line
  // restarts the time limit of 100 ms: only a stall of 90 ms (of the chain,
  // the reader or the caller) ends the answer before its overall deadline.
  // Such an attempt, ended by the time limit before the overall deadline,
  // proves nothing here and is made again; the chain is a process of its
  // own, so its stalls do not show in the watch, which only says why.
  constexpr std::chrono::milliseconds kLimit{100}, kGap{10};
  constexpr int kAttempts = 3;
  const auto overall = kLimit * communication::RequestManager::kOverallTimeouts;
  for (int attempt = 1;; attempt++) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ASSERT_EQ(chain_.Control("next 1 trickle " + std::to_string(kGap.count()) + " 1700"), "OK");
    ASSERT_EQ(chain_.Control("next 1 delay 60000"), "OK");
    dto::GenericCommandRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.command = "storage print";
    req.timeout = static_cast<int32_t>(kLimit.count());
    StallWatch watch;
    const auto start = Clock::now();
    auto r =
        CallFor<dto::GenericCommandResponseCollection>("interface/generic_command_multi_response", &req, mode());
    const auto took = Clock::now() - start;
    const bool overdue = r.error() == dto::Errors::Timeout;
    const bool endedByTheLimit = r.ok() || r.error() == dto::Errors::RequestTimeout;
    if (endedByTheLimit && took < overall && attempt < kAttempts) continue;
    EXPECT_TRUE(overdue) << r.message() << " after " << took.count() << " ns; the longest stall: "
                         << watch.Longest().count() << " us";
    EXPECT_EQ(r.message(),
              "The device's answer did not end within 60 times the request's time limit; the request was "
              "abandoned.");
    EXPECT_GE(took, overall - std::chrono::milliseconds(100));
    EXPECT_LT(took, overall + std::chrono::seconds(10));
    break;
  }
}

// One encoding is enough: the deadline is the request manager's.
INSTANTIATE_TEST_SUITE_P(Modes, AnswerDeadline, ::testing::Values(0), ModeName);

}  // namespace answerdeadlinetest
