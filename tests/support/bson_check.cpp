#include "support/bson_check.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace testsupport {

std::string DescribeBson(const std::vector<uint8_t>& bytes) {
  char path[] = "/tmp/qrn_bson_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "ERROR mkstemp";
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return "ERROR write";
  }
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 ") + QRN_TEST_SOURCE_DIR +
                    "/support/bson_check.py " + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (rc != 0) out = "ERROR " + out;
  } else {
    out = "ERROR popen";
  }
  unlink(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace testsupport
