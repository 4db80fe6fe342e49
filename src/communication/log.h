// The communication layer's lines ("TX Line: ...", "Opening ...", "Read
// loop started", ...) go to the process logger. These helpers skip building
// a line while logging is off, since the per-line paths are hot.
#pragma once

#include <string>
#include <string_view>

#include "logging/log.h"

namespace communication {

inline bool LogEnabled() { return logging::Enabled(); }

inline void LogLine(std::string_view line) { logging::Println(line); }

// Builds the line only when someone reads it: LogLineWith([&] { return ...; }).
template <class F>
inline void LogLineWith(F&& build) {
  if (logging::Enabled()) {
    const std::string line = build();
    logging::Println(line);
  }
}

}  // namespace communication
