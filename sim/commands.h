// What the command handlers share. The commands come in families, one
// source file each; a family is a table of rows (the command's words, its
// scope, its handler). A new command is one row and one small handler; a new
// family is one file and one line in the list of families in commands.cpp.
#pragma once

#include <span>
#include <string>

#include "chain.h"

namespace sim {

enum class Scope {
  Any,     // device or axis
  Device,  // the device only: an axis number is refused with DEVICEONLY
  Axis,    // one axis: axis 0 means axis 1 on a one-axis device, else AXISONLY
  Axes,    // one axis, or every axis at axis 0
};

struct CommandDef {
  const char* name;  // the leading words, e.g. "move abs"
  Scope scope;
  void (*handler)(Context&);
};

// The families.
std::span<const CommandDef> CoreCommands();
std::span<const CommandDef> MotionCommands();
std::span<const CommandDef> StorageCommands();
std::span<const CommandDef> IoCommands();
// An I/O action that a live stream runs: "io set ...", "io cancel schedule
// ...", "wait io di|ai ..." (the words after "<stream|pvt> <n>").
void StreamIoAction(Context& c, const std::vector<std::string>& words);
std::span<const CommandDef> ProcessCommands();

// Turns the device into a process controller (product 50301, firmware 7.30
// build 700) whose axes are processes; its settings start over.
void MakeProcessController(Chain& chain, Device& device);
// The settings a process controller starts with (part of ResetDevice).
void ProcessControllerDefaults(Chain& chain, Device& device);
std::span<const CommandDef> TriggerCommands();
std::span<const CommandDef> ScopeCommands();
std::span<const CommandDef> LockstepCommands();
std::span<const CommandDef> StreamCommands();

// The streams' control command (streams.cpp).
std::string StreamControl(Chain& chain, const std::vector<std::string>& args, Clock::time_point now);

std::span<const CommandDef> ServoCommands();
// The servo control command (servo.cpp).
std::string ServoControl(Chain& chain, const std::vector<std::string>& args);

std::span<const CommandDef> MicroscopeCommands();

// The oscilloscope's control command (scope.cpp).
std::string ScopeControl(Chain& chain, const std::vector<std::string>& args, Clock::time_point now);

// Helpers for handlers.
bool ParseInteger(const std::string& text, long long* out);
bool ParseDouble(const std::string& text, double* out);
// The axis a one-axis command works on (axis 1 for a one-axis device at 0).
Axis* TheAxis(Context& c);
// Shortest text that reads back as the same number.
std::string FormatNumber(double value);
// A channel's value as "io get" answers it ("do", "di": 0 or 1).
std::string IoValueText(const std::string& type, double value);

}  // namespace sim
