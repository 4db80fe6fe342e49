// Small helpers shared by the microscope's source files.
#pragma once

#include <string>

#include "commands/command_error.h"
#include "errors/errors.h"

namespace microscopy {

// A rejection by the device whose reason word is the given one.
inline bool RejectedWith(const errors::Err& err, const char* reason) {
  const commands::CommandFailedErr* failed = commands::AsCommandFailed(err);
  return failed != nullptr && failed->Data() == reason;
}

// The number in its shortest decimal form that reads back the same, never
// with an exponent ("0.502", "12", "0.000001").
std::string FormatShortest(double value);

}  // namespace microscopy
