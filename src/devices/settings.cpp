// Single settings of a device or axis: read as a number in a unit, as text,
// integer, boolean or typed value; written from a number in a unit or from
// text, integer or boolean; the database defaults; one setting from every
// axis; whether a setting exists and converts, and its conversions.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commands/building.h"
#include "commands/singles.h"
#include "devicedb/tables.h"
#include "devices/device_manager.h"
#include "devices/settings_common.h"
#include "dto/requests_generic.h"
#include "dto/requests_settings.h"
#include "generated/protocol_tables.h"
#include "utils/format.h"

namespace devices {

// Answers setting requests either by sending an ASCII get or set command or by looking in the
// tables held with the device's record. Live reads go through ReadSettingReply, which checks the
// name and sends the command; a parser for the requested type then takes the reply text, and
// numbers finally pass through ConvertUnitSetting. Typed reads first look up the setting's type
// and let parseSettingTyped choose the parser. Defaults and existence checks use the settings
// table instead of a get reply. registerSettingPaths connects all of this to the gateway, so it
// has to run before a host can use these paths.
errors::Err CheckSettingName(const std::string& setting) {
  // Bytes are taken as unsigned char because std::isspace is undefined for negative values, which
  // a plain char may hold from 0x80 up. The range test already catches tab (0x09) and newline
  // (0x0A), while isspace adds the space (0x20), so "a b" fails at its second character.
  for (unsigned char c : setting) {
    if (c < 0x20 || c == 0x7F || std::isspace(c)) {
      return errors::ErrInvalidArgument(
          "Invalid setting name: a setting name is one word without white space or control characters.");
    }
  }
  return nullptr;
}

std::pair<communication::Response, errors::Err> ReadSettingReply(ioc::DeviceManager& devices,
                                                                 const common::AxisTargetImpl& target,
                                                                 const std::string& setting) {
  // A rejected name ends here, before anything is sent, so callers that read through this function
  // need no check of their own.
  if (auto err = CheckSettingName(setting)) return {{}, err};
  return commands::SingleRequestAxis(devices, target, "get " + setting);
}

namespace singleget {
namespace {

// Each of these three messages is used as a format string by GetError with the setting name as its
// one argument, so a reworded message must keep exactly one %s.
constexpr const char* kNotNumber = "Setting value is not parsable as number; use get string method to query \"%s\".";
constexpr const char* kNotInteger =
    "Setting value is not parsable as integer; use get or get string method to query \"%s\".";
constexpr const char* kNotBoolean =
    "Setting value is not parsable as boolean; use get or get string method to query \"%s\".";

// A parse failure of a single read, told in terms of the methods the host
// has; other failures stay as they are.
errors::Err GetError(const errors::Err& err, int32_t axis, const std::string& data, const std::string& setting,
                     const char* message) {
  // The caller must pass a real error, since it is dereferenced at once. Only InvalidData is
  // reworded, so the host can still tell other failures apart by their own type.
  if (err->Type() != dto::Errors::InvalidData) return err;
  // Axis 0 addresses the whole device, which may answer with one value per axis. A reply of "10
  // 20" is not one number and gets this hint about axis settings, while "abc" has no space and
  // gets the caller's message instead.
  if (axis == 0 && data.find(' ') != std::string::npos) {
    return errors::ErrNotSupported(utils::Sprintf(
        "Multiple axis data returned; use axis level settings to get \"%s\".", setting.c_str()));
  }
  return errors::ErrNotSupported(utils::Sprintf(message, setting.c_str()));
}

// Wraps bare text in a Response so that parseSettingTyped can use the same parsers as the single
// reads. Only Data is filled in, so nothing else in the result describes a real reply.
communication::Response DataReply(const std::string& data) {
  communication::Response r;
  r.Data = data;
  return r;
}

// Must stay in step with parseSettingTyped: these are the two types whose values it converts when
// a unit is given. The unknown type is left out, so a unit on a setting missing from the tables is
// refused.
bool TakesUnit(const std::string& type) {
  return type == generated::kSettingTypeFloat || type == generated::kSettingTypeInt;
}

// The default of a setting in the target's settings table.
std::pair<dbservice::dto::AnyValue, errors::Err> DefaultOf(ioc::DeviceManager& devices,
                                                           const dto::DeviceGetSettingRequest& request) {
  auto [r, err] = devices.GetIdentifiedDeviceInfo(request);
  if (err) return {{}, err};
  auto [info, ierr] = r->GetCommandIssuingInfo(request.axis);
  if (ierr) return {{}, ierr};
  // The two halves answer different questions: second says whether the table knows the setting,
  // first holds its default if there is one. Without a settings table the pair keeps its initial
  // state and the setting counts as not found.
  std::pair<std::optional<dbservice::dto::AnyValue>, bool> found{std::nullopt, false};
  if (info.SettingsTable) found = info.SettingsTable->GetDefaultValue(request.setting);
  if (!found.second)
    return {{}, errors::ErrNotSupported(utils::Sprintf("Setting %s not found.", request.setting.c_str()))};
  // Reached only for a known setting, which is why the error differs from the one above. A default
  // that is absent and one that is present but empty are treated alike, so callers never receive
  // an empty value.
  if (!found.first || found.first->Empty()) {
    return {{}, errors::ErrInvalidArgument(
                    utils::Sprintf("Setting %s does not have a default value.", request.setting.c_str()))};
  }
  return {*found.first, nullptr};
}

// Puts the value into the message as text, so a default of "abc" read as a number is reported
// together with the setting and the kind that was asked for.
errors::Err DefaultNotConvertible(const dbservice::dto::AnyValue& value, const std::string& setting,
                                  const char* kind) {
  return errors::ErrInvalidArgument(utils::Sprintf("Default value %s of setting %s cannot be converted to %s.",
                                                   devicedb::AnyValueToString(&value).c_str(), setting.c_str(),
                                                   kind));
}

}  // namespace
}  // namespace singleget

// ---- reads and writes ------------------------------------------------------------------------

std::pair<dto::DoubleResponse, errors::Err> deviceManager::GetSetting(const dto::DeviceGetSettingRequest& request) {
  // The request serves both as the target and as the source of name and unit. Errors from the name
  // check or the exchange are passed on unchanged; only a parse failure is reworded by GetError.
  auto [reply, err] = ReadSettingReply(*this, request, request.setting);
  if (err) return {{}, err};
  auto [value, perr] = reply.DataAsFloat();
  if (perr) return {{}, singleget::GetError(perr, request.axis, reply.Data, request.setting, singleget::kNotNumber)};
  // Conversion comes last because the device answers in its native units and the factor depends on
  // the target and the setting, not only on the unit.
  auto [converted, cerr] =
      ConvertUnitSetting(request, request.setting, value, request.unit, common::ConversionMode::FromNative);
  if (cerr) return {{}, cerr};
  dto::DoubleResponse out;
  out.value = converted;
  return {out, nullptr};
}

// The text is returned unparsed, so this read also works for replies that hold several values or
// no number at all. The error messages of the parsing reads send the host here.
std::pair<dto::StringResponse, errors::Err> deviceManager::GetSettingStr(const dto::DeviceGetSettingRequest& request) {
  auto [reply, err] = ReadSettingReply(*this, request, request.setting);
  if (err) return {{}, err};
  dto::StringResponse out;
  out.value = reply.Data;
  return {out, nullptr};
}

// The unit in the request is not used: the integer stays in native units. A host that wants a unit
// has to read the setting as a number through GetSetting.
std::pair<dto::Int64Response, errors::Err> deviceManager::GetSettingInt(const dto::DeviceGetSettingRequest& request) {
  auto [reply, err] = ReadSettingReply(*this, request, request.setting);
  if (err) return {{}, err};
  auto [value, perr] = reply.DataAsInt64();
  if (perr) return {{}, singleget::GetError(perr, request.axis, reply.Data, request.setting, singleget::kNotInteger)};
  dto::Int64Response out;
  out.value = value;
  return {out, nullptr};
}

std::pair<dto::BoolResponse, errors::Err> deviceManager::GetSettingBool(const dto::DeviceGetSettingRequest& request) {
  auto [reply, err] = ReadSettingReply(*this, request, request.setting);
  if (err) return {{}, err};
  // Follows the same steps as the integer read and likewise ignores the unit; only the parser and
  // the message for a failed parse differ.
  auto [value, perr] = reply.DataAsBool();
  if (perr) return {{}, singleget::GetError(perr, request.axis, reply.Data, request.setting, singleget::kNotBoolean)};
  dto::BoolResponse out;
  out.value = value;
  return {out, nullptr};
}

errors::Err deviceManager::SetSetting(const dto::DeviceSetSettingRequest& request) {
  // The name becomes a word of the command template below, so it has to be checked before
  // BuildCommand sees it.
  if (auto err = CheckSettingName(request.setting)) return err;
  // The value travels together with its unit as the argument for the "?" in the template. It is a
  // named local because BuildCommand receives its address, which must stay valid during the call.
  const commands::CommandArgImpl arg(request.value, request.unit);
  auto [text, err] = BuildCommand(request, {"set", request.setting, "?"}, {&arg});
  if (err) return err;
  // Only the error half of the result matters for a write; the reply itself is dropped.
  return commands::SingleRequestAxis(*this, request, text).second;
}

std::pair<dto::DoubleArrayResponse, errors::Err> deviceManager::GetSettingFromAllAxes(
    const dto::DeviceGetSettingRequest& request) {
  // The command goes to the device as a whole and one reply is split into the values of the axes.
  // Code that calls this directly must be ready for entries that are not a number, since only the
  // request path turns those into an error.
  if (auto err = CheckSettingName(request.setting)) return {{}, err};
  // The record is needed later for its axis count. Fetching it first means that a failure here
  // ends the call before the command is sent.
  auto [r, rerr] = record(request, false);
  if (rerr) return {{}, rerr};
  auto [reply, err] = commands::SingleRequestDevice(*this, request, "get " + request.setting);
  if (err) return {{}, err};
  auto [values, perr] = communication::DataStringAsFloatArray(reply.Data, true);
  if (perr) return {{}, perr};
  // A setting with axis scope gives one value per axis, so on a device with 4 axes a reply with 1
  // value shows that the setting belongs to the device. The axis count is compared only on an
  // identified device; otherwise the values are returned as they came.
  if (r->IsIdentified() && values.size() != r->GetAxes().size()) {
    return {{}, errors::ErrInvalidArgument(utils::Sprintf(
                    "Setting '%s' is device scope, and cannot be fetched with GetFromAllAxes.",
                    request.setting.c_str()))};
  }
  dto::DoubleArrayResponse out;
  out.values = std::move(values);
  return {out, nullptr};
}

// ---- typed reads ---------------------------------------------------------------------------

std::pair<std::string, errors::Err> deviceManager::getTypeOfSetting(const common::AxisTargetImpl& target,
                                                                    const std::string& setting) {
  auto [r, err] = record({target.InterfaceID, target.Device}, false);
  if (err) return {"", err};
  auto [info, ierr] = r->GetCommandIssuingInfo(target.Axis);
  if (ierr) return {"", ierr};
  // Not knowing the type is a result here, not an error. A missing table, a setting the table
  // lacks and a parameter type without an entry all give the unknown type, which makes
  // parseSettingTyped judge by the data. Only a failed record or axis lookup is reported as an
  // error.
  if (!info.SettingsTable) return {std::string(generated::kSettingTypeUnknown), nullptr};
  auto [param, found] = info.SettingsTable->GetParamInfo(setting);
  if (!found) return {std::string(generated::kSettingTypeUnknown), nullptr};
  auto [type, known] = generated::GetParamTypeInfo(param.ParamType);
  if (!known) return {std::string(generated::kSettingTypeUnknown), nullptr};
  return {std::string(type.SettingType), nullptr};
}

// Kept apart from the exchange, so it works on any reply text whose type is already known. The
// boolean and string branches ignore the unit, so the caller must refuse a unit for such types
// beforehand, as getSettingTyped does.
std::pair<dto::AsciiTypedSetting, errors::Err> deviceManager::parseSettingTyped(const common::AxisTargetImpl& target,
                                                                                const std::string& setting,
                                                                                const std::string& unit,
                                                                                const std::string& type,
                                                                                const std::string& data) {
  const communication::Response reply = singleget::DataReply(data);
  dto::AsciiTypedSetting out;
  // Writes to out only after both parsing and conversion have succeeded. The last branch below
  // relies on this: after a failure out is still untouched and can take the text instead.
  auto asDouble = [&]() -> errors::Err {
    auto [value, perr] = reply.DataAsFloat();
    if (perr) return perr;
    auto [converted, cerr] = ConvertUnitSetting(target, setting, value, unit, common::ConversionMode::FromNative);
    if (cerr) return cerr;
    out.SetDouble(converted);
    return nullptr;
  };
  if (type == generated::kSettingTypeInt) {
    // With a unit the integer is returned as a double, because conversion can leave a fraction: a
    // native 1500 may become 1.5. Without one it is parsed as a 64-bit integer and never passes
    // through floating point.
    if (!unit.empty()) {
      if (auto err = asDouble()) return {{}, err};
      return {out, nullptr};
    }
    auto [value, perr] = reply.DataAsInt64();
    if (perr) return {{}, perr};
    out.SetInt64(value);
  } else if (type == generated::kSettingTypeBool) {
    auto [value, perr] = reply.DataAsBool();
    if (perr) return {{}, perr};
    out.SetBool(value);
  } else if (type == generated::kSettingTypeFloat) {
    if (auto err = asDouble()) return {{}, err};
  } else if (type == generated::kSettingTypeString) {
    out.SetString(data);
  } else if (asDouble()) {
    // This branch is entered when asDouble returns an error, not when it succeeds. For an unknown
    // type "12.5" is therefore already stored as a double, while "abc" fails to parse and is kept
    // as a string.
    out.SetString(data);  // a setting the tables do not know may hold any text
  }
  return {out, nullptr};
}

std::pair<dto::AsciiTypedSetting, errors::Err> deviceManager::getSettingTyped(const common::AxisTargetImpl& target,
                                                                              const std::string& setting,
                                                                              const std::string& unit) {
  // Checked here as well as in ReadSettingReply, because the type lookup and the unit error below
  // use the name before that call is made.
  if (auto err = CheckSettingName(setting)) return {{}, err};
  auto [type, terr] = getTypeOfSetting(target, setting);
  if (terr) return {{}, terr};
  // Placed before the read, so an unsuitable unit is refused without asking the device for the
  // value. An empty unit passes for every type.
  if (!unit.empty() && !singleget::TakesUnit(type)) return {{}, ErrUnitNotSupported(setting, type)};
  auto [reply, err] = ReadSettingReply(*this, target, setting);
  if (err) return {{}, err};
  return parseSettingTyped(target, setting, unit, type, reply.Data);
}

errors::Err ErrUnitNotSupported(const std::string& setting, const std::string& type) {
  return errors::ErrNotSupported(utils::Sprintf("Unit conversion is not supported for setting \"%s\" of type %s.",
                                                setting.c_str(), type.c_str()));
}

// ---- request paths ---------------------------------------------------------------------------

void deviceManager::registerSettingPaths() {
  using Get = dto::DeviceGetSettingRequest;
  // Each handler captures this, so the manager must outlive its registrations in the gateway. A
  // handler returns either an error or a filled response object, and it tests the error before it
  // touches the value.
  gateway_.Register<Get, dto::DoubleResponse>("device/get_setting", [this](Get& req) -> gateway::Reply {
    auto [out, err] = GetSetting(req);
    if (err) return err;
    return std::make_unique<dto::DoubleResponse>(std::move(out));
  });
  gateway_.Register<Get, dto::TypedSettingResponse>("device/get_setting_typed", [this](Get& req) -> gateway::Reply {
    auto [value, err] = getSettingTyped(req, req.setting, req.unit);
    if (err) return err;
    auto out = std::make_unique<dto::TypedSettingResponse>();
    out->value = dto::make_value<dto::AsciiTypedSetting>(std::move(value));
    return out;
  });
  gateway_.Register<dto::DeviceSetSettingRequest>(
      "device/set_setting", [this](dto::DeviceSetSettingRequest& req) -> gateway::Reply { return SetSetting(req); });
  gateway_.Register<Get, dto::StringResponse>("device/get_setting_str", [this](Get& req) -> gateway::Reply {
    auto [out, err] = GetSettingStr(req);
    if (err) return err;
    return std::make_unique<dto::StringResponse>(std::move(out));
  });
  gateway_.Register<dto::DeviceSetSettingStrRequest>(
      "device/set_setting_str", [this](dto::DeviceSetSettingStrRequest& req) -> gateway::Reply {
        if (auto err = CheckSettingName(req.setting)) return err;
        return commands::SingleRequestAxis(*this, req, "set " + req.setting + " " + req.value).second;
      });
  gateway_.Register<Get, dto::Int64Response>("device/get_setting_int", [this](Get& req) -> gateway::Reply {
    auto [out, err] = GetSettingInt(req);
    if (err) return err;
    return std::make_unique<dto::Int64Response>(std::move(out));
  });
  gateway_.Register<dto::DeviceSetSettingIntRequest>(
      "device/set_setting_int", [this](dto::DeviceSetSettingIntRequest& req) -> gateway::Reply {
        if (auto err = CheckSettingName(req.setting)) return err;
        // Sent as plain decimal digits in native units, with no unit conversion: a value of -5
        // puts " -5" after the setting name.
        return commands::SingleRequestAxis(*this, req, "set " + req.setting + " " + std::to_string(req.value))
            .second;
      });
  gateway_.Register<Get, dto::BoolResponse>("device/get_setting_bool", [this](Get& req) -> gateway::Reply {
    auto [out, err] = GetSettingBool(req);
    if (err) return err;
    return std::make_unique<dto::BoolResponse>(std::move(out));
  });
  gateway_.Register<dto::DeviceSetSettingBoolRequest>(
      "device/set_setting_bool", [this](dto::DeviceSetSettingBoolRequest& req) -> gateway::Reply {
        if (auto err = CheckSettingName(req.setting)) return err;
        // The device takes booleans as digits, so true is sent as " 1" and false as " 0".
        return commands::SingleRequestAxis(*this, req, "set " + req.setting + (req.value ? " 1" : " 0")).second;
      });
  gateway_.Register<Get, dto::DoubleResponse>("device/get_setting_default", [this](Get& req) -> gateway::Reply {
    auto [value, err] = singleget::DefaultOf(*this, req);
    if (err) return err;
    auto [number, ok] = devicedb::AnyValueToFloat(&value);
    if (!ok) return singleget::DefaultNotConvertible(value, req.setting, "number");
    // The default is converted from native units just as GetSetting converts a live value, so the
    // two can be compared when the same unit is given.
    auto [converted, cerr] =
        ConvertUnitSetting(req, req.setting, number, req.unit, common::ConversionMode::FromNative);
    if (cerr) return cerr;
    auto out = std::make_unique<dto::DoubleResponse>();
    out->value = converted;
    return out;
  });
  gateway_.Register<Get, dto::StringResponse>("device/get_setting_default_str", [this](Get& req) -> gateway::Reply {
    auto [value, err] = singleget::DefaultOf(*this, req);
    if (err) return err;
    auto out = std::make_unique<dto::StringResponse>();
    // Text needs no check for convertibility, so any default that DefaultOf finds can be read this
    // way, including those the number, integer and boolean paths refuse.
    out->value = devicedb::AnyValueToString(&value);
    return out;
  });
  gateway_.Register<Get, dto::Int64Response>("device/get_setting_default_int", [this](Get& req) -> gateway::Reply {
    auto [value, err] = singleget::DefaultOf(*this, req);
    if (err) return err;
    // The unit in the request is not applied, so the integer is the default as the table holds it,
    // in native units.
    auto [number, ok] = devicedb::AnyValueToInt(&value);
    if (!ok) return singleget::DefaultNotConvertible(value, req.setting, "integer");
    auto out = std::make_unique<dto::Int64Response>();
    out->value = number;
    return out;
  });
  gateway_.Register<Get, dto::BoolResponse>("device/get_setting_default_bool", [this](Get& req) -> gateway::Reply {
    auto [value, err] = singleget::DefaultOf(*this, req);
    if (err) return err;
    // The conversion reports failure through its flag, which must be tested first: otherwise an
    // unconvertible default would be answered as if it were a real boolean.
    auto [flag, ok] = devicedb::AnyValueToBool(&value);
    if (!ok) return singleget::DefaultNotConvertible(value, req.setting, "boolean");
    auto out = std::make_unique<dto::BoolResponse>();
    out->value = flag;
    return out;
  });
  gateway_.Register<Get, dto::DoubleArrayResponse>(
      "device/get_setting_from_all_axes", [this](Get& req) -> gateway::Reply {
        // A failed read or a wrong number of values is reported before any single value is
        // examined. After that the first entry that is not finite ends the request: 1, NaN, 3 is
        // reported as axis 2, because axes count from 1.
        auto [out, err] = GetSettingFromAllAxes(req);
        if (err) return err;
        // An axis without a value ("NA") keeps its not-a-number for the
        // library's own readers only; a host gets numbers or an error.
        for (size_t i = 0; i < out.values.size(); i++)
          if (!std::isfinite(out.values[i]))
            return errors::ErrInvalidData(utils::Sprintf("Setting \"%s\" returned no value for axis %zu",
                                                         req.setting.c_str(), i + 1));
        return std::make_unique<dto::DoubleArrayResponse>(std::move(out));
      });
  gateway_.Register<Get, dto::BoolResponse>("device/can_convert_setting", [this](Get& req) -> gateway::Reply {
    auto [r, err] = record(req, false);
    if (err) return err;
    auto [info, ierr] = r->GetCommandIssuingInfo(req.axis);
    if (ierr) return ierr;
    std::pair<common::ParamInfo, bool> found{{}, false};
    if (info.SettingsTable) found = info.SettingsTable->GetParamInfo(req.setting);
    // An unknown setting is an error here, whereas a known setting that cannot be converted is a
    // normal answer of false.
    if (!found.second) return errors::ErrNotSupported(utils::Sprintf("Cannot find setting %s.", req.setting.c_str()));
    auto out = std::make_unique<dto::BoolResponse>();
    // A missing conversion table means that nothing converts. The test for it has to stay on the
    // left, as it guards the call through the pointer.
    out->value = info.ConversionTable && info.ConversionTable->CanConvert(found.first.ContextualDimensionID);
    return out;
  });
  gateway_.Register<Get, dto::BoolResponse>("device/has_setting", [this](Get& req) -> gateway::Reply {
    auto [r, err] = record(req, false);
    if (err) return err;
    auto [info, ierr] = r->GetCommandIssuingInfo(req.axis);
    if (ierr) return ierr;
    auto out = std::make_unique<dto::BoolResponse>();
    // Judged by the settings table alone, without a get command. Unlike
    // device/can_convert_setting, a setting that is not found gives false and no error, and so
    // does a missing table.
    out->value = info.SettingsTable && info.SettingsTable->GetParamInfo(req.setting).second;
    return out;
  });
  gateway_.Register<dto::DeviceConvertSettingRequest, dto::DoubleResponse>(
      "device/convert_setting", [this](dto::DeviceConvertSettingRequest& req) -> gateway::Reply {
        // An empty unit stands for native units, so there would be nothing to convert; the request
        // is refused rather than answered with its own value.
        if (req.unit.empty()) return errors::ErrInvalidArgument("Invalid units: Native units.");
        // The direction is decided first, so round counts only on the way to native units: with
        // both flags set the mode is FromNative.
        const auto mode = req.fromNative ? common::ConversionMode::FromNative
                          : req.round    ? common::ConversionMode::ToNativeRounded
                                         : common::ConversionMode::ToNative;
        auto [value, err] = ConvertUnitSetting(req, req.setting, req.value, req.unit, mode);
        if (err) return err;
        auto out = std::make_unique<dto::DoubleResponse>();
        out->value = value;
        return out;
      });
  gateway_.Register<Get, dto::UnitConversionDescriptor>(
      "device/get_setting_unit_conversion", [this](Get& req) -> gateway::Reply {
        auto [r, err] = record(req, false);
        if (err) return err;
        auto [info, ierr] = r->GetCommandIssuingInfo(req.axis);
        if (ierr) return ierr;
        auto [param, perr] = commands::GetSettingInfo(&info, req.setting);
        if (perr) return perr;
        // Without a table there is no conversion data for any dimension, so this is reported as a
        // failed conversion that names the dimension's ID.
        if (!info.ConversionTable) {
          return errors::ErrConversionFailed("Invalid dimension ID: " + std::to_string(param.ContextualDimensionID) +
                                             ".");
        }
        auto [descriptor, derr] = info.ConversionTable->GetConversionData(param.ContextualDimensionID);
        if (derr) return derr;
        auto [type, terr] = generated::GetParamTypeInfoOrError(param.ParamType);
        if (terr) return terr;
        // The number of decimals belongs to the setting's parameter type and not to its dimension,
        // so it is added here to what the conversion table supplied.
        descriptor.decimalPlaces = type.DecimalPlaces;
        return std::make_unique<dto::UnitConversionDescriptor>(std::move(descriptor));
      });
}

}  // namespace devices
