// Name lookups of the test program, for the tests of what a lookup does to
// a connection: the program's own getaddrinfo stands in for the C
// library's (the program's symbols come before those of the shared
// libraries, so libcurl's and Asio's lookups come here too) and hands
// every name to the real one, except two kinds of names under ".test",
// which no resolver knows:
//   - a name ending in ".slow-lookup.test" waits SlowLookupDelay() and then
//     is not found;
//   - a name ending in ".slow-found.test" waits as long and then is found
//     at 127.0.0.1;
//   - any other name ending in ".test" (a trailing dot allowed) is found at
//     127.0.0.1.
#pragma once

#include <chrono>

namespace testsupport {

constexpr std::chrono::milliseconds SlowLookupDelay() { return std::chrono::milliseconds(1500); }

// Slow lookups (of either kind) started and not yet ended.
int SlowLookupsRunning();

// Waits (at most limit) until no slow lookup runs; false when one still does.
bool WaitForSlowLookups(std::chrono::milliseconds limit);

}  // namespace testsupport
