// A close or free that ends "interface/reopen" while its opening waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>

#include "support/host_calls.h"

namespace testsupport {

// Runs `end` (a close or, with `free`, a free of the connection) while the
// reopen waits on what `waitsFor` names, and checks that both it and the
// reopen return within a second, the reopen answering that the connection
// was closed or freed. Returns the reopen's answer.
template <class R, class End>
CallResult<R> EndTheReopen(bool free, const char* waitsFor, std::future<CallResult<R>>& reopen, End&& end) {
  using Clock = std::chrono::steady_clock;
  const auto ending = Clock::now();
  end();
  const double ended = std::chrono::duration<double>(Clock::now() - ending).count();
  CallResult<R> reopened = reopen.get();
  const double answered = std::chrono::duration<double>(Clock::now() - ending).count();
  std::printf("%s while a reopen waits for %s: returned after %.3f s, the reopen answered after %.3f s\n",
              free ? "free" : "close", waitsFor, ended, answered);
  EXPECT_LT(ended, 1.0);
  EXPECT_LT(answered, 1.0);
  if (free) {
    EXPECT_EQ(reopened.error(), dto::Errors::InvalidOperation);
    EXPECT_EQ(reopened.message(), "The connection has been freed already.");
  } else {
    EXPECT_EQ(reopened.error(), dto::Errors::ConnectionClosed);
    EXPECT_EQ(reopened.message(), "Connection has been closed");
  }
  return reopened;
}

}  // namespace testsupport
