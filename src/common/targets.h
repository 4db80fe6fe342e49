// What managers address: a connection, a device on it, an axis of a device,
// or a stream / PVT sequence of a device.
//
// Any request record whose fields "interfaceId", "device", "axis",
// "streamId", "pvt" or "waitUntilIdle" give it the matching getters is a
// target as it is; the concepts below say which getters each kind needs.
// Code that cannot be a template (a virtual member, a stored value) takes
// the small value types instead, which convert implicitly from any record
// that is such a target:
//
//   template <common::AxisTarget T> Err Home(const T& target);
//   Err Home(const common::AxisTargetImpl& target);   // Home(request) works too
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

namespace common {

template <class T>
concept Int32Value = std::same_as<std::remove_cvref_t<T>, int32_t>;
template <class T>
concept BoolValue = std::same_as<std::remove_cvref_t<T>, bool>;

template <class R>
concept InterfaceTarget = requires(const R& r) {
  { r.GetInterfaceId() } -> Int32Value;
};

template <class R>
concept DeviceTarget = InterfaceTarget<R> && requires(const R& r) {
  { r.GetDevice() } -> Int32Value;
};

template <class R>
concept AxisTarget = DeviceTarget<R> && requires(const R& r) {
  { r.GetAxis() } -> Int32Value;
};

template <class R>
concept StreamTarget = DeviceTarget<R> && requires(const R& r) {
  { r.GetPvt() } -> BoolValue;
  { r.GetStreamId() } -> Int32Value;
};

template <class R>
concept WaitUntilIdleTarget = AxisTarget<R> && requires(const R& r) {
  { r.GetWaitUntilIdle() } -> BoolValue;
};

// A connection and a device number on it.
struct DeviceTargetImpl {
  int32_t InterfaceID = 0;
  int32_t Device = 0;

  DeviceTargetImpl() = default;
  DeviceTargetImpl(int32_t interfaceId, int32_t device) : InterfaceID(interfaceId), Device(device) {}
  template <DeviceTarget R>
  DeviceTargetImpl(const R& r) : InterfaceID(r.GetInterfaceId()), Device(r.GetDevice()) {}

  int32_t GetInterfaceId() const { return InterfaceID; }
  int32_t GetDevice() const { return Device; }
};

// An axis of a device; axis 0 addresses the device as a whole.
struct AxisTargetImpl {
  int32_t InterfaceID = 0;
  int32_t Device = 0;
  int32_t Axis = 0;

  AxisTargetImpl() = default;
  AxisTargetImpl(int32_t interfaceId, int32_t device, int32_t axis)
      : InterfaceID(interfaceId), Device(device), Axis(axis) {}
  template <AxisTarget R>
  AxisTargetImpl(const R& r)
      : InterfaceID(r.GetInterfaceId()), Device(r.GetDevice()), Axis(r.GetAxis()) {}

  int32_t GetInterfaceId() const { return InterfaceID; }
  int32_t GetDevice() const { return Device; }
  int32_t GetAxis() const { return Axis; }
};

// An axis and whether a command to it should wait until it is idle.
struct WaitUntilIdleTargetImpl {
  int32_t InterfaceID = 0;
  int32_t Device = 0;
  int32_t Axis = 0;
  bool WaitUntilIdle = false;

  WaitUntilIdleTargetImpl() = default;
  WaitUntilIdleTargetImpl(int32_t interfaceId, int32_t device, int32_t axis, bool waitUntilIdle)
      : InterfaceID(interfaceId), Device(device), Axis(axis), WaitUntilIdle(waitUntilIdle) {}
  template <WaitUntilIdleTarget R>
  WaitUntilIdleTargetImpl(const R& r)
      : InterfaceID(r.GetInterfaceId()),
        Device(r.GetDevice()),
        Axis(r.GetAxis()),
        WaitUntilIdle(r.GetWaitUntilIdle()) {}

  int32_t GetInterfaceId() const { return InterfaceID; }
  int32_t GetDevice() const { return Device; }
  int32_t GetAxis() const { return Axis; }
  bool GetWaitUntilIdle() const { return WaitUntilIdle; }
};

// A stream (Pvt false) or PVT sequence (Pvt true) of a device.
struct StreamTargetImpl {
  int32_t InterfaceID = 0;
  int32_t Device = 0;
  int32_t StreamID = 0;
  bool Pvt = false;

  StreamTargetImpl() = default;
  StreamTargetImpl(int32_t interfaceId, int32_t device, int32_t streamId, bool pvt)
      : InterfaceID(interfaceId), Device(device), StreamID(streamId), Pvt(pvt) {}
  template <StreamTarget R>
  StreamTargetImpl(const R& r)
      : InterfaceID(r.GetInterfaceId()),
        Device(r.GetDevice()),
        StreamID(r.GetStreamId()),
        Pvt(r.GetPvt()) {}

  int32_t GetInterfaceId() const { return InterfaceID; }
  int32_t GetDevice() const { return Device; }
  int32_t GetStreamId() const { return StreamID; }
  bool GetPvt() const { return Pvt; }
};

// One axis of the device that a device-level request addresses.
template <DeviceTarget D>
AxisTargetImpl AxisFromDeviceTarget(const D& device, int32_t axis) {
  const int32_t interfaceId = device.GetInterfaceId();
  const int32_t deviceNumber = device.GetDevice();
  return AxisTargetImpl(interfaceId, deviceNumber, axis);
}

static_assert(AxisTarget<AxisTargetImpl> && DeviceTarget<DeviceTargetImpl> &&
              StreamTarget<StreamTargetImpl> && WaitUntilIdleTarget<WaitUntilIdleTargetImpl>);

}  // namespace common
