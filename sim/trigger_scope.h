// What a simulated device keeps for its triggers and its oscilloscope.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct Trigger {
  std::string when;                 // the condition's words; empty: none
  std::string actions[2];           // actions a and b; empty: none
  bool enabled = false;
  long long remaining = -1;         // fires left while enabled; -1 no limit
  long long total = -1;             // the count it was enabled with; -1 none
};

struct ScopeChannel {
  bool io = false;
  std::string setting;  // setting channels
  int axis = 0;         // 0: a device-scope setting
  std::string port;     // I/O channels: "ai", "ao", "di", "do"
  int channel = 0;
};

struct ScopeState {
  std::vector<ScopeChannel> channels;
  // The running or last capture: the channels and values as captured.
  bool captured = false;
  std::chrono::steady_clock::time_point end;  // when the capture is done
  bool held = false;                          // never done (until stopped)
  long long count = 0;
  std::vector<ScopeChannel> capturedChannels;
  std::vector<std::vector<double>> samples;
  // Scripting from the control socket.
  int busyPrints = 0;                          // next prints refused with STATUSBUSY
  std::optional<std::vector<std::string>> printout;  // the next print's lines instead
  int prints = 0;                              // "scope print" commands received
};

}  // namespace sim
