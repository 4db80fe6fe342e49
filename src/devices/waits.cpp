// Warning flags, the fault and interruption checks, and the waits until a
// device or axis is idle or its warnings have cleared, with their request
// paths.
#include "devices/waits.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "commands/singles.h"
#include "communication/library_settings.h"
#include "devices/device_manager.h"
#include "dto/requests_wait.h"
#include "generated/protocol_tables.h"
#include "utils/format.h"
#include "utils/helpers.h"

namespace devices {
namespace {

using WaitClock = std::chrono::steady_clock;

// Both waits below answer this, before sending anything, when the connection's Requests() is null.
constexpr const char* kWaitNeedsAscii = "Waiting needs an ASCII connection; this one has no request manager.";

// One alert subscription, cancelled however its owner ends.
class AlertWatch {
 public:
  // The filter is kept as a member because Renew() subscribes with it again. The connection is
  // held by reference, so it must outlive the watch.
  AlertWatch(ioc::ASCIICommunicationInterface& connection, ioc::ResponseFilter filter)
      : connection_(connection), filter_(std::move(filter)) {
    Renew();
  }
  ~AlertWatch() {
    if (subscription_) subscription_->Cancel();
  }
  // A copy would share the subscription, and the first of the two to be destroyed would cancel it
  // under the other.
  AlertWatch(const AlertWatch&) = delete;
  AlertWatch& operator=(const AlertWatch&) = delete;

  // A fresh subscription with the same filter in place of the old one.
  void Renew() {
    if (subscription_) subscription_->Cancel();
    subscription_ = connection_.SubscribeForAlert(filter_);
  }

  // The alert, TimedOut after the period, or Closed when the connection's
  // reader ended (or there is nothing to subscribe to and the period passed).
  utils::OneSlotQueue<communication::Response>::Result Wait(std::chrono::nanoseconds period) {
    // Without a subscription the full period is slept here. Returning at once would turn the
    // callers' polling loops into busy loops.
    if (!subscription_) {
      std::this_thread::sleep_for(period);
      return {utils::OneSlotQueue<communication::Response>::Status::TimedOut, std::nullopt};
    }
    return subscription_->Channel().Receive(period);
  }

 private:
  ioc::ASCIICommunicationInterface& connection_;
  const ioc::ResponseFilter filter_;
  std::shared_ptr<ioc::ResponseSubscription> subscription_;
};

// A request that was still waiting when the connection's reader ended runs
// into its time-out; what ended the wait is the connection, so its error is
// answered (a command sent now fails at once with it).
errors::Err ConnectionErrorOr(communication::RequestManager& requests, const errors::Err& err, int32_t device) {
  // Only a time-out on a stopped request manager is looked into; success and other errors pass
  // through unchanged.
  if (!err || err->Type() != dto::Errors::RequestTimeout || requests.IsRunning()) return err;
  // An empty command is sent just to obtain its error. If it succeeds or times out as well, it
  // says nothing better and the first error is kept.
  auto [reply, again] = commands::SingleCommand(requests, {device, 0, 0, ""});
  return again && again->Type() != dto::Errors::RequestTimeout ? again : err;
}

// For example, {"WR", "NI"} becomes "WR, NI"; an empty list gives an empty string.
std::string JoinFlags(const std::vector<std::string>& flags) {
  std::string out;
  for (const std::string& f : flags) {
    if (!out.empty()) out += ", ";
    out += f;
  }
  return out;
}

}  // namespace

// ---- flag sets ------------------------------------------------------------------------------

bool WarningsFlags::HasAny(const std::vector<std::string>& flags) const {
  // An empty list gives false.
  return std::any_of(flags.begin(), flags.end(), [this](const std::string& f) { return Has(f); });
}

// Ordered and Check must hold the same flags, so both are changed together. Ordered can list a
// flag twice where the set has it once: removing "WR" from {WR, NI, WR} leaves {NI}.
bool WarningsFlags::Remove(const std::string& flag) {
  if (!Has(flag)) return false;
  Check.erase(flag);
  Ordered.erase(std::remove(Ordered.begin(), Ordered.end(), flag), Ordered.end());
  return true;
}

// ---- reading and checking warnings -----------------------------------------------------------

std::tuple<WarningsFlags, communication::Response, errors::Err> GetAxisWarnings(
    communication::RequestManager& requests, int32_t device, int32_t axis, bool clear) {
  // With clear set, the same exchange reads the flags and clears them on the device, so a caller
  // that drops the result cannot read them again.
  auto [reply, err] = commands::SingleCommand(requests, {device, axis, 0, clear ? "warnings clear" : "warnings"});
  if (err) return {WarningsFlags{}, std::move(reply), err};
  WarningsFlags flags;
  // For the data "02 WR NI" the words are "02", "WR" and "NI", so Ordered becomes {WR, NI}. Data
  // with no words, or with the count alone, leaves both containers empty.
  std::vector<std::string> words = utils::SplitAtSpaces(reply.Data);
  // The first word is the count.
  for (size_t i = 1; i < words.size(); i++) {
    // The set takes its copy first, because the next line moves the string away.
    flags.Check.insert(words[i]);
    flags.Ordered.push_back(std::move(words[i]));
  }
  return {std::move(flags), std::move(reply), nullptr};
}

std::pair<WarningsFlags, errors::Err> GetResponseWarnings(communication::RequestManager& requests,
                                                          const communication::Response& reply, bool clear) {
  // The warning field of a reply shows a single flag at most, so it only tells whether a full
  // reading is worth an exchange. With "--" nothing is sent.
  if (reply.WarningFlag == "--") return {WarningsFlags{}, nullptr};
  auto [flags, warningsReply, err] = GetAxisWarnings(requests, reply.Device, reply.Axis, clear);
  if (err) return {WarningsFlags{}, err};
  return {std::move(flags), nullptr};
}

const utils::Regex& FaultFlagPattern() {
  // The pattern is built once, on the first call. As it is never destroyed, a wait still running
  // on another thread during program exit can go on using it. "FS" and "WL" match; "WR" does not,
  // nor does a longer word such as "FSX".
  static const utils::Regex& pattern = *new utils::Regex("^(F\\w|WL)$");  // never freed
  return pattern;
}

// The pattern decides which flags appear in the reason, but make receives the whole ordered list.
// A matching flag always adds text, so an empty reason means that none matched. A matching "FZ"
// without a table entry would read "Unknown fault (FZ)".
errors::Err CheckErrorFlags(const WarningsFlags& flags, const utils::Regex& pattern,
                            const errors::WarningErrorFn& make) {
  std::string reason;
  for (const std::string& flag : flags.Ordered) {
    if (!pattern.Search(flag)) continue;
    std::string description;
    if (auto known = generated::WarningFlagDescription(flag)) {
      description = std::string(*known);
    } else if (!flag.empty() && flag[0] == 'F') {
      description = "Unknown fault";
    } else if (!flag.empty() && flag[0] == 'W') {
      description = "Unknown warning";
    } else {
      description = "Unknown warning flag";
    }
    if (!reason.empty()) reason += ", ";
    reason += description + " (" + flag + ")";
  }
  if (reason.empty()) return nullptr;
  // An empty make function cannot be called, so the fault is still reported, as an internal error
  // carrying the reason.
  if (!make) return errors::ErrInternal("No error given for the fault: " + reason);
  return make(reason, flags.Ordered);
}

errors::Err CheckWarningsForWaitUntilIdle(communication::RequestManager& requests,
                                          const communication::Response& reply, bool checkFaults,
                                          bool checkNewCommand, bool checkManualControl) {
  // With no check asked for, the exchange that would read the flags is saved.
  if (!checkFaults && !checkNewCommand && !checkManualControl) return nullptr;
  // Faults are cleared by the reading that reports them.
  auto [flags, err] = GetResponseWarnings(requests, reply, checkFaults);
  if (err) return err;
  // Faults come before interruptions: with FS and NI both set and all checks on, the answer is a
  // failed movement, not an interrupted one. Of the interruptions, NC is reported ahead of NI.
  if (checkFaults) {
    if (auto fault = CheckErrorFlags(flags, FaultFlagPattern(), errors::BindErrMovementFailed(reply.Device, reply.Axis)))
      return fault;
  }
  if (checkManualControl && flags.Has("NC"))
    return errors::ErrMovementInterrupted("Manual control", flags.Ordered, reply.Device, reply.Axis);
  if (checkNewCommand && flags.Has("NI"))
    return errors::ErrMovementInterrupted("New command", flags.Ordered, reply.Device, reply.Axis);
  return nullptr;
}

// ---- waiting until idle ----------------------------------------------------------------------

errors::Err WaitUntilIdle(ioc::ASCIICommunicationInterface& connection, const common::AxisTargetImpl& target,
                          bool checkFaults, bool checkNewCommand, bool checkManualControl) {
  // The largest time point stands for no deadline, and without one the wait cannot time out, so no
  // timedOut pointer is needed.
  return WaitUntilIdleBy(connection, target, checkFaults, checkNewCommand, checkManualControl,
                         WaitClock::time_point::max(), nullptr);
}

errors::Err WaitUntilIdleBy(ioc::ASCIICommunicationInterface& connection, const common::AxisTargetImpl& target,
                            bool checkFaults, bool checkNewCommand, bool checkManualControl,
                            WaitClock::time_point deadline, bool* timedOut) {
  // Reset first, so that it is true only when the deadline ended the wait. A null answer alone
  // does not tell idle from timed out.
  if (timedOut) *timedOut = false;
  auto requests = connection.Requests();
  if (!requests) return errors::ErrInternal(kWaitNeedsAscii);
  const int32_t device = target.Device;
  const int32_t axis = target.Axis;
  // An axis wait ends on that axis's idle alert; a device wait takes any
  // axis's as a hint to poll.
  AlertWatch alerts(connection, [device, axis](const communication::Response& m) {
    return m.Device == device && (axis <= 0 || m.Axis == axis) && m.Status == "IDLE";
  });
  for (;;) {
    auto [reply, err] = commands::SingleCommandAxis(*requests, target, "");
    if (err) return ConnectionErrorOr(*requests, err, device);
    // An idle reply is checked as well, since a fault or an interruption may be what stopped the
    // movement.
    if (reply.Status == "IDLE")
      return CheckWarningsForWaitUntilIdle(*requests, reply, checkFaults, checkNewCommand, checkManualControl);
    // While the target is still busy, a fault or interruption that was asked about ends the wait
    // at once.
    if (auto checkErr = CheckWarningsForWaitUntilIdle(*requests, reply, checkFaults, checkNewCommand, checkManualControl))
      return checkErr;

    std::chrono::nanoseconds period = communication::GetIdlePollingPeriod();
    if (deadline != WaitClock::time_point::max()) {
      const WaitClock::time_point now = WaitClock::now();
      // The deadline is looked at only after a poll, so one that has already passed still allows
      // one reading, and a target found idle by it counts as idle.
      if (now >= deadline) {
        if (timedOut) *timedOut = true;
        return nullptr;
      }
      // The pause is cut to the time left: with a period of 50 ms and 20 ms to go it lasts 20 ms,
      // and one last poll follows before the wait gives up.
      period = std::min<std::chrono::nanoseconds>(period, deadline - now);
    }
    auto got = alerts.Wait(period);
    using Status = utils::OneSlotQueue<communication::Response>::Status;
    if (got.status == Status::Item) {
      // The filter let through only this axis's IDLE alert, so no further poll is needed; the
      // alert's own warning field is checked in place of a reply's.
      if (axis > 0)
        return CheckWarningsForWaitUntilIdle(*requests, *got.item, checkFaults, checkNewCommand, checkManualControl);
      alerts.Renew();
    } else if (got.status == Status::Closed) {
      // The connection's reader ended: the poll that follows fails with the
      // connection's error. A reopened connection is watched again.
      alerts.Renew();
    }
  }
}

// ---- request paths -------------------------------------------------------------------------

errors::Err deviceManager::WaitUntilIdleRequest(const dto::DeviceWaitUntilIdleRequest& request) {
  auto [connection, err] = GetInterface(request.interfaceId);
  if (err) return err;
  // Only faults can be asked for on this path. A new command or manual control does not make the
  // wait fail; it goes on until the target is idle.
  return WaitUntilIdle(*connection, request, request.throwErrorOnFault, false, false);
}

errors::Err deviceManager::waitToClearWarnings(const dto::WaitToClearWarningsRequest& request) {
  auto [connection, err] = GetInterface(request.interfaceId);
  if (err) return err;
  auto requests = connection->Requests();
  if (!requests) return errors::ErrInternal(kWaitNeedsAscii);
  const std::chrono::nanoseconds limit = request.TimeoutDuration();
  // The limit is measured from here on the steady clock, so it includes the time the exchanges
  // take and is unaffected by changes of the system time.
  const WaitClock::time_point start = WaitClock::now();
  // Matches nothing: it only wakes the pause when the connection ends.
  AlertWatch closed(*connection, [](const communication::Response&) { return false; });
  for (;;) {
    // The flags are read without clearing them, since the wait is for them to go away by
    // themselves.
    auto [flags, reply, rerr] = GetAxisWarnings(*requests, request.device, request.axis, false);
    if (rerr) return ConnectionErrorOr(*requests, rerr, request.device);
    const std::vector<std::string> pending = request.PendingFlags(flags.Ordered);
    // Tested before the limit, so even a limit of zero gets one reading and succeeds if the flags
    // are already gone.
    if (pending.empty()) return nullptr;
    const std::chrono::nanoseconds elapsed = WaitClock::now() - start;
    if (elapsed >= limit)
      return errors::ErrTimeout("The following flags have not cleared in time: " + JoinFlags(pending));
    // The last reading comes at the limit, not up to a period after it.
    const auto pause = std::min<std::chrono::nanoseconds>(communication::GetIdlePollingPeriod(), limit - elapsed);
    if (closed.Wait(pause).status == utils::OneSlotQueue<communication::Response>::Status::Closed) closed.Renew();
  }
}

// The handlers capture this, so the manager must exist for as long as the gateway can call them.
void deviceManager::registerWaitPaths() {
  gateway_.Register<dto::DeviceWaitUntilIdleRequest>(
      "device/wait_until_idle",
      [this](dto::DeviceWaitUntilIdleRequest& req) -> gateway::Reply { return WaitUntilIdleRequest(req); });
  gateway_.Register<dto::DeviceGetWarningsRequest, dto::DeviceGetWarningsResponse>(
      "device/get_warnings", [this](dto::DeviceGetWarningsRequest& req) -> gateway::Reply {
        auto [requests, err] = GetRequests(req.interfaceId);
        if (err) return err;
        auto [flags, reply, werr] = GetAxisWarnings(*requests, req.device, req.axis, req.clear);
        if (werr) return werr;
        auto out = std::make_unique<dto::DeviceGetWarningsResponse>();
        // The ordered list is answered, not the set, so the host sees the flags in the device's
        // order.
        out->flags = std::move(flags.Ordered);
        return out;
      });
  gateway_.Register<dto::WaitToClearWarningsRequest>(
      "device/wait_to_clear_warnings",
      [this](dto::WaitToClearWarningsRequest& req) -> gateway::Reply { return waitToClearWarnings(req); });
}

}  // namespace devices
