/*
 * Sends commands through a RequestManager and checks what comes back. The functions taking a
 * DeviceManager first look up the manager for the target's interface, then hand over to their
 * counterparts, which fill in the device and axis and end in SingleCommand. The two functions that
 * collect several replies differ in strictness: one checks the first reply, the other filters out
 * rejections.
 */
#include "commands/singles.h"

#include "commands/replies.h"
#include "ioc/device_manager.h"

namespace commands {
namespace {

// The address comes first: a rejection from another device or axis is reported as InvalidData, not
// as a failure of this command.
errors::Err CheckReply(const communication::Command& command,
                       const communication::Response& reply) {
  if (auto err = CheckDeviceAndAxis(command, reply)) return err;
  return CheckOk(reply, command);
}

communication::RequestOptions Collecting(const communication::RequestManager& requests) {
  communication::RequestOptions options;
  options.CollectMultiple = true;
  options.Timeout = requests.GetDefaultTimeout();
  return options;
}

}  // namespace

std::pair<communication::Response, errors::Err> SingleCommand(
    communication::RequestManager& requests, const communication::Command& command) {
  auto [replies, err] = requests.Request(command);
  if (err) return {communication::Response{}, err};
  // Relies on Request delivering at least one reply whenever it reports no error; front() on an
  // empty list is undefined.
  communication::Response reply = std::move(replies.front());
  // Checked before the reply is moved into the result, as a moved-from reply would have lost its
  // texts. The reply is returned even when the check fails, so callers can still read it beside
  // the error.
  errors::Err checked = CheckReply(command, reply);
  return {std::move(reply), checked};
}

std::pair<std::vector<communication::Response>, errors::Err> SingleCommandMultiResponse(
    communication::RequestManager& requests, const communication::Command& command) {
  auto [replies, err] = requests.Request(command, Collecting(requests));
  if (err) return {{}, err};
  // Only the first reply is checked for address and acceptance; the later ones are passed on as
  // they came.
  errors::Err checked = CheckReply(command, replies.front());
  return {std::move(replies), checked};
}

std::pair<std::vector<communication::Response>, errors::Err> BroadcastCommand(
    communication::RequestManager& requests, const communication::Command& command) {
  auto [replies, err] = requests.Request(command, Collecting(requests));
  if (err) return {{}, err};
  std::vector<communication::Response> accepted;
  for (communication::Response& r : replies) {
    // Rejections are dropped without an error, so an empty list with a null error means that
    // nobody accepted the command. Neither the address nor the FF flag is examined, and callers
    // tell the devices apart by the numbers in the replies.
    if (r.ReplyFlag == "OK") accepted.push_back(std::move(r));
  }
  return {std::move(accepted), nullptr};
}

std::pair<communication::Response, errors::Err> SingleCommandDevice(
    communication::RequestManager& requests, const common::DeviceTargetImpl& target,
    const std::string& command) {
  // Axis 0 addresses the device as a whole, and CheckDeviceAndAxis then expects axis 0 in the
  // reply too.
  return SingleCommand(requests, {target.Device, 0, 0, command});
}

std::pair<communication::Response, errors::Err> SingleCommandAxis(
    communication::RequestManager& requests, const common::AxisTargetImpl& target,
    const std::string& command) {
  return SingleCommand(requests, {target.Device, target.Axis, 0, command});
}

std::pair<communication::Response, errors::Err> SingleCommandAxisNumber(
    communication::RequestManager& requests, const common::DeviceTargetImpl& target, int32_t axis,
    const std::string& command) {
  // The axis is passed on unchecked; 0 sends the same command as SingleCommandDevice.
  return SingleCommand(requests, {target.Device, axis, 0, command});
}

std::pair<communication::Response, errors::Err> SingleRequestDevice(ioc::DeviceManager& devices,
                                                                    const common::DeviceTargetImpl& target,
                                                                    const std::string& command) {
  auto [requests, err] = devices.GetRequests(target.InterfaceID);
  // Without a manager for the interface nothing is sent, and the caller gets an empty reply with
  // the lookup's error.
  if (err) return {communication::Response{}, err};
  return SingleCommandDevice(*requests, target, command);
}

std::pair<communication::Response, errors::Err> SingleRequestAxis(ioc::DeviceManager& devices,
                                                                  const common::AxisTargetImpl& target,
                                                                  const std::string& command) {
  auto [requests, err] = devices.GetRequests(target.InterfaceID);
  if (err) return {communication::Response{}, err};
  return SingleCommandAxis(*requests, target, command);
}

std::pair<communication::Response, errors::Err> SingleRequestAxisNumber(ioc::DeviceManager& devices,
                                                                        const common::DeviceTargetImpl& target,
                                                                        int32_t axis, const std::string& command) {
  auto [requests, err] = devices.GetRequests(target.InterfaceID);
  if (err) return {communication::Response{}, err};
  return SingleCommandAxisNumber(*requests, target, axis, command);
}

}  // namespace commands
