// Requests and responses of the trigger paths: one trigger of one device
// ("triggerNumber" counts from 1), its condition, its two actions, its
// label, and the states of every trigger of a device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dto/ascii.h"
#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

#define QRN_FIELDS_TriggerEmptyRequest(X) \
  X(int32_t, interfaceId, InterfaceId)    \
  X(int32_t, device, Device)              \
  X(int32_t, triggerNumber, TriggerNumber)
QRN_RECORD(TriggerEmptyRequest)

// "count" 0 enables without a limit on the number of fires.
#define QRN_FIELDS_TriggerEnableRequest(X) \
  X(int32_t, interfaceId, InterfaceId)     \
  X(int32_t, device, Device)               \
  X(int32_t, triggerNumber, TriggerNumber) \
  X(int32_t, count, Count)
QRN_RECORD(TriggerEnableRequest)

// "condition": the words after "when", checked against the device's
// command tree before they are sent.
#define QRN_FIELDS_TriggerFireWhenRequest(X) \
  X(int32_t, interfaceId, InterfaceId)       \
  X(int32_t, device, Device)                 \
  X(int32_t, triggerNumber, TriggerNumber)   \
  X(std::string, condition, Condition)
QRN_RECORD(TriggerFireWhenRequest)

// Serves both the travelled and the encoder-travelled distance; "distance"
// is in "unit" (empty: native units) as a position of "axis".
#define QRN_FIELDS_TriggerFireWhenDistanceTravelledRequest(X) \
  X(int32_t, interfaceId, InterfaceId)                        \
  X(int32_t, device, Device)                                  \
  X(int32_t, triggerNumber, TriggerNumber)                    \
  X(int32_t, axis, Axis)                                      \
  X(double, distance, Distance)                               \
  X(std::string, unit, Unit)
QRN_RECORD(TriggerFireWhenDistanceTravelledRequest)

// "value" is compared as it is, without unit conversion.
#define QRN_FIELDS_TriggerFireWhenIoRequest(X)             \
  X(int32_t, interfaceId, InterfaceId)                     \
  X(int32_t, device, Device)                               \
  X(int32_t, triggerNumber, TriggerNumber)                 \
  X(AsciiIoPortType, portType, PortType)                   \
  X(int32_t, channel, Channel)                             \
  X(AsciiTriggerCondition, triggerCondition, TriggerCondition) \
  X(double, value, Value)
QRN_RECORD(TriggerFireWhenIoRequest)

// Serves the relative and the absolute setting condition; "axis" 0 is a
// device-scope setting.
#define QRN_FIELDS_TriggerFireWhenSettingRequest(X)        \
  X(int32_t, interfaceId, InterfaceId)                     \
  X(int32_t, device, Device)                               \
  X(int32_t, triggerNumber, TriggerNumber)                 \
  X(int32_t, axis, Axis)                                   \
  X(std::string, setting, Setting)                         \
  X(AsciiTriggerCondition, triggerCondition, TriggerCondition) \
  X(double, value, Value)                                  \
  X(std::string, unit, Unit)
QRN_RECORD(TriggerFireWhenSettingRequest)

#define QRN_FIELDS_TriggerFireAtIntervalRequest(X) \
  X(int32_t, interfaceId, InterfaceId)             \
  X(int32_t, device, Device)                       \
  X(int32_t, triggerNumber, TriggerNumber)         \
  X(double, interval, Interval)                    \
  X(std::string, unit, Unit)
QRN_RECORD(TriggerFireAtIntervalRequest)

// "axis" 0 addresses the command to the device itself.
#define QRN_FIELDS_TriggerOnFireRequest(X) \
  X(int32_t, interfaceId, InterfaceId)     \
  X(int32_t, device, Device)               \
  X(int32_t, triggerNumber, TriggerNumber) \
  X(AsciiTriggerAction, action, Action)    \
  X(int32_t, axis, Axis)                   \
  X(std::string, command, Command)
QRN_RECORD(TriggerOnFireRequest)

#define QRN_FIELDS_TriggerOnFireSetRequest(X)    \
  X(int32_t, interfaceId, InterfaceId)           \
  X(int32_t, device, Device)                     \
  X(int32_t, triggerNumber, TriggerNumber)       \
  X(AsciiTriggerAction, action, Action)          \
  X(int32_t, axis, Axis)                         \
  X(std::string, setting, Setting)               \
  X(AsciiTriggerOperation, operation, Operation) \
  X(double, value, Value)                        \
  X(std::string, unit, Unit)
QRN_RECORD(TriggerOnFireSetRequest)

#define QRN_FIELDS_TriggerOnFireSetToSettingRequest(X) \
  X(int32_t, interfaceId, InterfaceId)                 \
  X(int32_t, device, Device)                           \
  X(int32_t, triggerNumber, TriggerNumber)             \
  X(AsciiTriggerAction, action, Action)                \
  X(int32_t, axis, Axis)                               \
  X(std::string, setting, Setting)                     \
  X(AsciiTriggerOperation, operation, Operation)       \
  X(int32_t, fromAxis, FromAxis)                       \
  X(std::string, fromSetting, FromSetting)
QRN_RECORD(TriggerOnFireSetToSettingRequest)

// "action" All clears both actions.
#define QRN_FIELDS_TriggerClearActionRequest(X) \
  X(int32_t, interfaceId, InterfaceId)          \
  X(int32_t, device, Device)                    \
  X(int32_t, triggerNumber, TriggerNumber)      \
  X(AsciiTriggerAction, action, Action)
QRN_RECORD(TriggerClearActionRequest)

// An absent or empty "label" erases the stored label.
#define QRN_FIELDS_TriggerSetLabelRequest(X) \
  X(int32_t, interfaceId, InterfaceId)       \
  X(int32_t, device, Device)                 \
  X(int32_t, triggerNumber, TriggerNumber)   \
  X(std::optional<std::string>, label, Label)
QRN_RECORD(TriggerSetLabelRequest)

// One item per trigger of the device, in trigger order.
#define QRN_FIELDS_TriggerStates(X) X(std::vector<value_ptr<AsciiTriggerState>>, states, States)
QRN_RECORD(TriggerStates)

#define QRN_FIELDS_TriggerEnabledStates(X) \
  X(std::vector<value_ptr<AsciiTriggerEnabledState>>, states, States)
QRN_RECORD(TriggerEnabledStates)

}  // namespace dto
