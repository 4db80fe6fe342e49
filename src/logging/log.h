// The process-wide line logger. Every component writes whole lines here;
// where they go (nowhere, standard output, standard error or a file) is
// chosen from the environment at start-up and switched by a request path.
#pragma once

#include <string>
#include <string_view>

#include "dto/enums.h"
#include "errors/errors.h"

namespace logging {

// Writes one line, prefixed with the local date and time to the
// microsecond; a newline is added when the text has none. Lines of
// different threads never interleave. Does nothing while logging is off.
void Println(std::string_view text);
__attribute__((format(printf, 1, 2))) void Printf(const char* fmt, ...);

// Whether lines currently go anywhere (lets callers skip costly formatting).
bool Enabled();

// Switches the output. Mode Off, Stdout and Stderr need no path; File opens
// the path for appending (created with permissions 0644 when missing). A
// failure leaves the previous output in use. The previous file is closed
// only after the new output is in place, and never while a line is being
// written to it.
errors::Err SetOutput(dto::LogOutputMode mode, const std::string& filePath);

// The mode and path that the value of QUARNKIT_LOG selects.
struct EnvironmentChoice {
  dto::LogOutputMode mode;
  std::string path;
};
EnvironmentChoice ParseEnvironment(const char* value);

// Applies QUARNKIT_LOG. A log file that cannot be opened at load time has
// nobody to report to: logging stays off and the failure is told once on
// standard error.
void ConfigureFromEnvironment();

// The prefix of a line written at the given time, "2026/12/13 05:40:01.123456 ".
std::string LinePrefix(long long unixSeconds, long microseconds);

}  // namespace logging
