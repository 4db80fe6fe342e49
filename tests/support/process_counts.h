// What this process holds, as /proc/self shows it: for the tests that check
// that what ended gave back its threads and descriptors.
#pragma once

namespace testsupport {

// The threads of this process.
int ThreadCount();

// The open descriptors of this process.
int DescriptorCount();

}  // namespace testsupport
