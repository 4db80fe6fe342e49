/*
 * Counts threads and descriptors by listing folders of /proc/self, and reads resident memory from
 * statm. The two waiting functions poll those counts, because threads and descriptors may be given
 * back a little after the work that used them.
 */
#include "support/process_counts.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace testsupport {
namespace {

// The entries of a folder of /proc/self.
int EntriesOf(const char* folder) {
  // A folder that cannot be opened counts as 0. The dot test leaves out "." and "..".
  int n = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

}  // namespace

int ThreadCount() { return EntriesOf("/proc/self/task"); }

// The count includes the descriptor that reads the folder, as it did before
// and will after: counts compare alike.
int DescriptorCount() { return EntriesOf("/proc/self/fd"); }

std::pair<int, int> SettledCounts(std::pair<int, int> baseline) {
  std::pair<int, int> now{ThreadCount(), DescriptorCount()};
  // 100 rounds of 20 ms make the two seconds. Both counts must be at or below the baseline to stop
  // early.
  for (int i = 0; i < 100 && (now.first > baseline.first || now.second > baseline.second); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = {ThreadCount(), DescriptorCount()};
  }
  return now;
}

std::pair<int, int> SteadyCounts() {
  const auto start = std::chrono::steady_clock::now();
  std::pair<int, int> last{ThreadCount(), DescriptorCount()};
  auto since = start;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::pair<int, int> now{ThreadCount(), DescriptorCount()};
    // Any change, up or down, restarts the 100 ms window.
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(100)) {
      break;
    }
  }
  return last;
}

long long ResidentBytes() {
  ::malloc_trim(0);
  // The first two fields of statm are the total and resident sizes in pages: 2560 resident pages
  // of 4096 bytes give 10485760.
  long long size = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lld %lld", &size, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace testsupport
