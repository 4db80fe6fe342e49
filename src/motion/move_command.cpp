// Sending a movement command, checking its reply and waiting for its end,
// with and without a time limit.
#include <algorithm>
#include <future>
#include <thread>

#include "commands/singles.h"
#include "dto/requests_wait.h"
#include "errors/errors_detail.h"
#include "motion/motion.h"

namespace motion {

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
  return devices::WaitUntilIdle(connection, target, true, checkNewCommand, true);
}

errors::Err MoveCommand(ioc::ASCIICommunicationInterface& connection, const common::WaitUntilIdleTargetImpl& target,
                        const std::string& command) {
  auto requests = connection.Requests();
  if (!requests) return errors::ErrInternal("A movement command was given a connection without ASCII requests.");
  auto [reply, err] = commands::SingleCommandAxis(*requests, {target.InterfaceID, target.Device, target.Axis}, command);
  if (err) return err;
  auto [flags, checkErr] = CheckMoveReplyErrors(*requests, reply);
  if (checkErr) return checkErr;
  if (!target.WaitUntilIdle) return nullptr;
  return WaitForMovementToComplete(connection, {target.InterfaceID, target.Device, target.Axis}, flags);
}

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

  // One worker waits; this thread keeps the time. The worker is joined on
  // every way out, so nothing outlives the call.
  std::promise<errors::Err> result;
  std::future<errors::Err> done = result.get_future();
  std::thread worker([&connection, axis, replyFlags = flags, delivered = std::move(result)]() mutable {
    delivered.set_value(WaitForMovementToComplete(connection, axis, replyFlags));
  });
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{worker};

  const std::chrono::nanoseconds limit =
      std::clamp<std::chrono::nanoseconds>(timeout, std::chrono::nanoseconds::zero(), dto::kMaxWaitTimeout);
  if (done.wait_for(limit) == std::future_status::ready) return {false, done.get()};

  // Time is up: stop the axis (which ends the worker's wait too).
  errors::Err stopErr = MoveCommand(connection, {target.InterfaceID, target.Device, target.Axis, true}, "stop");
  errors::Err waitErr = done.get();
  if (!waitErr || waitErr->Type() == dto::Errors::MovementInterrupted) return {true, stopErr};
  return {true, waitErr};
}

}  // namespace motion
