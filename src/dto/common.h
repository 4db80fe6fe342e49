// Small value records that many requests, responses and other records share.
#pragma once

#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

#define QRN_FIELDS_Measurement(X) \
  X(double, value, Value)         \
  X(std::optional<std::string>, unit, Unit)
QRN_RECORD(Measurement)
// Sequences carry one measurement per value; they are held without a heap
// object each.
QRN_HELD_IN_PLACE(Measurement)

#define QRN_ALTS_MeasurementOrValue(X) \
  X(double, double, Double, doubleValue) \
  X(value_ptr<Measurement>, Measurement, Measurement, measurementValue)
QRN_VARIANT(MeasurementOrValue)

#define QRN_FIELDS_AxisAddress(X) \
  X(int32_t, device, Device)      \
  X(int32_t, axis, Axis)
QRN_RECORD(AxisAddress)

#define QRN_FIELDS_ChannelAddress(X) \
  X(int32_t, device, Device)         \
  X(int32_t, channel, Channel)
QRN_RECORD(ChannelAddress)

#define QRN_FIELDS_FirmwareVersion(X) \
  X(int32_t, major, Major)            \
  X(int32_t, minor, Minor)            \
  X(int32_t, build, Build)
QRN_RECORD(FirmwareVersion)

#define QRN_FIELDS_NamedParameter(X) \
  X(std::string, name, Name)         \
  X(std::optional<double>, value, Value)
QRN_RECORD(NamedParameter)

#define QRN_FIELDS_UnitConversionDescriptor(X)     \
  X(std::string, dimension, Dimension)             \
  X(std::string, conversionFunction, ConversionFunction) \
  X(double, scale, Scale)                          \
  X(std::optional<int32_t>, resolution, Resolution) \
  X(int32_t, decimalPlaces, DecimalPlaces)
QRN_RECORD(UnitConversionDescriptor)

#define QRN_FIELDS_DeviceDbSource(X)         \
  X(DeviceDbSourceType, sourceType, SourceType) \
  X(std::optional<std::string>, urlOrFilePath, UrlOrFilePath)
QRN_RECORD(DeviceDbSource)

#define QRN_FIELDS_DeviceDiscoveryResult(X) \
  X(std::string, hostname, Hostname)        \
  X(std::string, address, Address)          \
  X(int32_t, port, Port)                    \
  X(DevicePortType, portType, PortType)     \
  X(int32_t, deviceId, DeviceId)            \
  X(int32_t, serialNumber, SerialNumber)
QRN_RECORD(DeviceDiscoveryResult)

#define QRN_FIELDS_MovementDefaultMotionUnits(X)      \
  X(std::optional<std::string>, position, Position)   \
  X(std::optional<std::string>, speed, Speed)         \
  X(std::optional<std::string>, acceleration, Acceleration) \
  X(std::optional<std::string>, time, Time)
QRN_RECORD(MovementDefaultMotionUnits)

// Requests that move one thing (an axis or a lockstep group) answer which
// one through this view, so that one moveable feature serves both. Place
// QRN_MOVER(field) inside a QRN_RECORD_BEGIN / QRN_RECORD_END pair.
#define QRN_MOVER(field) \
  int32_t GetMoverNumber() const { return field; }

}  // namespace dto
