// What moves: a mover is an axis (its number is the axis number) or a
// lockstep group (its number is the group number) of a device. The mover
// operations take small value views of the requests, which convert
// implicitly from any record with the matching getters, so the axis and the
// lockstep records, and requests built inside the library, all serve:
//
//   mover.Home(request);   // dto::DeviceHomeRequest or dto::LockstepHomeRequest
//
// A record qualifies through GetMoverNumber (see QRN_MOVER in dto/common.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/targets.h"
#include "dto/enums.h"
#include "dto/requests_generic.h"
#include "errors/errors.h"

namespace moveable {

template <class R>
concept MoverTarget = common::DeviceTarget<R> && requires(const R& r) {
  { r.GetMoverNumber() } -> common::Int32Value;
};

template <class R>
concept WaitUntilIdleMoverTarget = MoverTarget<R> && requires(const R& r) {
  { r.GetWaitUntilIdle() } -> common::BoolValue;
};

template <class R>
concept WaitUntilIdleTarget = MoverTarget<R> && requires(const R& r) {
  { r.GetThrowErrorOnFault() } -> common::BoolValue;
};

template <class R>
concept MoveTarget = WaitUntilIdleMoverTarget<R> && requires(const R& r) {
  { r.GetType() } -> std::convertible_to<dto::AxisMoveType>;
  { r.GetArg() } -> std::convertible_to<double>;
  { r.GetArgInt() } -> common::Int32Value;
  { r.GetUnit() } -> std::convertible_to<std::string>;
  { r.GetVelocity() } -> std::convertible_to<double>;
  { r.GetVelocityUnit() } -> std::convertible_to<std::string>;
  { r.GetAcceleration() } -> std::convertible_to<double>;
  { r.GetAccelerationUnit() } -> std::convertible_to<std::string>;
  { r.GetCyclicDirection() } -> std::convertible_to<std::optional<dto::CyclicDirection>>;
  { r.GetExtraCycles() } -> std::convertible_to<std::optional<int32_t>>;
};

template <class R>
concept MoveSinTarget = WaitUntilIdleMoverTarget<R> && requires(const R& r) {
  { r.GetAmplitude() } -> std::convertible_to<double>;
  { r.GetAmplitudeUnits() } -> std::convertible_to<std::string>;
  { r.GetPeriod() } -> std::convertible_to<double>;
  { r.GetPeriodUnits() } -> std::convertible_to<std::string>;
  { r.GetCount() } -> std::convertible_to<double>;
};

// A connection, a device and a mover number on it.
struct MoverEmptyRequest {
  int32_t InterfaceID = 0;
  int32_t Device = 0;
  int32_t MoverNumber = 0;

  MoverEmptyRequest() = default;
  MoverEmptyRequest(int32_t interfaceId, int32_t device, int32_t mover)
      : InterfaceID(interfaceId), Device(device), MoverNumber(mover) {}
  template <MoverTarget R>
  MoverEmptyRequest(const R& r)
      : InterfaceID(r.GetInterfaceId()), Device(r.GetDevice()), MoverNumber(r.GetMoverNumber()) {}

  int32_t GetInterfaceId() const { return InterfaceID; }
  int32_t GetDevice() const { return Device; }
  int32_t GetMoverNumber() const { return MoverNumber; }
  // The mover number read as an axis number.
  common::AxisTargetImpl AsAxis() const { return {InterfaceID, Device, MoverNumber}; }
};

struct WaitUntilIdleMoverRequest : MoverEmptyRequest {
  bool WaitUntilIdle = false;

  WaitUntilIdleMoverRequest() = default;
  WaitUntilIdleMoverRequest(MoverEmptyRequest mover, bool waitUntilIdle)
      : MoverEmptyRequest(mover), WaitUntilIdle(waitUntilIdle) {}
  template <WaitUntilIdleMoverTarget R>
  WaitUntilIdleMoverRequest(const R& r) : MoverEmptyRequest(r), WaitUntilIdle(r.GetWaitUntilIdle()) {}

  bool GetWaitUntilIdle() const { return WaitUntilIdle; }
};

struct WaitUntilIdleRequest : MoverEmptyRequest {
  bool ThrowErrorOnFault = false;

  WaitUntilIdleRequest() = default;
  WaitUntilIdleRequest(MoverEmptyRequest mover, bool throwErrorOnFault)
      : MoverEmptyRequest(mover), ThrowErrorOnFault(throwErrorOnFault) {}
  template <WaitUntilIdleTarget R>
  WaitUntilIdleRequest(const R& r) : MoverEmptyRequest(r), ThrowErrorOnFault(r.GetThrowErrorOnFault()) {}

  bool GetThrowErrorOnFault() const { return ThrowErrorOnFault; }
};

// A move: "arg" in "unit" (the index "argInt" for an Index move); velocity
// and acceleration of 0 are not given.
struct MoveRequest : WaitUntilIdleMoverRequest {
  dto::AxisMoveType Type = dto::AxisMoveType::Abs;
  double Arg = 0;
  int32_t ArgInt = 0;
  std::string Unit;
  double Velocity = 0;
  std::string VelocityUnit;
  double Acceleration = 0;
  std::string AccelerationUnit;
  std::optional<dto::CyclicDirection> CyclicDirection;
  std::optional<int32_t> ExtraCycles;

  MoveRequest() = default;
  template <MoveTarget R>
  MoveRequest(const R& r)
      : WaitUntilIdleMoverRequest(r),
        Type(r.GetType()),
        Arg(r.GetArg()),
        ArgInt(r.GetArgInt()),
        Unit(r.GetUnit()),
        Velocity(r.GetVelocity()),
        VelocityUnit(r.GetVelocityUnit()),
        Acceleration(r.GetAcceleration()),
        AccelerationUnit(r.GetAccelerationUnit()),
        CyclicDirection(r.GetCyclicDirection()),
        ExtraCycles(r.GetExtraCycles()) {}
};

// A sinusoidal move; a count of 0 is not given.
struct MoveSinRequest : WaitUntilIdleMoverRequest {
  double Amplitude = 0;
  std::string AmplitudeUnits;
  double Period = 0;
  std::string PeriodUnits;
  double Count = 0;

  MoveSinRequest() = default;
  template <MoveSinTarget R>
  MoveSinRequest(const R& r)
      : WaitUntilIdleMoverRequest(r),
        Amplitude(r.GetAmplitude()),
        AmplitudeUnits(r.GetAmplitudeUnits()),
        Period(r.GetPeriod()),
        PeriodUnits(r.GetPeriodUnits()),
        Count(r.GetCount()) {}
};

// The operations every mover offers. Each returns its failure, or nothing.
class Mover {
 public:
  virtual ~Mover() = default;

  virtual errors::Err DriverDisable(const MoverEmptyRequest& request) = 0;
  // Retries while the device answers DRIVERDISABLED, for up to the time
  // limit; the first attempt is always made.
  virtual errors::Err DriverEnable(const MoverEmptyRequest& request, std::chrono::nanoseconds timeout) = 0;
  // "limit.max" (max true) or "limit.min" in the unit (native when empty).
  virtual std::pair<dto::DoubleResponse, errors::Err> GetLimitBound(const MoverEmptyRequest& request, bool max,
                                                                    const std::string& unit) = 0;
  virtual errors::Err Home(const WaitUntilIdleMoverRequest& request) = 0;
  virtual std::pair<dto::BoolResponse, errors::Err> IsBusy(const MoverEmptyRequest& request) = 0;
  virtual std::pair<dto::BoolResponse, errors::Err> IsHomed(const MoverEmptyRequest& request) = 0;
  virtual std::pair<dto::BoolResponse, errors::Err> IsParked(const MoverEmptyRequest& request) = 0;
  virtual errors::Err Move(const MoveRequest& request) = 0;
  virtual errors::Err MoveSin(const MoveSinRequest& request) = 0;
  virtual errors::Err MoveSinStop(const WaitUntilIdleMoverRequest& request) = 0;
  virtual errors::Err Park(const MoverEmptyRequest& request) = 0;
  virtual errors::Err Stop(const WaitUntilIdleMoverRequest& request) = 0;
  virtual errors::Err Unpark(const MoverEmptyRequest& request) = 0;
  virtual errors::Err WaitUntilIdle(const WaitUntilIdleRequest& request) = 0;
};

}  // namespace moveable
