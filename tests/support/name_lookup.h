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
// A test may make the slow names quick, end the slow lookups under way
// early, and move every ".test" name to another loopback address.
#pragma once

#include <chrono>

namespace testsupport {

constexpr std::chrono::milliseconds SlowLookupDelay() { return std::chrono::milliseconds(1500); }

// Slow names wait (the default) or answer at once from now on.
void SetLookupsSlow(bool slow);

// Ends the slow lookups waiting now, as if their delay were over.
void ReleaseSlowLookups();

// The address ".test" names are found at from now on ("127.0.0.1" until set).
void SetTestAddress(const char* address);

// Slow lookups (of either kind) started so far.
int SlowLookupsStarted();

// Slow lookups (of either kind) started and not yet ended.
int SlowLookupsRunning();

// Waits (at most limit) until no slow lookup runs; false when one still does.
bool WaitForSlowLookups(std::chrono::milliseconds limit);

}  // namespace testsupport
