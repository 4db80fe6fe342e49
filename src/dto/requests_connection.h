// Requests and responses of the connection paths: opening ASCII and binary
// connections, their per-connection settings, raw commands and transports
// implemented by the host.
#pragma once

#include <chrono>
#include <cstdint>

#include "dto/ascii.h"
#include "dto/binary.h"
#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

// Reply time-outs. A request's own time-out converts to a duration; zero
// means the request gives none and the connection's default applies.
inline constexpr std::chrono::milliseconds kAsciiDefaultTimeout{1000};
inline constexpr std::chrono::milliseconds kBinaryDefaultTimeout{500};
// Longest time-out a request can ask for (the largest 32-bit millisecond
// count, about 24.8 days); longer requests are cut to it.
inline constexpr std::chrono::milliseconds kMaxRequestTimeout{INT32_MAX};

// Milliseconds to a duration; zero or less gives zero (use the default).
std::chrono::nanoseconds TimeoutFromMillis(int32_t ms);
// Seconds to a duration cut to whole milliseconds. Zero, negative, NaN and
// values under one millisecond give zero (use the default); +inf and huge
// values give kMaxRequestTimeout.
std::chrono::nanoseconds TimeoutFromSeconds(double seconds);

// What to open for a new ASCII connection; "interfaceType" decides which
// of the other fields are read.
#define QRN_FIELDS_OpenInterfaceRequest(X)                                          \
  X(InterfaceType, interfaceType, InterfaceType)                                    \
  X(std::string, portName, PortName)                                                \
  X(int32_t, baudRate, BaudRate)                                                    \
  X(std::string, hostName, HostName)                                                \
  X(int32_t, port, Port)                                                            \
  X(int32_t, transport, Transport)                                                  \
  X(bool, rejectRoutedConnection, RejectRoutedConnection)                           \
  X(std::string, cloudId, CloudId)                                                  \
  X(std::optional<std::string>, connectionName, ConnectionName)                     \
  X(std::optional<std::string>, realm, Realm)                                       \
  X(std::string, token, Token)                                                      \
  X(std::string, api, Api)                                                          \
  X(bool, testPort, TestPort)                                                       \
  X(std::optional<std::vector<value_ptr<AsciiMockDevice>>>, mockDevices, MockDevices)
QRN_RECORD(OpenInterfaceRequest)

// What to open for a new binary-protocol connection (serial port or TCP).
#define QRN_FIELDS_OpenBinaryInterfaceRequest(X) \
  X(InterfaceType, interfaceType, InterfaceType) \
  X(std::string, portName, PortName)             \
  X(int32_t, baudRate, BaudRate)                 \
  X(std::string, hostName, HostName)             \
  X(int32_t, port, Port)                         \
  X(bool, useMessageIds, UseMessageIds)
QRN_RECORD(OpenBinaryInterfaceRequest)

#define QRN_FIELDS_OpenInterfaceResponse(X) X(int32_t, interfaceId, InterfaceId)
QRN_RECORD(OpenInterfaceResponse)

// New default reply time-out of an ASCII connection, in milliseconds.
#define QRN_FIELDS_SetInterfaceTimeoutRequest(X) \
  X(int32_t, interfaceId, InterfaceId)           \
  X(int32_t, timeout, Timeout)
QRN_RECORD_BEGIN(SetInterfaceTimeoutRequest)
  // Zero when "timeout" is zero or less (which the path refuses).
  std::chrono::nanoseconds TimeoutDuration() const { return TimeoutFromMillis(timeout); }
QRN_RECORD_END

#define QRN_FIELDS_SetInterfaceChecksumEnabledRequest(X) \
  X(int32_t, interfaceId, InterfaceId)                   \
  X(bool, isEnabled, IsEnabled)
QRN_RECORD(SetInterfaceChecksumEnabledRequest)

// One ASCII command given as text; the library adds address, id and checksum.
#define QRN_FIELDS_GenericCommandRequest(X) \
  X(int32_t, interfaceId, InterfaceId)      \
  X(int32_t, device, Device)                \
  X(int32_t, axis, Axis)                    \
  X(std::string, command, Command)          \
  X(bool, checkErrors, CheckErrors)         \
  X(int32_t, timeout, Timeout)
QRN_RECORD_BEGIN(GenericCommandRequest)
  // The request's own reply time-out ("timeout" in ms); zero when it gives none.
  std::chrono::nanoseconds TimeoutDuration() const { return TimeoutFromMillis(timeout); }
  // The request's time-out, or the connection's default when it gives none.
  std::chrono::nanoseconds TimeoutOr(std::chrono::nanoseconds connectionDefault) const {
    auto d = TimeoutDuration();
    return d.count() > 0 ? d : connectionDefault;
  }
QRN_RECORD_END

// Every message matched to one command, in order of arrival.
#define QRN_FIELDS_GenericCommandResponseCollection(X) \
  X(std::vector<value_ptr<AsciiResponse>>, responses, Responses)
QRN_RECORD(GenericCommandResponseCollection)

// One binary-protocol command; "timeout" is in seconds.
#define QRN_FIELDS_GenericBinaryRequest(X) \
  X(int32_t, interfaceId, InterfaceId)     \
  X(int32_t, device, Device)               \
  X(BinaryCommandCode, command, Command)   \
  X(int32_t, data, Data)                   \
  X(bool, checkErrors, CheckErrors)        \
  X(double, timeout, Timeout)
QRN_RECORD_BEGIN(GenericBinaryRequest)
  // The request's own reply time-out cut to whole milliseconds; zero when
  // it gives none (see TimeoutFromSeconds).
  std::chrono::nanoseconds TimeoutDuration() const { return TimeoutFromSeconds(timeout); }
  // The request's time-out, or the binary default of 0.5 s.
  std::chrono::nanoseconds EffectiveTimeout() const {
    auto d = TimeoutDuration();
    return d.count() > 0 ? d : std::chrono::nanoseconds(kBinaryDefaultTimeout);
  }
QRN_RECORD_END

// Every reply packet matched to one binary command, in order of arrival.
#define QRN_FIELDS_BinaryMessageCollection(X) \
  X(std::vector<value_ptr<BinaryMessage>>, messages, Messages)
QRN_RECORD(BinaryMessageCollection)

#define QRN_FIELDS_CustomInterfaceOpenResponse(X) X(int32_t, transportId, TransportId)
QRN_RECORD(CustomInterfaceOpenResponse)

#define QRN_FIELDS_CustomInterfaceReadRequest(X) X(int32_t, transportId, TransportId)
QRN_RECORD(CustomInterfaceReadRequest)

#define QRN_FIELDS_CustomInterfaceWriteRequest(X) \
  X(int32_t, transportId, TransportId)            \
  X(std::string, message, Message)
QRN_RECORD(CustomInterfaceWriteRequest)

// Ends a host transport ("errorMessage" is the reason, empty for a plain
// close) or forgets it.
#define QRN_FIELDS_CustomInterfaceCloseRequest(X) \
  X(int32_t, transportId, TransportId)            \
  X(std::string, errorMessage, ErrorMessage)
QRN_RECORD(CustomInterfaceCloseRequest)

}  // namespace dto
