// Warning flags and waiting until an axis or device is idle, shared by every
// feature that moves something.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/targets.h"
#include "communication/ascii.h"
#include "communication/request_manager.h"
#include "errors/errors_detail.h"
#include "ioc/interfaces.h"
#include "utils/regex.h"

namespace devices {

// The warning flags of one message, in the device's order and as a set. A
// reading without flags is an empty set.
struct WarningsFlags {
  std::vector<std::string> Ordered;
  std::set<std::string> Check;

  bool Has(const std::string& flag) const { return Check.count(flag) > 0; }
  bool HasAny(const std::vector<std::string>& flags) const;
  bool HasNot(const std::string& flag) const { return !Has(flag); }
  // "WR" (no reference position) or "WH" (not homed).
  bool IndicatesHomingNeeded() const { return Has("WR") || Has("WH"); }
  // Takes the flag out (every occurrence); false when it was not there.
  bool Remove(const std::string& flag);
};

// "warnings" (or "warnings clear") to the device and axis; the flags after
// the count word, with the reply.
std::tuple<WarningsFlags, communication::Response, errors::Err> GetAxisWarnings(
    communication::RequestManager& requests, int32_t device, int32_t axis, bool clear);

// No flags when the reply's warning field is "--", else the flags of the
// reply's device and axis.
std::pair<WarningsFlags, errors::Err> GetResponseWarnings(communication::RequestManager& requests,
                                                          const communication::Response& reply, bool clear);

// The fault-flag pattern "^(F\w|WL)$".
const utils::Regex& FaultFlagPattern();

// Nothing when no flag matches the pattern; otherwise what make answers for
// "<description> (<flag>), ..." and all the flags.
errors::Err CheckErrorFlags(const WarningsFlags& flags, const utils::Regex& pattern,
                            const errors::WarningErrorFn& make);

// The warnings check of one reply while waiting until idle.
errors::Err CheckWarningsForWaitUntilIdle(communication::RequestManager& requests,
                                          const communication::Response& reply, bool checkFaults,
                                          bool checkNewCommand, bool checkManualControl);

// Polls the target (and listens for its "IDLE" alerts) until it is idle.
errors::Err WaitUntilIdle(ioc::ASCIICommunicationInterface& connection, const common::AxisTargetImpl& target,
                          bool checkFaults, bool checkNewCommand, bool checkManualControl);

// As WaitUntilIdle, giving up once the deadline has passed: *timedOut is then
// set and the answer is null. A poll is never cut short, so the wait ends at
// most one exchange after the deadline.
errors::Err WaitUntilIdleBy(ioc::ASCIICommunicationInterface& connection, const common::AxisTargetImpl& target,
                            bool checkFaults, bool checkNewCommand, bool checkManualControl,
                            std::chrono::steady_clock::time_point deadline, bool* timedOut);

}  // namespace devices
