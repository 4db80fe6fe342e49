#include "support/process_counts.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {
namespace {

// The entries of a folder of /proc/self.
int EntriesOf(const char* folder) {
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

long long ResidentBytes() {
  ::malloc_trim(0);
  long long size = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lld %lld", &size, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace testsupport
