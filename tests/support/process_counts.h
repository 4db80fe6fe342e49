// What this process holds, as /proc/self shows it: for the tests that check
// that what ended gave back its threads and descriptors.
#pragma once

namespace testsupport {

// The threads of this process.
int ThreadCount();

// The open descriptors of this process.
int DescriptorCount();

// The memory of this process that is resident, in bytes, once the C
// library's allocator has given back to the system what it can: memory
// that was freed counts no more.
long long ResidentBytes();

}  // namespace testsupport
