// One device record and its axis records.
#include <cstdio>
#include <cstdlib>

#include "devices/device_manager.h"
#include "utils/format.h"

namespace devices {
namespace {

errors::Err ErrAxisOutOfRange(int32_t axis) {
  return errors::ErrInvalidArgument(utils::Sprintf("Target axis out of range: %d", axis));
}

}  // namespace

errors::Err ErrNotIdentified(int32_t device) { return errors::ErrDeviceNotIdentified(device); }

deviceInfo::deviceInfo(int32_t number, std::shared_ptr<ioc::ASCIICommunicationInterface> communication)
    : number_(number), communication_(std::move(communication)) {}

// The axis records and the label list are built before lock_ is taken, so readers wait only for
// the assignments. isIdentified_ changes under the same lock as the other fields, so a reader sees
// either the unfilled record or the complete one.
void deviceInfo::SetIdentified(DeviceData data) {
  // Before the record reads as identified, so that nobody finds it
  // identified with another device's live state.
  ClaimLiveState(data.identity);
  std::vector<std::shared_ptr<axisInfo>> axes;
  std::vector<std::string> labels;
  axes.reserve(data.axes.size());
  for (AxisData& a : data.axes) {
    // The label is copied out before the rest of the entry is moved into the axis record, whose
    // data is const. SetLabel can then change it here. Index i in both lists belongs to axis i +
    // 1.
    labels.push_back(a.label);
    axes.push_back(std::make_shared<axisInfo>(std::move(a)));
  }
  std::lock_guard<std::mutex> lock(lock_);
  fwVersion_ = data.fwVersion;
  deviceID_ = data.deviceID;
  serialNumber_ = data.serialNumber;
  label_ = std::move(data.label);
  product_ = std::move(data.product);
  axes_ = std::move(axes);
  axisLabels_ = std::move(labels);
  identity_ = std::move(data.identity);
  commandIssuingInfo_ = std::move(data.commandIssuingInfo);
  productInfo_ = std::move(data.productInfo);
  isIdentified_ = true;
}

// ---- identification under way ---------------------------------------------------------------

void deviceInfo::BeginIdentification() {
  std::lock_guard<std::mutex> lock(identifyingLock_);
  identifying_ = true;
}

void deviceInfo::EndIdentification() {
  {
    std::lock_guard<std::mutex> lock(identifyingLock_);
    identifying_ = false;
  }
  identificationEnded_.notify_all();
}

// Answers true once no identification is under way, at once if none is, and false if the deadline
// passes with the mark still set. The predicate also covers spurious wakeups and a mark cleared
// before the wait began.
bool deviceInfo::WaitWhileIdentifying(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(identifyingLock_);
  return identificationEnded_.wait_until(lock, deadline, [this] { return !identifying_; });
}

// ---- data slots --------------------------------------------------------------------------

void deviceInfo::AssociateStruct(const std::string& name, ioc::SlotValue value) {
  std::lock_guard<std::mutex> lock(associatedDataLock_);
  associatedData_[name] = std::move(value);
}

namespace {
constexpr const char* kLiveSlots[] = {ioc::kStreamsSlot, ioc::kLockstepSlot};
}  // namespace

// Copies out under the earlier record's lock, then stores under this one's, so the two mutexes are
// not held together. The earlier record keeps its own entries for those who still hold it. The
// owner goes along, since ClaimLiveState needs it to tell whether the slots still fit.
void deviceInfo::CarryLiveState(const deviceInfo& earlier) {
  std::vector<std::pair<std::string, ioc::SlotValue>> carried;
  std::optional<liveOwner> owner;
  {
    std::lock_guard<std::mutex> lock(earlier.associatedDataLock_);
    owner = earlier.liveOwner_;
    if (!owner) return;  // nobody knows whose they are: they stay behind
    for (const char* name : kLiveSlots) {
      auto it = earlier.associatedData_.find(name);
      if (it != earlier.associatedData_.end()) carried.emplace_back(name, it->second);
    }
  }
  std::lock_guard<std::mutex> lock(associatedDataLock_);
  for (auto& [name, value] : carried) associatedData_[name] = std::move(value);
  liveOwner_ = owner;
}

// Both parts of the owner must match: with owner 5/100, identity 5/100 keeps the slots, while
// 5/101 or 6/100 drops them. With no owner yet, slots filled before identification are kept and
// become this device's.
void deviceInfo::ClaimLiveState(const dto::AsciiDeviceIdentity& identity) {
  std::vector<ioc::SlotValue> dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(associatedDataLock_);
  if (liveOwner_ && (liveOwner_->deviceId != identity.deviceId || liveOwner_->serialNumber != identity.serialNumber)) {
    for (const char* name : kLiveSlots) {
      auto it = associatedData_.find(name);
      if (it == associatedData_.end()) continue;
      dropped.push_back(std::move(it->second));
      associatedData_.erase(it);
    }
  }
  liveOwner_ = liveOwner{identity.deviceId, identity.serialNumber};
}

std::pair<ioc::SlotValue, bool> deviceInfo::GetAssociatedStruct(const std::string& name) const {
  std::lock_guard<std::mutex> lock(associatedDataLock_);
  auto it = associatedData_.find(name);
  if (it == associatedData_.end()) return {nullptr, false};
  return {it->second, true};
}

// create runs with the slots' lock held, so callers racing for one name get the same stored value.
// It must not use the slots of this record, because the mutex is not recursive. A slot that holds
// null counts as present, and create is not run for it.
ioc::SlotValue deviceInfo::GetOrCreateAssociatedStruct(const std::string& name,
                                                       const std::function<ioc::SlotValue()>& create) {
  std::lock_guard<std::mutex> lock(associatedDataLock_);
  auto it = associatedData_.find(name);
  if (it != associatedData_.end()) return it->second;
  ioc::SlotValue value = create();
  associatedData_[name] = value;
  return value;
}

// ---- identification state ------------------------------------------------------------------

std::shared_ptr<ioc::DeviceInfo> deviceInfo::GetIdentified() {
  if (!IsIdentified()) return nullptr;
  return shared_from_this();
}

bool deviceInfo::IsIdentified() const {
  std::lock_guard<std::mutex> lock(lock_);
  return isIdentified_;
}

errors::Err deviceInfo::VerifyIdentified() const {
  if (!IsIdentified()) return ErrNotIdentified(number_);
  return nullptr;
}

// Axes count from 1: with two axes, 1 and 2 give entries 0 and 1, while 0 and 3 are errors. The
// identified check comes first, so an unidentified record reports that and not a bad axis number.
std::pair<std::shared_ptr<axisInfo>, errors::Err> deviceInfo::axisLocked(int32_t axis) const {
  if (!isIdentified_) return {nullptr, ErrNotIdentified(number_)};
  if (axis < 1 || axis > static_cast<int32_t>(axes_.size())) return {nullptr, ErrAxisOutOfRange(axis)};
  return {axes_[axis - 1], nullptr};
}

std::vector<std::shared_ptr<ioc::AxisInfo>> deviceInfo::GetAxes() const {
  std::lock_guard<std::mutex> lock(lock_);
  return {axes_.begin(), axes_.end()};
}

std::pair<std::shared_ptr<ioc::AxisInfo>, errors::Err> deviceInfo::GetAxisInfo(int32_t axis) const {
  std::lock_guard<std::mutex> lock(lock_);
  return axisLocked(axis);
}

std::pair<ioc::CommandIssuingInfo, errors::Err> deviceInfo::GetCommandIssuingInfo(int32_t axis) const {
  std::lock_guard<std::mutex> lock(lock_);
  // Axis 0 stands for the device itself and is handled here, as axisLocked would reject it.
  if (axis == 0) {
    if (!isIdentified_) return {{}, ErrNotIdentified(number_)};
    return {commandIssuingInfo_, nullptr};
  }
  auto [a, err] = axisLocked(axis);
  if (err) return {{}, err};
  return {a->GetCommandIssuingInfo(), nullptr};
}

// This getter and those for identity and product do not check for identification; before it they
// answer the fields' initial values.
dto::FirmwareVersion deviceInfo::GetFirmwareVersion() const {
  std::lock_guard<std::mutex> lock(lock_);
  return fwVersion_;
}

dto::AsciiDeviceIdentity deviceInfo::GetIdentity() const {
  std::lock_guard<std::mutex> lock(lock_);
  return identity_;
}

dbservice::dto::Device deviceInfo::GetProduct() const {
  std::lock_guard<std::mutex> lock(lock_);
  return product_;
}

dbservice::dto::DeviceInfo deviceInfo::GetProductInfo() const {
  std::lock_guard<std::mutex> lock(lock_);
  return productInfo_;
}

bool deviceInfo::IsPeripheralLikeAxis(int32_t axis) const {
  std::lock_guard<std::mutex> lock(lock_);
  if (axis < 1 || axis > static_cast<int32_t>(axes_.size())) return false;
  return axes_[axis - 1]->IsPeripheralLike();
}

// ---- labels --------------------------------------------------------------------------------

std::pair<std::string, errors::Err> deviceInfo::GetLabel(int32_t axis) const {
  std::lock_guard<std::mutex> lock(lock_);
  if (axis == 0) {
    if (!isIdentified_) return {"", ErrNotIdentified(number_)};
    return {label_, nullptr};
  }
  if (auto [a, err] = axisLocked(axis); err) return {"", err};
  // Needs no range check of its own: axisLocked has checked against axes_, and SetIdentified sets
  // both lists to the same length under one lock.
  return {axisLabels_[axis - 1], nullptr};
}

// Changes the cached label only. Axis 0 is accepted even before identification, but SetIdentified
// then overwrites it; for other axes an unidentified record has no labels yet and gives the range
// error.
errors::Err deviceInfo::SetLabel(int32_t axis, const std::string& label) {
  std::lock_guard<std::mutex> lock(lock_);
  if (axis == 0) {
    label_ = label;
    return nullptr;
  }
  if (axis < 1 || axis > static_cast<int32_t>(axisLabels_.size()))
    return errors::ErrInvalidArgument(utils::Sprintf("Axis number %d out of range", axis));
  axisLabels_[axis - 1] = label;
  return nullptr;
}

// ---- servo-tuning defaults ------------------------------------------------------------------

std::pair<std::vector<dto::AsciiServoTuningParam>, errors::Err> deviceInfo::GetServoTuningDefaultParams(
    const std::function<std::pair<std::vector<dto::AsciiServoTuningParam>, errors::Err>()>& load) {
  // Held across load, so callers arriving together wait for one load instead of repeating it. A
  // failed load is not remembered and the next call tries again, while the separate flag lets an
  // empty result count as loaded.
  std::lock_guard<std::mutex> lock(servoTuningDefaultParamsLock_);
  if (servoTuningLoaded_) return {servoTuningDefaultParams_, nullptr};
  auto [params, err] = load();
  if (err) return {{}, err};
  servoTuningDefaultParams_ = params;
  servoTuningLoaded_ = true;
  return {std::move(params), nullptr};
}

// ---- texts ---------------------------------------------------------------------------------

std::string deviceInfo::ToString(const std::string& typeOverride) const {
  const std::string type = typeOverride.empty() ? "Device" : typeOverride;
  std::string description;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!isIdentified_) {
      description = "(Unknown)";
    } else {
      // With label "left" and product name "P" the whole text is "Device 3 SN: 1234 left (P)",
      // without a label "Device 3 SN: 1234 (P)", and before identification "Device 3 (Unknown)".
      description = "SN: " + std::to_string(serialNumber_);
      if (!label_.empty()) description += " " + label_;
      description += " (" + product_.Name + ")";
    }
  }
  return type + " " + std::to_string(number_) + " " + description;
}

std::pair<std::string, errors::Err> deviceInfo::ToStringAxis(int32_t axis, const std::string& typeOverride) const {
  std::string text = (typeOverride.empty() ? "Axis" : typeOverride) + " " + std::to_string(axis);
  std::lock_guard<std::mutex> lock(lock_);
  // The bare text, such as "Axis 2", is returned before any range check, as an unidentified record
  // knows no axes. Once identified, a bad number is an error.
  if (!isIdentified_) return {text, nullptr};
  auto [a, err] = axisLocked(axis);
  if (err) return {"", err};
  // Axes that are not peripheral-like, and process axes, keep the bare text; the others gain label
  // and product, as in "Axis 2 arm (P)".
  if (!a->IsPeripheralLike() || a->AxisType() == dto::AsciiAxisType::Process) return {text, nullptr};
  const std::string& label = axisLabels_[axis - 1];
  if (!label.empty()) text += " " + label;
  text += " (" + a->GetProduct().Name + ")";
  return {text, nullptr};
}

}  // namespace devices
