// What this process holds, as /proc/self shows it: for the tests that check
// that what ended gave back its threads and descriptors.
#pragma once

#include <utility>

namespace testsupport {

// The threads of this process.
int ThreadCount();

// The open descriptors of this process.
int DescriptorCount();

// The threads and descriptors once short-lived workers of what came before
// have ended: the first count at or below the baseline within two seconds,
// else the last one.
std::pair<int, int> SettledCounts(std::pair<int, int> baseline);

// The threads and descriptors once they have stayed the same for 100 ms
// (at most two seconds): a baseline taken when the workers of what came
// before have ended.
std::pair<int, int> SteadyCounts();

// The memory of this process that is resident, in bytes, once the C
// library's allocator has given back to the system what it can: memory
// that was freed counts no more.
long long ResidentBytes();

}  // namespace testsupport
