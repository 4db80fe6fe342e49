// Sending a movement command, checking its reply and waiting for its end,
// with and without a time limit.
#include <algorithm>

#include "commands/singles.h"
#include "dto/requests_wait.h"
#include "errors/errors_detail.h"
#include "motion/motion.h"
#include "utils/format.h"

namespace motion {

// Sends a movement command to one axis, turns fault flags in the reply into an error and, if the
// target asks for it, waits until the axis is idle. Both senders take the same path: command, flag
// check, wait, with the flags of the reply handed on because they decide how the wait reads "NI".
// The timed sender adds a second round when its deadline passes: it sends a stop, checks that
// reply in the same way and waits once more for a bounded time.
std::pair<devices::WarningsFlags, errors::Err> CheckMoveReplyErrors(communication::RequestManager& requests,
                                                                    const communication::Response& reply) {
  auto [flags, err] = devices::GetResponseWarnings(requests, reply, true);
  if (err) return {{}, err};
  if (auto fault = devices::CheckErrorFlags(flags, devices::FaultFlagPattern(),
                                            errors::BindErrMovementFailed(reply.Device, reply.Axis)))
    return {{}, fault};
  return {std::move(flags), nullptr};
}

errors::Err WaitForMovementToComplete(ioc::ASCIICommunicationInterface& connection,
                                      const common::AxisTargetImpl& target, const devices::WarningsFlags& replyFlags) {
  // A command that itself interrupted a movement says so in its own reply;
  // that "NI" is no news about this movement.
  const bool checkNewCommand = replyFlags.Check.count("NI") == 0;
  // A reply without "NI" leaves the check on, so an "NI" that shows up during the wait is taken as
  // news about this movement.
  return devices::WaitUntilIdle(connection, target, true, checkNewCommand, true);
}

errors::Err WaitForMovementToComplete(ioc::ASCIICommunicationInterface& connection,
                                      const common::AxisTargetImpl& target, const devices::WarningsFlags& replyFlags,
                                      std::chrono::steady_clock::time_point deadline, bool* timedOut) {
  const bool checkNewCommand = replyFlags.Check.count("NI") == 0;
  // Running out of time is reported through timedOut, apart from the returned error, so the caller
  // can tell a passed deadline from a failed wait.
  return devices::WaitUntilIdleBy(connection, target, true, checkNewCommand, true, deadline, timedOut);
}

errors::Err MoveCommand(ioc::ASCIICommunicationInterface& connection, const common::WaitUntilIdleTargetImpl& target,
                        const std::string& command) {
  auto requests = connection.Requests();
  if (!requests) return errors::ErrInternal("A movement command was given a connection without ASCII requests.");
  auto [reply, err] = commands::SingleCommandAxis(*requests, {target.InterfaceID, target.Device, target.Axis}, command);
  if (err) return err;
  auto [flags, checkErr] = CheckMoveReplyErrors(*requests, reply);
  if (checkErr) return checkErr;
  // Faults in the reply are checked before this exit, so a caller that does not wait still learns
  // of them.
  if (!target.WaitUntilIdle) return nullptr;
  return WaitForMovementToComplete(connection, {target.InterfaceID, target.Device, target.Axis}, flags);
}

// The first member of the result says whether the time limit passed, the second what went wrong.
// An axis that overran its limit and then stopped properly gives {true, nullptr}; a rejected
// movement command gives {false, error}.
TimedResult MoveCommandTimeout(ioc::ASCIICommunicationInterface& connection,
                               const common::WaitUntilIdleTargetImpl& target, const std::string& command,
                               std::chrono::nanoseconds timeout) {
  auto requests = connection.Requests();
  if (!requests) return {false, errors::ErrInternal("A movement command was given a connection without ASCII requests.")};
  const common::AxisTargetImpl axis(target.InterfaceID, target.Device, target.Axis);
  auto [reply, err] = commands::SingleCommandAxis(*requests, axis, command);
  if (err) return {false, err};
  auto [flags, checkErr] = CheckMoveReplyErrors(*requests, reply);
  if (checkErr) return {false, checkErr};
  if (!target.WaitUntilIdle) return {false, nullptr};

  // The wait runs here, with the time limit as its deadline.
  using Clock = std::chrono::steady_clock;
  // A negative timeout becomes zero and a huge one is cut to kMaxWaitTimeout, since an unbounded
  // value could overflow when added to the clock. The limit counts from here, so the time spent on
  // sending the command is not part of it.
  const std::chrono::nanoseconds limit =
      std::clamp<std::chrono::nanoseconds>(timeout, std::chrono::nanoseconds::zero(), dto::kMaxWaitTimeout);
  bool timedOut = false;
  errors::Err waitErr = WaitForMovementToComplete(connection, axis, flags, Clock::now() + limit, &timedOut);
  // Past this point waitErr is dropped, and the outcome of the stop decides the error.
  if (!timedOut) return {false, waitErr};

  // Time is up: stop the axis, and give the stop a bounded time to take.
  auto [stopReply, stopErr] = commands::SingleCommandAxis(*requests, axis, "stop");
  if (stopErr) return {true, stopErr};
  auto [stopFlags, stopCheckErr] = CheckMoveReplyErrors(*requests, stopReply);
  if (stopCheckErr) return {true, stopCheckErr};
  // A separate flag, because timedOut already holds the answer for the movement itself.
  bool stillBusy = false;
  errors::Err stopWaitErr =
      WaitForMovementToComplete(connection, axis, stopFlags, Clock::now() + kStopGrace, &stillBusy);
  if (stillBusy) {
    return {true, errors::ErrTimeout(utils::Sprintf(
                      "The axis did not stop within %lld s of the stop sent when the time limit passed.",
                      static_cast<long long>(kStopGrace.count())))};
  }
  return {true, stopWaitErr};
}

}  // namespace motion
