// Requests of the device key-value storage paths, and the text forms that
// values take in a device's storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dto/message.h"
#include "errors/errors.h"

namespace dto {

// ---- keys -------------------------------------------------------------------------

// A key is one word of a storage command. Refused with InvalidArgument: the
// empty key, and keys with blanks, control characters or the protocol's
// reserved characters (/:@!#), which would change the command the device
// runs ("storage set a b v" stores "b v" under "a").
errors::Err CheckStorageKey(std::string_view key);
// The same for a key prefix, which may be empty (every key).
errors::Err CheckStoragePrefix(std::string_view prefix);

// ---- stored text ------------------------------------------------------------------------

// The longest word a device takes in a storage command: "comm.word.size.max"
// when commands may span several packets, else the packet size less 36.
// Fails with InvalidData when that leaves no room for a word.
std::pair<int32_t, errors::Err> StorageMaxWordLength(int64_t wordSizeMax, int64_t packetsMax,
                                                     int64_t packetSize);

// Base64 with the URL-safe alphabet and padding, cut into words of at most
// maxWordLength characters (at least 1) joined by single blanks.
std::string EncodeStorageValue(std::string_view text, int32_t maxWordLength);
// The reverse: every blank removed, then Base64 (URL-safe, padded). Text
// that does not decode fails with InvalidData naming the key.
std::pair<std::string, errors::Err> DecodeStorageValue(std::string_view stored,
                                                       std::string_view key);

// A number as stored: whole values as decimal integer digits (more digits
// than maxWordLength fail with InvalidArgument "This int is too long to
// store."), others as %g with maxWordLength - 7 significant digits (at
// least 1). NaN and infinities fail with InvalidArgument.
std::pair<std::string, errors::Err> FormatStorageNumber(double value, int32_t maxWordLength);
// Stored text read as a decimal number; anything else fails with
// InvalidData "Could not parse <text> to a numeric value".
std::pair<double, errors::Err> ParseStorageNumber(std::string_view text);
inline const char* StorageBoolText(bool value) { return value ? "1" : "0"; }

// The key under which device and axis labels are stored.
inline constexpr const char* kLabelStorageKey = "quarn.label";

// ---- records ----------------------------------------------------------------------------

// "axis" 0 is the device's own storage, any other number that axis's. On
// "device/set_label" only "value" is read besides the address.
#define QRN_FIELDS_DeviceSetStorageRequest(X) \
  X(int32_t, interfaceId, InterfaceId)        \
  X(int32_t, device, Device)                  \
  X(int32_t, axis, Axis)                      \
  X(std::string, key, Key)                    \
  X(std::string, value, Value)                \
  X(bool, encode, Encode)
QRN_RECORD(DeviceSetStorageRequest)

#define QRN_FIELDS_DeviceGetStorageRequest(X) \
  X(int32_t, interfaceId, InterfaceId)        \
  X(int32_t, device, Device)                  \
  X(int32_t, axis, Axis)                      \
  X(std::string, key, Key)                    \
  X(bool, decode, Decode)
QRN_RECORD(DeviceGetStorageRequest)

#define QRN_FIELDS_DeviceSetStorageNumberRequest(X) \
  X(int32_t, interfaceId, InterfaceId)              \
  X(int32_t, device, Device)                        \
  X(int32_t, axis, Axis)                            \
  X(std::string, key, Key)                          \
  X(double, value, Value)
QRN_RECORD(DeviceSetStorageNumberRequest)

#define QRN_FIELDS_DeviceSetStorageBoolRequest(X) \
  X(int32_t, interfaceId, InterfaceId)            \
  X(int32_t, device, Device)                      \
  X(int32_t, axis, Axis)                          \
  X(std::string, key, Key)                        \
  X(bool, value, Value)
QRN_RECORD(DeviceSetStorageBoolRequest)

// One key: read as a number or boolean, erased, or tested.
#define QRN_FIELDS_DeviceStorageRequest(X) \
  X(int32_t, interfaceId, InterfaceId)     \
  X(int32_t, device, Device)               \
  X(int32_t, axis, Axis)                   \
  X(std::string, key, Key)
QRN_RECORD(DeviceStorageRequest)

// A null or empty "prefix" lists every key.
#define QRN_FIELDS_DeviceStorageListKeysRequest(X) \
  X(int32_t, interfaceId, InterfaceId)             \
  X(int32_t, device, Device)                       \
  X(int32_t, axis, Axis)                           \
  X(std::optional<std::string>, prefix, Prefix)
QRN_RECORD_BEGIN(DeviceStorageListKeysRequest)
  bool HasPrefix() const { return prefix && !prefix->empty(); }
QRN_RECORD_END

}  // namespace dto
