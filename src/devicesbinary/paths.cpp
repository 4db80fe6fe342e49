// The seventeen request paths of binary-protocol devices.
#include "devicesbinary/device_manager.h"
#include "dto/requests_generic.h"

namespace devicesbinary {
namespace {

// A null error means success, so the caller gets a default-constructed reply that carries no
// record; a set error is moved into the reply instead.
gateway::Reply Empty(errors::Err err) { return err ? gateway::Reply(std::move(err)) : gateway::Reply(); }

// The error is checked first, so a number that arrives beside an error is dropped and the caller
// gets the error alone. Only a null error leads to a response record being built.
gateway::Reply Double(std::pair<double, errors::Err> r) {
  if (r.second) return r.second;
  auto out = std::make_unique<dto::DoubleResponse>();
  out->value = r.first;
  // A local unique_ptr is treated as an rvalue on return, so ownership passes into the reply
  // without std::move.
  return out;
}

// The flag may be worked out before the error is known, as the is_busy and is_parked handlers do.
// Checking the error here keeps a flag derived from a failed status read from reaching the caller.
gateway::Reply Bool(std::pair<bool, errors::Err> r) {
  if (r.second) return r.second;
  auto out = std::make_unique<dto::BoolResponse>();
  out->value = r.first;
  return out;
}

// The pair is taken by value so that the identity can be moved, not copied, into the heap record
// that the reply owns.
gateway::Reply Identity(std::pair<dto::BinaryDeviceIdentity, errors::Err> r) {
  if (r.second) return r.second;
  return std::make_unique<dto::BinaryDeviceIdentity>(std::move(r.first));
}

}  // namespace

// Binds each path to a handler that calls the matching manager method and turns its result into a
// reply. The handlers capture this, so the manager has to stay alive for as long as the gateway
// can still call them.
void deviceManager::register_() {
  gateway_.Register<dto::BinaryDeviceDetectRequest, dto::BinaryDeviceDetectResponse>(
      "binary/device/detect", [this](dto::BinaryDeviceDetectRequest& req) -> gateway::Reply {
        auto [devices, err] = Detect(req);
        if (err) return err;
        auto r = std::make_unique<dto::BinaryDeviceDetectResponse>();
        // The list is a named binding, which would be copied without the explicit move.
        r->devices = std::move(devices);
        return r;
      });
  gateway_.Register<dto::InterfaceEmptyRequest, dto::IntResponse>(
      "binary/device/renumber", [this](dto::InterfaceEmptyRequest& req) -> gateway::Reply {
        auto [count, err] = Renumber(req.interfaceId);
        if (err) return err;
        auto r = std::make_unique<dto::IntResponse>();
        r->value = count;
        return r;
      });
  gateway_.Register<dto::DeviceIdentifyRequest, dto::BinaryDeviceIdentity>(
      "binary/device/identify", [this](dto::DeviceIdentifyRequest& req) -> gateway::Reply {
        return Identity(Identify(req.interfaceId, req.device, req.AssumedVersion()));
      });
  gateway_.Register<dto::DeviceEmptyRequest, dto::BinaryDeviceIdentity>(
      "binary/device/get_identity", [this](dto::DeviceEmptyRequest& req) -> gateway::Reply {
        return Identity(GetIdentity(req.interfaceId, req.device));
      });
  gateway_.Register<dto::DeviceEmptyRequest, dto::BoolResponse>(
      "binary/device/get_is_identified", [this](dto::DeviceEmptyRequest& req) -> gateway::Reply {
        // A failed lookup is reported as an error, so false stands only for a call that succeeded
        // and found the device not identified.
        return Bool(IsIdentified(req.interfaceId, req.device));
      });
  gateway_.Register<dto::BinaryGenericWithUnitsRequest, dto::DoubleResponse>(
      "binary/device/generic_command_with_units",
      [this](dto::BinaryGenericWithUnitsRequest& req) -> gateway::Reply {
        return Double(GenericCommandWithUnits(req));
      });
  gateway_.Register<dto::BinaryDeviceHomeRequest, dto::DoubleResponse>(
      "binary/device/home",
      [this](dto::BinaryDeviceHomeRequest& req) -> gateway::Reply { return Double(Home(req)); });
  gateway_.Register<dto::BinaryDeviceMoveRequest, dto::DoubleResponse>(
      "binary/device/move",
      [this](dto::BinaryDeviceMoveRequest& req) -> gateway::Reply { return Double(Move(req)); });
  gateway_.Register<dto::BinaryDeviceStopRequest, dto::DoubleResponse>(
      "binary/device/stop",
      [this](dto::BinaryDeviceStopRequest& req) -> gateway::Reply { return Double(Stop(req)); });
  // Paths registered with a request type alone have no response record: their handlers go through
  // Empty and answer success or an error.
  gateway_.Register<dto::DeviceEmptyRequest>(
      "binary/device/wait_until_idle", [this](dto::DeviceEmptyRequest& req) -> gateway::Reply {
        return Empty(WaitUntilIdle(req.interfaceId, req.device));
      });
  gateway_.Register<dto::DeviceEmptyRequest, dto::BoolResponse>(
      "binary/device/is_busy", [this](dto::DeviceEmptyRequest& req) -> gateway::Reply {
        auto [status, err] = GetStatus(req.interfaceId, req.device);
        // Busy is the inverse of idle, so a parked device (65) counts as not busy, just like 0 and
        // 90. The status is tested even when the read failed, which is harmless because Bool looks
        // at the error first.
        return Bool({!IsIdleStatus(status), err});
      });
  gateway_.Register<dto::DeviceEmptyRequest, dto::BoolResponse>(
      "binary/device/is_parked", [this](dto::DeviceEmptyRequest& req) -> gateway::Reply {
        auto [status, err] = GetStatus(req.interfaceId, req.device);
        // Only 65 counts as parked. Status 0 gives false here and also false from is_busy, while
        // 65 gives true here and false there.
        return Bool({status == kStatusParked, err});
      });
  gateway_.Register<dto::DeviceEmptyRequest>(
      "binary/device/park", [this](dto::DeviceEmptyRequest& req) -> gateway::Reply {
        // Park and unpark share SetParked and differ only in the flag, so a change to that method
        // affects both paths.
        return Empty(SetParked(req.interfaceId, req.device, true));
      });
  gateway_.Register<dto::DeviceEmptyRequest>(
      "binary/device/unpark", [this](dto::DeviceEmptyRequest& req) -> gateway::Reply {
        return Empty(SetParked(req.interfaceId, req.device, false));
      });
  gateway_.Register<dto::DeviceEmptyRequest, dto::StringResponse>(
      "binary/device/device_to_string", [this](dto::DeviceEmptyRequest& req) -> gateway::Reply {
        auto [text, err] = DeviceToString(req.interfaceId, req.device);
        if (err) return err;
        auto r = std::make_unique<dto::StringResponse>();
        r->value = std::move(text);
        return r;
      });
  gateway_.Register<dto::BinaryDeviceGetSettingRequest, dto::DoubleResponse>(
      "binary/device/get_setting",
      [this](dto::BinaryDeviceGetSettingRequest& req) -> gateway::Reply { return Double(GetSetting(req)); });
  gateway_.Register<dto::BinaryDeviceSetSettingRequest>(
      "binary/device/set_setting", [this](dto::BinaryDeviceSetSettingRequest& req) -> gateway::Reply {
        return Empty(SetSetting(req));
      });
}

}  // namespace devicesbinary
