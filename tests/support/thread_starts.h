// Thread starts that fail, as they do in a host that is at its thread or
// memory limit: pthread_create answers EAGAIN and std::thread throws
// std::system_error. For a child process only: the change lasts as long as
// the process.
//
//   TEST(Engine, DISABLED_SplitsWithoutThreads) {   // runs in the child
//     // ... start peers and whatever must run before ...
//     if (auto why = testsupport::FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
//     // ... every std::thread from here on throws ...
//   }
//   TEST(Engine, SplitsWithoutThreads) {
//     testsupport::RunChildTest("Engine.DISABLED_SplitsWithoutThreads");
//   }
#pragma once

#include <string>

namespace testsupport {

// Makes every later thread start of the calling process fail. A seccomp
// filter answers clone3 with ENOSYS (the C library then falls back to clone)
// and clone with CLONE_THREAD in its flags with EAGAIN; processes still
// start (fork, posix_spawn). Where seccomp is not to be had, a process
// running as root drops to an unprivileged user whose process limit is 0
// (no process starts then either, and what only root may open, such as the
// simulated chain's pty, stays shut: such a test fails rather than passes).
// Empty once a test thread start has failed; otherwise why thread starts
// cannot be made to fail here (the caller skips). A thread that still
// starts under the filter is a test failure.
std::string FailThreadStarts();

// Runs this program's test `testName` (a DISABLED_ one, made to run in the
// child) in a fresh process and takes its outcome: its failure fails the
// calling test with the child's output, its skip skips it with the child's
// reason. A fresh process, unlike a fork of this one, has none of the
// library state and threads that earlier tests of this process left.
void RunChildTest(const std::string& testName, int timeoutMs = 60000);

}  // namespace testsupport
