#include "support/process_counts.h"

#include <dirent.h>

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

}  // namespace testsupport
