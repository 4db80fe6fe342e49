// The objective changer: a turret that turns between four objectives and a
// focus drive that lifts them. The focus is retracted before the turret
// turns and afterwards returns to its datum, the focus axis's setting
// "limit.home.offset".
#include <chrono>
#include <cmath>
#include <thread>

#include "commands/singles.h"
#include "communication/library_settings.h"
#include "dbservice/dto/records.h"
#include "devices/waits.h"
#include "errors/errors_detail.h"
#include "microscopy/internal.h"
#include "microscopy/microscopy.h"
#include "motion/motion.h"
#include "utils/format.h"

namespace microscopy {
namespace {

constexpr const char* kChangerSlot = "objective_changer";
// Setting of the focus axis that stores the datum on the device. It is read when a changer is
// loaded and written when the datum is set, both times in native units.
constexpr const char* kDatumSetting = "limit.home.offset";
// How far the focus goes up again after it stalled at its lower end.
constexpr double kStallBackOff = 1000000;

// Keeps the interface, device and axis and drops the rest of the target, since single commands and
// unit conversions take the plain axis target.
common::AxisTargetImpl AxisOf(const common::WaitUntilIdleTargetImpl& t) { return {t.InterfaceID, t.Device, t.Axis}; }

// Whether the axis has its reference, failing on fault flags.
std::pair<bool, errors::Err> checkAxisWarnings(communication::RequestManager& requests, int32_t device, int32_t axis,
                                               bool clear) {
  // The missing reference (flag WR) is reported through the bool and not as an error, because
  // callers answer it by homing. It is read before the fault check, so it is filled in even when a
  // fault is returned.
  auto [flags, reply, err] = devices::GetAxisWarnings(requests, device, axis, clear);
  if (err) return {false, err};
  const bool referenced = !flags.Has("WR");
  if (auto fault = devices::CheckErrorFlags(flags, devices::FaultFlagPattern(),
                                            errors::BindErrMovementFailed(device, axis)))
    return {referenced, fault};
  return {referenced, nullptr};
}

// Copies the datum under the lock, so that no caller holds the lock during an exchange with the
// device.
double getFocusDatum(objectiveChanger& changer) {
  std::lock_guard lock(changer.lock);
  return changer.focusDatum;
}

}  // namespace

std::pair<std::shared_ptr<objectiveChanger>, errors::Err> microscopyManager::getObjectiveChangerBase(
    communication::RequestManager& requests, const objectiveChangerTarget& target, bool reload) {
  // The changer is kept in the turret's record, so requests that name the same turret share one
  // object and its datum.
  auto [record, err] = devices_.GetUnidentifiedDeviceInfo({target.interfaceId, target.turretAddress});
  if (err) return {nullptr, err};
  if (!reload) {
    auto [value, found] = record->GetAssociatedStruct(kChangerSlot);
    if (found) {
      auto existing = ioc::SlotAs<objectiveChanger>(value);
      // A stored changer counts only if it belongs to the same focus axis. If the turret was last
      // used with focus device 1 and the request names device 3, the datum of device 3 is read and
      // the new changer replaces the old one.
      if (existing->focusTarget.Device == target.focusAddress && existing->focusTarget.Axis == target.focusAxis)
        return {existing, nullptr};
    }
  }
  auto changer = std::make_shared<objectiveChanger>();
  changer->focusTarget = {target.interfaceId, target.focusAddress, target.focusAxis, true};
  changer->turretTarget = {target.interfaceId, target.turretAddress, 1, true};
  auto [reply, cerr] = commands::SingleCommandAxis(requests, AxisOf(changer->focusTarget), "get " + std::string(kDatumSetting));
  if (cerr) return {nullptr, cerr};
  auto [datum, perr] = reply.DataAsFloat();
  if (perr) return {nullptr, perr};
  // No lock is needed yet, since no other thread can see the object before it is put into the
  // slot.
  changer->focusDatum = datum;
  // Stored last, so a failed read or parse leaves the previous changer in place.
  record->AssociateStruct(kChangerSlot, changer);
  return {changer, nullptr};
}

std::pair<std::tuple<int32_t, bool>, errors::Err> microscopyManager::getCurrentIndexPosition(
    communication::RequestManager& requests, objectiveChanger& changer, bool clear) {
  auto [reply, err] = commands::SingleCommandAxis(requests, AxisOf(changer.turretTarget), "get motion.index.num");
  if (err) return {{0, false}, err};
  auto [index, perr] = reply.DataAsInt();
  if (perr) return {{0, false}, perr};
  // The flag "--" means that no warning is active, so the turret is referenced and the second
  // request can be saved. With other flags the full list decides, because the reply carries just
  // one of them.
  if (reply.WarningFlag == "--") return {{index, true}, nullptr};
  auto [referenced, werr] = checkAxisWarnings(requests, changer.turretTarget.Device, changer.turretTarget.Axis, clear);
  if (werr) return {{index, referenced}, werr};
  return {{index, referenced}, nullptr};
}

errors::Err microscopyManager::moveFocusMin(ioc::ASCIICommunicationInterface& connection, objectiveChanger& changer,
                                            bool focusReferenced) {
  // A referenced axis can be sent to its lower limit directly. Without a reference its position
  // means nothing, so the drive searches for the hard stop.
  if (focusReferenced) return motion::MoveCommand(connection, changer.focusTarget, "move min");
  errors::Err err = motion::MoveCommand(connection, changer.focusTarget, "tools gotolimit hardstop neg 1 0");
  // Older firmware lacks the hard-stop search.
  if (RejectedWith(err, "BADCOMMAND")) return moveFocusMinCompatible(connection, changer);
  return err;
}

errors::Err microscopyManager::moveFocusMinCompatible(ioc::ASCIICommunicationInterface& connection,
                                                      objectiveChanger& changer) {
  auto requests = connection.Requests();
  if (!requests) return errors::ErrInternal("The connection has no request manager.");
  const common::AxisTargetImpl focus = AxisOf(changer.focusTarget);
  // The speed is passed on as the text the device sent, so it needs no conversion and loses no
  // digits.
  auto [speed, serr] = commands::SingleCommandAxis(*requests, focus, "get limit.approach.maxspeed");
  if (serr) return serr;
  // Sent as a single command, so that the loop below does the waiting. It has to accept a stall,
  // which is the expected end when the axis has no reference.
  auto [moved, merr] = commands::SingleCommandAxis(*requests, focus, "move min " + speed.Data);
  if (merr) return merr;
  // Polled one idle-polling period apart, and for no longer than a multiple
  // of the connection's time-out: a focus that neither stalls nor stops
  // must not hold the request for ever.
  using Clock = std::chrono::steady_clock;
  const auto allowed = requests->GetDefaultTimeout() * communication::RequestManager::kOverallTimeouts;
  const Clock::time_point deadline = Clock::now() + allowed;
  bool stalled = false;
  for (bool first = true;; first = false) {
    if (!first) {
      // Checked before the sleep, so the last poll may start up to one polling period after the
      // deadline. The first pass skips both and polls at once.
      if (Clock::now() >= deadline)
        return errors::ErrTimeout(utils::Sprintf(
            "The focus axis did not reach its lower end within %lld ms.",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(allowed).count())));
      std::this_thread::sleep_for(communication::GetIdlePollingPeriod());
    }
    auto [flags, reply, werr] = devices::GetAxisWarnings(*requests, focus.Device, focus.Axis, true);
    if (werr) return werr;
    // Both flags are taken out before the fault check, so that the expected stall is not reported
    // as a failed movement. They are removed in separate statements because a joined "or" would
    // skip the second removal whenever the first flag was present.
    const bool ws = flags.Remove("WS");
    const bool fs = flags.Remove("FS");
    stalled = ws || fs;
    if (auto fault = devices::CheckErrorFlags(flags, devices::FaultFlagPattern(),
                                              errors::BindErrMovementFailed(focus.Device, focus.Axis)))
      return fault;
    if (stalled || reply.Status == "IDLE") break;
  }
  // The axis came to rest without a stall, so there is nothing to back away from.
  if (!stalled) return nullptr;
  return motion::MoveCommand(connection, changer.focusTarget, utils::Sprintf("move rel %.0f", kStallBackOff));
}

errors::Err microscopyManager::objectiveChangerChange(ioc::ASCIICommunicationInterface& connection,
                                                      const objectiveChangerTarget& target, int32_t objective,
                                                      const dto::Measurement* focusOffset, ChangeMode mode) {
  auto requests = connection.Requests();
  if (!requests) return errors::ErrInternal("The connection has no request manager.");
  auto [changer, err] = getObjectiveChangerBase(*requests, target, false);
  if (err) return err;
  // Axis faults end the change here, before anything has moved.
  auto [focusReferenced, ferr] =
      checkAxisWarnings(*requests, changer->focusTarget.Device, changer->focusTarget.Axis, true);
  if (ferr) return ferr;
  const bool homeFocus = !focusReferenced || mode == ChangeMode::HomeAlways;

  double position = getFocusDatum(*changer);
  // An offset of 0 skips the conversion, and its unit is then not checked. Otherwise the converted
  // offset is added to the datum: a datum of 20000 and an offset worth 500 native units give "move
  // abs 20500" below.
  if (focusOffset && focusOffset->value != 0) {
    auto [offset, cerr] = devices_.ConvertUnitSetting(AxisOf(changer->focusTarget), "pos", focusOffset->value,
                                                      focusOffset->unit.value_or(""), common::ConversionMode::ToNative);
    if (cerr) return cerr;
    position += offset;
  }

  auto [indexState, ierr] = getCurrentIndexPosition(*requests, *changer, true);
  if (ierr) return ierr;
  const auto [index, turretReferenced] = indexState;
  // A differing index matters only in Change mode. In HomeIfUnreferenced with both axes
  // referenced, all of the conditions are false and nothing moves.
  const bool turnNeeded = mode == ChangeMode::Change && index != objective;
  const bool homeTurret = !turretReferenced || mode == ChangeMode::HomeAlways;

  // If the wanted objective is already in place and the turret is referenced, the focus is not
  // retracted and goes straight to its target position.
  if (turnNeeded || homeTurret) {
    // Must succeed before the turret is touched; a turret turning under a raised focus could hit
    // something with the objective.
    if (auto e = moveFocusMin(connection, *changer, focusReferenced)) return e;
    if (homeTurret)
      if (auto e = motion::MoveCommand(connection, changer->turretTarget, "home")) return e;
    // Tests the mode and not turnNeeded: homing may have turned the turret away from the objective
    // that was in place, so the index is sent again.
    if (mode == ChangeMode::Change)
      if (auto e = motion::MoveCommand(connection, changer->turretTarget, utils::Sprintf("move index %d", objective)))
        return e;
  }
  // Comes after the turret has finished, and before the absolute move, which needs a reference.
  // The retraction above does not provide one.
  if (homeFocus)
    if (auto e = motion::MoveCommand(connection, changer->focusTarget, "home")) return e;
  if (mode == ChangeMode::Change)
    if (auto e = motion::MoveCommand(connection, changer->focusTarget, utils::Sprintf("move abs %.0f", position)))
      return e;

  // Done last, so that the autofocus is synchronised with the objective that is now in place. A
  // null result means that there is no autofocus to update.
  auto [af, provider] = getAutofocusFromObjectiveChanger(target);
  if (af) return autofocusSyncCurrentObjective(*requests, *af, *provider);
  return nullptr;
}

// ---- paths ----------------------------------------------------------------------------------------

std::pair<dto::ObjectiveChangerCreateResponse, errors::Err> microscopyManager::objectiveChangeDetect(
    const dto::ObjectiveChangerRequest& request) {
  dto::ObjectiveChangerCreateResponse out;
  auto [requests, rerr] = devices_.GetRequests(request.interfaceId);
  if (rerr) return {out, rerr};
  auto [identified, ierr] = devices_.GetAllIdentifiedDevices(request.interfaceId);
  if (ierr) return {out, ierr};
  auto [turret, terr] = locateDevice(*requests, identified, kTurretName, {kTurretDeviceID}, request.turretAddress);
  if (terr) return {out, terr};
  auto [focus, ferr] = locateDevice(*requests, identified, kFocusName, kFocusDeviceIDs, request.focusAddress);
  if (ferr) return {out, ferr};
  // Detection uses axis 1 of the focus device, whatever axis the request names. It forces a
  // reload, so the datum is read from the device again even if a changer is already stored.
  auto [changer, cerr] = getObjectiveChangerBase(*requests, {request.interfaceId, turret, focus, 1}, true);
  if (cerr) return {out, cerr};
  out.turret = changer->turretTarget.Device;
  out.focusAddress = changer->focusTarget.Device;
  out.focusAxis = changer->focusTarget.Axis;
  return {out, nullptr};
}

errors::Err microscopyManager::objectiveChangerChangeRequest(const dto::ObjectiveChangerChangeRequest& request) {
  // Checked before the connection is looked up, so a bad number is reported even when the
  // interface is not available.
  if (request.objective < 1 || request.objective > 4)
    return errors::ErrInvalidArgument(
        utils::Sprintf("Objective argument must be in <1, 4> range (was %d).", request.objective));
  auto [connection, err] = devices_.GetInterface(request.interfaceId);
  if (err) return err;
  return objectiveChangerChange(*connection, objectiveChangerTarget::Of(request), request.objective,
                                request.focusOffset ? &*request.focusOffset : nullptr, ChangeMode::Change);
}

errors::Err microscopyManager::objectiveChangerRelease(const dto::ObjectiveChangerRequest& request) {
  auto [connection, err] = devices_.GetInterface(request.interfaceId);
  if (err) return err;
  auto requests = connection->Requests();
  if (!requests) return errors::ErrInternal("The connection has no request manager.");
  auto [changer, cerr] = getObjectiveChangerBase(*requests, objectiveChangerTarget::Of(request), false);
  if (cerr) return cerr;
  auto [focusReferenced, ferr] =
      checkAxisWarnings(*requests, changer->focusTarget.Device, changer->focusTarget.Axis, true);
  if (ferr) return ferr;
  // Only lowers the focus; the turret stays where it is. The next change raises the focus again
  // with its absolute move.
  return moveFocusMin(*connection, *changer, focusReferenced);
}

std::pair<double, errors::Err> microscopyManager::objectiveChangerGetDatum(
    const dto::ObjectiveChangerSetRequest& request) {
  auto [requests, rerr] = devices_.GetRequests(request.interfaceId);
  if (rerr) return {0, rerr};
  auto [changer, err] = getObjectiveChangerBase(*requests, objectiveChangerTarget::Of(request), false);
  if (err) return {0, err};
  // Answers from the stored changer. A datum altered on the device by other means shows up only
  // after the changer has been reloaded. The value is converted as a position, in the same way as
  // when it is set.
  return devices_.ConvertUnitSetting(AxisOf(changer->focusTarget), "pos", getFocusDatum(*changer), request.unit,
                                     common::ConversionMode::FromNative);
}

errors::Err microscopyManager::objectiveChangerSetDatum(const dto::ObjectiveChangerSetRequest& request) {
  auto [requests, rerr] = devices_.GetRequests(request.interfaceId);
  if (rerr) return rerr;
  auto [changer, err] = getObjectiveChangerBase(*requests, objectiveChangerTarget::Of(request), false);
  if (err) return err;
  auto [native, cerr] = devices_.ConvertUnitSetting(AxisOf(changer->focusTarget), "pos", request.value, request.unit,
                                                    common::ConversionMode::ToNative);
  if (cerr) return cerr;
  // Rounded once, so that the device and the stored copy hold the same number: 1234.6 is sent as
  // 1235 and kept as 1235.
  const double datum = std::round(native);
  auto [reply, serr] = commands::SingleCommandAxis(*requests, AxisOf(changer->focusTarget),
                                                   utils::Sprintf("set %s %.0f", kDatumSetting, datum));
  if (serr) return serr;
  // The stored copy changes only after the device has accepted the new value, so a rejected
  // command leaves the old datum in force.
  std::lock_guard lock(changer->lock);
  changer->focusDatum = datum;
  return nullptr;
}

errors::Err microscopyManager::objectiveChangerVerify(const dto::ObjectiveChangerRequest& request) {
  auto [device, err] = devices_.GetDeviceInfo({request.interfaceId, request.turretAddress});
  // The check fails only on proof of a wrong device. A closed connection passes, and so does a
  // device that has not been identified, since its product is unknown. This test must precede the
  // general one, which would return the error.
  if (err && err->Type() == dto::Errors::ConnectionClosed) return nullptr;
  if (err) return err;
  if (!device->IsIdentified()) return nullptr;
  if (device->GetProduct().DeviceID == kTurretDeviceID) return nullptr;
  return errors::ErrInvalidArgument(
      utils::Sprintf("Device with address %d is not an %s.", request.turretAddress, kTurretName));
}

}  // namespace microscopy
