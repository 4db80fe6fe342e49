#include "support/thread_starts.h"

#include <errno.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace testsupport {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;  // no filter for this architecture
#endif

#ifndef __NR_clone3
#define __NR_clone3 435  // the same number on every architecture
#endif

// The low 32 bits of clone's flags (its first argument), which hold
// CLONE_THREAD.
constexpr uint32_t kFlagsLow = offsetof(seccomp_data, args[0])
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
                               + 4
#endif
    ;

// Returns the errno of the failed step, 0 once the filter is in force.
int InstallFilter() {
  if (kAuditArch == 0) return ENOSYS;
  sock_filter program[] = {
      // Calls of another architecture's table (i386 on x86_64, say) pass.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsLow),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return errno;
  return 0;
}

// The other way: a user other than root whose process limit is 0, so that
// no thread (and no process) starts any more. Returns why it cannot be had.
std::string DropToLimitedUser() {
  if (::geteuid() != 0) return "not running as root, so no user with a process limit can be switched to";
  constexpr uid_t kNobody = 65534;
  const rlimit none{0, 0};
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
    return std::string("cannot switch to an unprivileged user: ") + std::strerror(errno);
  if (::setrlimit(RLIMIT_NPROC, &none) != 0)
    return std::string("cannot set the process limit: ") + std::strerror(errno);
  return {};
}

}  // namespace

std::string FailThreadStarts() {
  // One thread started and joined while it still can: runtimes that start
  // a helper thread with the first thread of the process (ThreadSanitizer's)
  // have it before starts fail.
  std::thread([] {}).join();

  std::string why;
  if (const int err = InstallFilter(); err != 0) {
    why = std::string("seccomp filters are not available here (") + std::strerror(err) + ")";
    if (std::string other = DropToLimitedUser(); !other.empty())
      return why + ", and " + other;
  }
  try {
    std::thread t([] {});
    t.join();
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::resource_unavailable_try_again) return {};
    ADD_FAILURE() << "a thread start failed, but not for a lack of resources: " << e.what();
    return e.what();
  }
  ADD_FAILURE() << "a thread started although thread starts were made to fail"
                << (why.empty() ? "" : " (" + why + ")");
  return "thread starts still succeed";
}

void RunChildTest(const std::string& testName, int timeoutMs) {
  const ChildResult r = RunSelfTest(testName, {}, timeoutMs);
  if (r.output.find("[  SKIPPED ]") != std::string::npos && r.exitCode == 0) {
    // The reason is on the line after the test's source location.
    GTEST_SKIP() << "in the child: " << r.output;
  }
  ASSERT_EQ(r.exitCode, 0) << testName << " in a child process failed:\n" << r.output;
  // A name that matches no test runs none, and passes.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos)
      << testName << " did not run in the child:\n" << r.output;
}

}  // namespace testsupport
