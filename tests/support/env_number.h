// A number a test run may be given in the environment (a seed to replay, a
// length), or the test's own when it is not set.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace testsupport {

inline uint64_t EnvNumber(const char* name, uint64_t otherwise) {
  const char* text = std::getenv(name);
  if (!text || !*text) return otherwise;
  return std::strtoull(text, nullptr, 10);
}

}  // namespace testsupport
