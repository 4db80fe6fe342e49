// Requests that only address something (nothing, a connection, a device, an
// axis) or carry one number, and responses that carry one value or one list.
#pragma once

#include "dto/common.h"
#include "dto/message.h"

namespace dto {

// A record takes its members from the macro named QRN_FIELDS_ plus the record's name, in which
// every X entry gives a type, a member and a capitalised name. With no entries this record holds
// no data, but the empty list still has to be defined.
#define QRN_FIELDS_EmptyRequest(X)
// The name given here must match the ending of the list macro exactly. Records that add something
// beyond their fields use the BEGIN and END pair instead, as AxisEmptyRequest does.
QRN_RECORD(EmptyRequest)

#define QRN_FIELDS_InterfaceEmptyRequest(X) X(int32_t, interfaceId, InterfaceId)
QRN_RECORD(InterfaceEmptyRequest)

#define QRN_FIELDS_DeviceEmptyRequest(X) \
  X(int32_t, interfaceId, InterfaceId)   \
  X(int32_t, device, Device)
QRN_RECORD(DeviceEmptyRequest)

#define QRN_FIELDS_AxisEmptyRequest(X) \
  X(int32_t, interfaceId, InterfaceId) \
  X(int32_t, device, Device)           \
  X(int32_t, axis, Axis)
QRN_RECORD_BEGIN(AxisEmptyRequest)
QRN_MOVER(axis)
QRN_RECORD_END

#define QRN_FIELDS_IntRequest(X) X(int32_t, value, Value)
QRN_RECORD(IntRequest)

#define QRN_FIELDS_BoolResponse(X) X(bool, value, Value)
QRN_RECORD(BoolResponse)

#define QRN_FIELDS_IntResponse(X) X(int32_t, value, Value)
QRN_RECORD(IntResponse)

#define QRN_FIELDS_Int64Response(X) X(int64_t, value, Value)
QRN_RECORD(Int64Response)

#define QRN_FIELDS_DoubleResponse(X) X(double, value, Value)
QRN_RECORD(DoubleResponse)

#define QRN_FIELDS_StringResponse(X) X(std::string, value, Value)
QRN_RECORD(StringResponse)

#define QRN_FIELDS_DoubleArrayResponse(X) X(std::vector<double>, values, Values)
QRN_RECORD(DoubleArrayResponse)

#define QRN_FIELDS_StringArrayResponse(X) X(std::vector<std::string>, values, Values)
QRN_RECORD(StringArrayResponse)

}  // namespace dto
