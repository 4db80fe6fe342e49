/*
 * Has a Python script describe BSON bytes passed through a temporary file, and builds nested BSON
 * and JSON test documents in loops, without recursion, so depth costs no stack.
 */
#include "support/bson_check.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace testsupport {

std::string DescribeBson(const std::vector<uint8_t>& bytes) {
  // mkstemp overwrites the X's with a unique suffix, so this must be a writable array.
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
    // pclose waits for the script and returns its status; on failure the output, with stderr
    // merged in, follows "ERROR ".
    int rc = pclose(p);
    if (rc != 0) out = "ERROR " + out;
  } else {
    out = "ERROR popen";
  }
  unlink(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

namespace {

void PutU32(std::vector<uint8_t>& out, size_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> NestedBson(size_t levels, const std::string& key, bool asList) {
  // One level around a child of length c is c + key + 7 bytes as a document
  // member, c + key + 15 as the item of an array.
  const size_t step = key.size() + (asList ? 15 : 7);
  std::vector<uint8_t> out;
  out.reserve(5 + levels * (step + 2));
  for (size_t level = levels; level > 0; level--) {
    // Lengths come before contents, so each is computed from the levels still inside: 2 levels
    // with key "a" as documents have step 8 and lengths 21, 13 and 5.
    const size_t child = 5 + (level - 1) * step;
    PutU32(out, child + step);
    out.push_back(asList ? 0x04 : 0x03);
    out.insert(out.end(), key.begin(), key.end());
    out.push_back(0);
    if (asList) {
      // The array adds 8 bytes to the child: its length (4), the item's type and name "0" with its
      // zero (3), and its end (1).
      PutU32(out, child + 8);
      out.insert(out.end(), {0x03, '0', 0});
    }
  }
  out.insert(out.end(), {5, 0, 0, 0, 0});
  for (size_t level = 0; level < levels; level++) {
    if (asList) out.push_back(0);  // the end of the array
    out.push_back(0);               // the end of the document
  }
  return out;
}

// The key is inserted unescaped, so it must not contain quotes or backslashes; 0 levels give "{}".
std::string NestedJson(size_t levels, const std::string& key, bool asList) {
  std::string out;
  out.reserve(levels * (key.size() + 8) + 2);
  for (size_t i = 0; i < levels; i++) out += "{\"" + key + (asList ? "\":[" : "\":");
  out += "{}";
  for (size_t i = 0; i < levels; i++) out += asList ? "]}" : "}";
  return out;
}

}  // namespace testsupport
