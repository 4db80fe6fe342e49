// Device streams and PVT sequences: the per-device registry of stream
// records, their modes and checks, building and sending the commands that go
// through a stream (with the "AGAIN" resend and the fault checks), setup,
// information and settings, movements, buffers and the small utilities.
//
// A stream record lives in the device record's data slot "streams" and so
// exactly as long as that device record. Each record has two locks: `lock`,
// held by a request for its whole run (sends, resends, waits), and
// `dataLock`, held only to read or replace what the last setup recorded.
// The order is always `lock`, then `dataLock`; the registry's own lock is
// held only to look a record up or insert one. Nothing here starts a thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands/building.h"
#include "common/targets.h"
#include "communication/ascii.h"
#include "communication/request_manager.h"
#include "dto/enums.h"
#include "dto/requests_generic.h"
#include "dto/requests_pvt.h"
#include "dto/requests_stream.h"
#include "dto/requests_stream_io.h"
#include "errors/errors.h"
#include "ioc/device_manager.h"
#include "ioc/gateway_manager.h"
#include "ioc/motion.h"
#include "ioc/streams.h"
#include "ioc/units.h"

namespace stream {

enum class StreamMode : int32_t {
  Disabled = 0,
  Store = 1,
  StoreArbitrary = 2,
  Live = 3,
};

// "Disabled", "Store", "StoreArbitrary", "Live".
std::string ModeText(StreamMode mode);
// "[Live Store]".
std::string ModesText(const std::vector<StreamMode>& modes);
dto::AsciiStreamMode DtoMode(StreamMode mode);
// StoreArbitrary has no PVT counterpart and reads as Disabled.
dto::AsciiPvtMode DtoPvtMode(StreamMode mode);

struct streamAxis {
  int32_t streamAxisNumber = 0;   // the device axis, or the lockstep group
  int32_t primaryAxisNumber = 0;  // the axis used for conversions and settings
  dto::AsciiStreamAxisType axisType = dto::AsciiStreamAxisType::Physical;
};

// What the last setup recorded.
struct streamData {
  StreamMode mode = StreamMode::Disabled;
  int32_t axesCount = 0;
  std::vector<streamAxis> axes;                // empty for arbitrary axes
  std::vector<int32_t> physicalAxesNumbers;   // lockstep groups expanded
  int32_t bufferID = 0;                       // storing setups only
};

struct streamRuntimeData {
  bool discontinuitiesAsError = false;
  bool ignoreCurrentDiscontinuity = false;
};

// The live PVT state of a PVT record (queued points and actions); a record
// without one sends its actions one at a time.
struct pvtStream;
struct pvtPoint;
struct pvtPointFields;

struct stream {
  stream(int32_t id, bool isPvt) : streamID(id), pvt(isPvt) {}

  std::mutex lock;
  std::mutex dataLock;
  const int32_t streamID;
  const bool pvt;
  // Replaced only with both locks held; read with either.
  streamData data;
  // Read and changed with `lock` held.
  streamRuntimeData runtime;
  std::shared_ptr<pvtStream> pvtData;

  bool GetPvt() const { return pvt; }
  // The mode, read under dataLock (for callers without `lock`).
  StreamMode Mode();
  // Replaces the recorded data, clears the runtime flags and drops the live
  // PVT state. The caller holds `lock`.
  void setupWithData(streamData newData);
  // The caller holds `lock` (or dataLock).
  errors::Err assureMode(const std::vector<StreamMode>& modes) const;
  errors::Err checkAxisIndex(int32_t index) const;
};

struct streamRegistry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<stream>> streams;
};

// One numeric argument of a stream action, bound to a stream axis (a
// negative index binds it to none) and converted by that axis's setting.
struct streamArgImpl : commands::CommandArgImpl {
  int32_t axisIndex = -1;
  std::string settingName;

  streamArgImpl() = default;
  streamArgImpl(double value, std::string unit, int32_t index, std::string setting)
      : commands::CommandArgImpl(value, std::move(unit)), axisIndex(index), settingName(std::move(setting)) {}
  int32_t GetAxisIndex() const { return axisIndex; }
  const std::string& GetSettingName() const { return settingName; }
};

// A command that goes through a stream: a ready body, or a template (without
// the stream's own words) with one argument per "?".
struct streamAction {
  std::string command;
  std::vector<std::string> templ;
  std::vector<streamArgImpl> arguments;
};

// The description of a stream fault word reported by "info".
std::string StreamFaultReason(const std::string& word);

struct streamInfo {
  std::string mode, maxTanAccel, maxCentripAccel, maxSpeed, streamError;
};
struct invalidPoint {
  std::string data;
  int32_t index = 0;
};
struct pvtInfo {
  std::string mode;
  int32_t numberOfAxes = -1;
  int32_t invalidPointIndex = -1;
  std::string streamError;
  std::vector<invalidPoint> invalidPoints;
};
// The "info" replies, parsed.
std::pair<streamInfo, errors::Err> ParseStreamInfo(const std::string& data);
std::pair<pvtInfo, errors::Err> ParsePvtInfo(const std::vector<communication::Response>& replies);

class streamManager final : public ioc::StreamManager {
 public:
  streamManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices, ioc::Motion& motion,
                const ioc::Units& units);

  std::pair<std::vector<double>, errors::Err> GetStreamAxisSetting(const common::StreamTargetImpl& target,
                                                                   const std::string& setting, bool verify) override;
  std::pair<std::vector<ioc::CommandIssuingInfo>, errors::Err> GetStreamCommandIssuingInfo(
      const common::StreamTargetImpl& target) override;
  std::pair<dto::AsciiStreamMode, errors::Err> GetStreamMode(const common::StreamTargetImpl& target) override;
  errors::Err StreamCommands(const common::StreamTargetImpl& target, const std::vector<std::string>& commands) override;
  errors::Err StreamWaitUntilIdle(const common::StreamTargetImpl& target) override;

  void Register();

 private:
  using Target = common::StreamTargetImpl;
  using StreamPtr = std::shared_ptr<stream>;

  // ---- registry (manager.cpp)
  std::pair<StreamPtr, errors::Err> getStream(const Target& target, bool create);
  std::pair<StreamPtr, errors::Err> getStreamSync(const Target& target);
  std::pair<StreamMode, errors::Err> getMode(const Target& target);

  // ---- building and sending (sending.cpp)
  std::pair<std::string, errors::Err> buildStreamCommand(const Target& target, const stream& rec,
                                                         const std::vector<std::string>& templ,
                                                         const std::vector<streamArgImpl>& args);
  std::pair<std::vector<streamArgImpl>, errors::Err> convertAxisStreamArgsToNative(
      const Target& target, const stream& rec, const std::vector<streamArgImpl>& args);
  std::pair<communication::Response, errors::Err> streamRequest(const Target& target, const std::string& body);
  std::pair<std::vector<communication::Response>, errors::Err> streamRequestMulti(const Target& target,
                                                                                  const std::string& body);
  // The send of one action with its resend and checks. `accepted`, when
  // given, tells whether the device took the action: an error then comes
  // from a check made after it, and the action runs all the same.
  std::pair<communication::Response, errors::Err> streamActionRequest(const Target& target, stream& rec,
                                                                      const std::string& body,
                                                                      bool* accepted = nullptr);
  errors::Err streamActions(const Target& target, std::vector<streamAction> actions,
                            const std::vector<StreamMode>& modes, bool resetBuffer);
  errors::Err streamActionsWithoutLocking(const Target& target, stream& rec, std::vector<streamAction> actions,
                                          const std::vector<StreamMode>& modes, bool resetBuffer);
  errors::Err streamActionsBasic(const Target& target, const std::vector<std::string>& commands,
                                 const std::vector<StreamMode>& modes, bool resetBuffer);
  std::pair<communication::Response, errors::Err> streamDirectCommand(const Target& target, const std::string& body,
                                                                      const std::vector<StreamMode>& modes);
  // `readFailed`, when given, tells whether an error is a failure of the
  // check itself (a read or clear the device refused) rather than a fault
  // it found.
  errors::Err checkAndClearStreamWarnings(communication::RequestManager& requests, const Target& target,
                                          stream& rec, bool checkDiscontinuity, bool* readFailed = nullptr);
  std::pair<bool, errors::Err> checkIfStreamDisabled(const Target& target, stream& rec);
  errors::Err processFBError(const Target& target);
  errors::Err processPvtFBError(const Target& target);

  // ---- information (info.cpp)
  std::pair<streamInfo, errors::Err> requestStreamInfo(const Target& target);
  std::pair<pvtInfo, errors::Err> requestPvtInfo(const Target& target);
  std::pair<dto::StreamGetAxesResponse, errors::Err> getAxes(const Target& target);
  std::pair<bool, errors::Err> checkDisabled(const Target& target);
  std::pair<double, errors::Err> getMaximum(const Target& target, int word, const std::string& setting,
                                            const std::string& unit);
  errors::Err setMaximum(const Target& target, const std::string& name, const std::string& setting, double value,
                         const std::string& unit);
  void registerInfoCallbacks();

  // ---- setup (setup.cpp)
  errors::Err setupLive(const dto::StreamSetupLiveCompositeRequest& request);
  errors::Err setupStore(const dto::StreamSetupStoreCompositeRequest& request);
  errors::Err setupStoreArbitraryAxes(const dto::StreamSetupStoreArbitraryAxesRequest& request);
  errors::Err disable(const Target& target);
  std::pair<std::vector<streamAxis>, errors::Err> processStreamAxes(
      const std::vector<dto::value_ptr<dto::AsciiStreamAxisDefinition>>& axes,
      const std::vector<dto::value_ptr<dto::AsciiPvtAxisDefinition>>& pvtAxes, ioc::UnidentifiedDeviceInfo& device);
  errors::Err determinePhysicalAxes(streamData& data, const Target& target);
  void registerSetupCallbacks();

  // ---- movements (movements.cpp)
  errors::Err line(const dto::StreamLineRequest& request);
  errors::Err arc(const dto::StreamArcRequest& request, bool helix);
  errors::Err circle(const dto::StreamCircleRequest& request);
  errors::Err move(const Target& target, const std::vector<int32_t>& targetAxes, const std::string& command,
                   const std::string& type, const std::string& direction, const std::vector<streamArgImpl>& args);
  void registerStreamMovementCallbacks();

  // ---- utilities (utilities.cpp)
  errors::Err wait(const dto::StreamWaitRequest& request);
  errors::Err waitUntilIdle(const dto::StreamWaitUntilIdleRequest& request);
  std::pair<bool, errors::Err> isBusy(const Target& target);
  errors::Err corkCommand(const Target& target, bool cork);
  errors::Err setHold(const dto::StreamSetHoldRequest& request);
  errors::Err call(const dto::StreamCallRequest& request);
  errors::Err treatDiscontinuitiesAsError(const Target& target);
  errors::Err treatIgnoreDiscontinuity(const Target& target);
  std::pair<std::string, errors::Err> toString(const Target& target);
  // The caller holds `lock`.
  std::pair<std::vector<double>, errors::Err> getStreamAxisSetting(stream& rec, const Target& target,
                                                                   const std::string& setting, bool verify);
  // The setting of the given stream axes, read from the device with no lock
  // of the record held.
  std::pair<std::vector<double>, errors::Err> readStreamAxisSetting(const std::vector<streamAxis>& axes,
                                                                    const Target& target, const std::string& setting,
                                                                    bool verify);
  void registerStreamUtilCallbacks();

  // ---- buffers (buffers.cpp)
  void registerBufferCallbacks();

  // ---- live PVT points (pvt_live.cpp)
  std::pair<std::shared_ptr<pvtStream>, errors::Err> initPvtStream(const std::shared_ptr<ioc::DeviceInfo>& identified,
                                                                   const streamData& data, const Target& target);
  errors::Err populatePvtActionBufferFromPosition(stream& rec, const Target& target);
  errors::Err point(const dto::PvtPointRequest& request);
  std::pair<pvtPoint, errors::Err> newPvtPointBaseUnits(const pvtStream& state, const pvtPointFields& fields);
  std::pair<pvtPoint, errors::Err> newPvtPoint(const stream& rec, const pvtPointFields& fields);
  errors::Err sendPvtPoint(const Target& target, stream& rec, const pvtPoint& point, bool* accepted = nullptr);
  errors::Err flushPvtBuffer(const Target& target, stream& rec);
  // Whether the fields are a starting point at the axes' present position.
  // For a starting point, the live state it was checked against; the
  // caller, holding `lock`, skips the point only while that state is still
  // the record's (see SameStartState). The position is read from the device
  // with no lock of the record held.
  std::pair<std::shared_ptr<pvtStream>, errors::Err> checkStartPosition(const Target& target,
                                                                        const pvtPointFields& fields);
  // Nothing when the record's live state is the one a starting point was
  // checked against (or there was no starting point); the caller holds `lock`.
  static errors::Err SameStartState(const stream& rec, const std::shared_ptr<pvtStream>& checked);
  // Nothing while the conversions of the device and of the sequence's axes
  // are those the live state was made with. Otherwise (the device was
  // identified again with other settings) drops the entries not sent yet
  // and answers why: the sequence converts with the tables of its setup,
  // and no value may go out converted back with others. The caller holds
  // `lock`.
  errors::Err checkPvtConversions(const Target& target, stream& rec);
  // The point as native values, each checked to be a finite number within
  // the range of its slot; used before a point of the queue is sent.
  std::pair<pvtPoint, errors::Err> nativePvtPoint(const Target& target, stream& rec, const pvtPoint& point);

  // ---- PVT sequence items (pvt_items.cpp)
  errors::Err items(const dto::PvtItemsRequest& request);
  errors::Err points(const dto::PvtPointsRequest& request);
  errors::Err submitSequenceData(const dto::PvtSubmitSequenceDataRequest& request);
  errors::Err itemPoint(const Target& target, stream& rec, const dto::AsciiPvtSequenceItem& item, size_t index);
  errors::Err itemCall(const Target& target, stream& rec, const dto::AsciiPvtSequenceItem& item, size_t index);
  errors::Err itemOutput(const Target& target, stream& rec, const dto::AsciiPvtSequenceItem& item, size_t index);
  using itemHandlerFunc = errors::Err (streamManager::*)(const Target&, stream&, const dto::AsciiPvtSequenceItem&,
                                                         size_t);
  // The handler of each sequence item tag.
  static const std::map<std::string, itemHandlerFunc>& itemHandlers();

  // ---- PVT buffers read back (pvt_buffer.cpp)
  std::pair<dto::PvtBufferGetSequenceDataResponse, errors::Err> getBufferSequenceData(
      const dto::PvtBufferGetSequenceDataRequest& request);
  void registerPvtCallbacks();

  // ---- I/O actions (io.cpp)
  // Sends one ready command built by a device I/O builder (or its error).
  errors::Err streamIOCommand(const Target& target, std::pair<std::string, errors::Err> built);
  errors::Err waitDigitalInput(const dto::StreamWaitDigitalInputRequest& request);
  errors::Err waitAnalogInput(const dto::StreamWaitAnalogInputRequest& request);
  errors::Err setDigitalOutput(const dto::StreamSetDigitalOutputRequest& request);
  errors::Err setAllDigitalOutputs(const dto::StreamSetAllDigitalOutputsRequest& request);
  errors::Err setDigitalOutputSchedule(const dto::StreamSetDigitalOutputScheduleRequest& request);
  errors::Err setAllDigitalOutputsSchedule(const dto::StreamSetAllDigitalOutputsScheduleRequest& request);
  errors::Err setAnalogOutput(const dto::StreamSetAnalogOutputRequest& request);
  errors::Err setAllAnalogOutputs(const dto::StreamSetAllAnalogOutputsRequest& request);
  errors::Err setAnalogOutputSchedule(const dto::StreamSetAnalogOutputScheduleRequest& request);
  errors::Err setAllAnalogOutputsSchedule(const dto::StreamSetAllAnalogOutputsScheduleRequest& request);
  errors::Err cancelOutputSchedule(const dto::StreamCancelOutputScheduleRequest& request);
  errors::Err cancelAllOutputsSchedule(const dto::StreamCancelAllOutputsScheduleRequest& request);
  void registerStreamIOCallbacks();

  ioc::GatewayManager& gateway_;
  ioc::DeviceManager& devices_;
  ioc::Motion& motion_;
  const ioc::Units& units_;
};

// Builds the manager and registers its paths.
std::unique_ptr<streamManager> NewStreamManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices,
                                                ioc::Motion& motion, const ioc::Units& units);

}  // namespace stream
