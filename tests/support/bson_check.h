// Runs the independent BSON checker (Debian's python3-bson) over bytes the
// library wrote and returns its description of the document.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// One line per element, "<path> <type> <value>"; the whole output, or a
// text starting with "ERROR" when the checker could not run or failed.
std::string DescribeBson(const std::vector<uint8_t>& bytes);

}  // namespace testsupport
