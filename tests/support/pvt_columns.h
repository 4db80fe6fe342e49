// Position columns in millimetres, one per axis, as the PVT path requests
// carry them.
#pragma once

#include <vector>

#include "dto/ascii.h"

namespace testsupport {

inline std::vector<dto::AsciiMeasurementSequence> MillimetreColumns(
    const std::vector<std::vector<double>>& columns) {
  std::vector<dto::AsciiMeasurementSequence> r;
  for (const auto& c : columns) {
    dto::AsciiMeasurementSequence s;
    s.values = c;
    s.unit = "Length:millimetres";
    r.push_back(s);
  }
  return r;
}

}  // namespace testsupport
