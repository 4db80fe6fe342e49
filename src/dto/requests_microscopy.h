// Requests and responses of the microscope paths: the objective changer, the
// illuminator, the microscope as a whole, the autofocus that drives a focus
// axis, and the raw register access and status of the WDI autofocus sensor.
//
// Device numbers are addresses on the connection that "interfaceId" names.
// The handle of a WDI sensor connection is "interfaceId" in the sensor's own
// requests and "providerId" in the autofocus requests: the same number.
// Ranges (objective, intensity, duration, register size) are checked by the
// handlers, not here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dto/common.h"
#include "dto/message.h"
#include "dto/microscopy.h"

namespace dto {

// ---- objective changer ----------------------------------------------------------

// The four fields that open every objective changer request.
#define QRN_OBJECTIVE_CHANGER_FIELDS_(X) \
  X(int32_t, interfaceId, InterfaceId)   \
  X(int32_t, turretAddress, TurretAddress) \
  X(int32_t, focusAddress, FocusAddress) \
  X(int32_t, focusAxis, FocusAxis)

// An objective changer and its focus axis. For detection the two addresses
// are hints: 0 searches the connection.
#define QRN_FIELDS_ObjectiveChangerRequest(X) QRN_OBJECTIVE_CHANGER_FIELDS_(X)
QRN_RECORD(ObjectiveChangerRequest)

// Brings objective 1..4 into place; the focus then stops at "focusOffset"
// from the datum (absent: at the datum).
#define QRN_FIELDS_ObjectiveChangerChangeRequest(X) \
  QRN_OBJECTIVE_CHANGER_FIELDS_(X)                  \
  X(int32_t, objective, Objective)                  \
  X(value_ptr<Measurement>, focusOffset, FocusOffset)
QRN_RECORD(ObjectiveChangerChangeRequest)

// Reads or sets the focus datum; "unit" is also that of the datum read.
#define QRN_FIELDS_ObjectiveChangerSetRequest(X) \
  QRN_OBJECTIVE_CHANGER_FIELDS_(X)               \
  X(double, value, Value)                        \
  X(std::string, unit, Unit)
QRN_RECORD(ObjectiveChangerSetRequest)

// What detection found. The turret is "turret" here, not "turretAddress".
#define QRN_FIELDS_ObjectiveChangerCreateResponse(X) \
  X(int32_t, turret, Turret)                         \
  X(int32_t, focusAddress, FocusAddress)             \
  X(int32_t, focusAxis, FocusAxis)
QRN_RECORD(ObjectiveChangerCreateResponse)

// ---- illuminator ----------------------------------------------------------------

// Finds the illuminator; "deviceAddress" 0 searches the connection.
#define QRN_FIELDS_FindDeviceRequest(X) \
  X(int32_t, interfaceId, InterfaceId)  \
  X(int32_t, deviceAddress, DeviceAddress)
QRN_RECORD(FindDeviceRequest)

// The illuminator found: "address", where the request says "deviceAddress".
#define QRN_FIELDS_FindDeviceResponse(X) X(int32_t, address, Address)
QRN_RECORD(FindDeviceResponse)

// Switches one light channel (an axis of the illuminator). A present
// "duration" switches it on for that time.
#define QRN_FIELDS_ChannelOn(X)        \
  X(int32_t, interfaceId, InterfaceId) \
  X(int32_t, device, Device)           \
  X(int32_t, axis, Axis)               \
  X(bool, on, On)                      \
  X(value_ptr<Measurement>, duration, Duration)
QRN_RECORD(ChannelOn)

// Intensity of one channel as a fraction (0..1) of its maximum flux.
#define QRN_FIELDS_ChannelSetIntensity(X) \
  X(int32_t, interfaceId, InterfaceId)    \
  X(int32_t, device, Device)              \
  X(int32_t, axis, Axis)                  \
  X(double, intensity, Intensity)
QRN_RECORD(ChannelSetIntensity)

// ---- microscope -----------------------------------------------------------------

// Detects the microscope's parts; "thirdParty" adds components of other
// makers (an autofocus provider by its handle).
#define QRN_FIELDS_MicroscopeFindRequest(X) \
  X(int32_t, interfaceId, InterfaceId)      \
  X(value_ptr<MicroscopyThirdPartyComponents>, thirdParty, ThirdParty)
QRN_RECORD(MicroscopeFindRequest)

#define QRN_FIELDS_MicroscopeConfigResponse(X) \
  X(required<MicroscopyMicroscopeConfig>, config, Config)
QRN_RECORD(MicroscopeConfigResponse)

// Initialises the microscope; "force" homes axes that are already referenced.
#define QRN_FIELDS_MicroscopeInitRequest(X)                 \
  X(int32_t, interfaceId, InterfaceId)                      \
  X(required<MicroscopyMicroscopeConfig>, config, Config)   \
  X(bool, force, Force)
QRN_RECORD(MicroscopeInitRequest)

#define QRN_FIELDS_MicroscopeEmptyRequest(X) \
  X(int32_t, interfaceId, InterfaceId)       \
  X(required<MicroscopyMicroscopeConfig>, config, Config)
QRN_RECORD(MicroscopeEmptyRequest)

// One pulse on a digital output that triggers the camera; "delay" is the
// pulse length in "unit" (empty: passed on unconverted).
#define QRN_FIELDS_MicroscopeTriggerCameraRequest(X) \
  X(int32_t, interfaceId, InterfaceId)               \
  X(int32_t, device, Device)                         \
  X(int32_t, channelNumber, ChannelNumber)           \
  X(double, delay, Delay)                            \
  X(std::string, unit, Unit)                         \
  X(bool, wait, Wait)
QRN_RECORD(MicroscopeTriggerCameraRequest)

// ---- autofocus ------------------------------------------------------------------

// The five fields that open every autofocus request. "turretAddress" 0: no
// objective changer, objective 1 is current.
#define QRN_AUTOFOCUS_FIELDS_(X)           \
  X(int32_t, providerId, ProviderId)       \
  X(int32_t, interfaceId, InterfaceId)     \
  X(int32_t, focusAddress, FocusAddress)   \
  X(int32_t, focusAxis, FocusAxis)         \
  X(int32_t, turretAddress, TurretAddress)

#define QRN_FIELDS_EmptyAutofocusRequest(X) QRN_AUTOFOCUS_FIELDS_(X)
QRN_RECORD(EmptyAutofocusRequest)

// Focuses once ("once": waits for idle, at most "timeout" ms, negative: no
// limit) or starts the focus loop; "scan" scans before tracking.
#define QRN_FIELDS_AutofocusFocusRequest(X) \
  QRN_AUTOFOCUS_FIELDS_(X)                  \
  X(bool, scan, Scan)                       \
  X(bool, once, Once)                       \
  X(int32_t, timeout, Timeout)
QRN_RECORD(AutofocusFocusRequest)

#define QRN_FIELDS_AutofocusGetObjectiveParamsRequest(X) \
  QRN_AUTOFOCUS_FIELDS_(X)                               \
  X(int32_t, objective, Objective)
QRN_RECORD(AutofocusGetObjectiveParamsRequest)

// The focus loop's gains first, then the provider's own parameters.
#define QRN_FIELDS_AutofocusGetObjectiveParamsResponse(X) \
  X(std::vector<value_ptr<NamedParameter>>, parameters, Parameters)
QRN_RECORD(AutofocusGetObjectiveParamsResponse)

// A parameter without value removes a stored gain.
#define QRN_FIELDS_AutofocusSetObjectiveParamsRequest(X) \
  QRN_AUTOFOCUS_FIELDS_(X)                               \
  X(int32_t, objective, Objective)                       \
  X(std::vector<value_ptr<NamedParameter>>, parameters, Parameters)
QRN_RECORD(AutofocusSetObjectiveParamsRequest)

#define QRN_FIELDS_AutofocusGetStatusResponse(X) \
  X(required<MicroscopyAutofocusStatus>, status, Status)
QRN_RECORD(AutofocusGetStatusResponse)

// ---- WDI autofocus sensor ---------------------------------------------------------

// Integer values of one sensor register. "size" is the width of each value
// in bytes; "registerBank" is a letter (empty: "U"); "count" is read by
// reads, "data" by writes.
#define QRN_FIELDS_WdiGenericRequest(X)      \
  X(int32_t, interfaceId, InterfaceId)       \
  X(int32_t, registerId, RegisterId)         \
  X(int32_t, size, Size)                     \
  X(int32_t, count, Count)                   \
  X(int32_t, offset, Offset)                 \
  X(std::string, registerBank, RegisterBank) \
  X(std::vector<int32_t>, data, Data)
QRN_RECORD(WdiGenericRequest)

// Single-precision values of one sensor register (always 4 bytes each).
#define QRN_FIELDS_WdiGenericFloatRequest(X) \
  X(int32_t, interfaceId, InterfaceId)       \
  X(int32_t, registerId, RegisterId)         \
  X(int32_t, count, Count)                   \
  X(int32_t, offset, Offset)                 \
  X(std::string, registerBank, RegisterBank) \
  X(std::vector<double>, data, Data)
QRN_RECORD(WdiGenericFloatRequest)

#define QRN_FIELDS_WdiGetStatusResponse(X) \
  X(required<MicroscopyWdiAutofocusProviderStatus>, status, Status)
QRN_RECORD(WdiGetStatusResponse)

}  // namespace dto
