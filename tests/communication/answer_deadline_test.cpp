// A device that goes on talking holds no request without end: a request
// that collects several messages restarts its time limit with each one,
// but ends by an overall deadline of RequestManager::kOverallTimeouts time
// limits (here through the C boundary against the simulated chain).
#include <gtest/gtest.h>

#include <chrono>

#include "communication/request_manager.h"
#include "dto/requests_connection.h"
#include "support/chain_fixture.h"

namespace answerdeadlinetest {
using namespace testsupport;
using Clock = std::chrono::steady_clock;

class AnswerDeadline : public ChainTest {};

TEST_P(AnswerDeadline, ATricklingAnswerEndsByTheOverallDeadline) {
  // The reply, then a line every 10 ms for 30 s; the answer's own end (the
  // reply to the bare header sent after the command) comes after a minute.
  ASSERT_EQ(chain_.Control("next 1 trickle 10 3000"), "OK");
  ASSERT_EQ(chain_.Control("next 1 delay 60000"), "OK");
  dto::GenericCommandRequest req;
  req.interfaceId = id_;
  req.device = 1;
  req.command = "storage print";
  req.timeout = 100;
  const auto start = Clock::now();
  auto r = CallFor<dto::GenericCommandResponseCollection>("interface/generic_command_multi_response", &req, mode());
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.error(), dto::Errors::Timeout) << r.message();
  EXPECT_EQ(r.message(),
            "The device's answer did not end within 60 times the request's time limit; the request was abandoned.");
  const auto overall = std::chrono::milliseconds(100) * communication::RequestManager::kOverallTimeouts;
  EXPECT_GE(took, overall - std::chrono::milliseconds(100));
  EXPECT_LT(took, overall + std::chrono::seconds(10));
}

// One encoding is enough: the deadline is the request manager's.
INSTANTIATE_TEST_SUITE_P(Modes, AnswerDeadline, ::testing::Values(0), ModeName);

}  // namespace answerdeadlinetest
