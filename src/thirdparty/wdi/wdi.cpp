/*
 * Operates WDI autofocus sensors through their registers and offers them to the gateway under the
 * "wdi/" paths. interfaceManager dials a sensor, checks its firmware, registers it with the
 * microscopy object and gives out a number as its handle; later requests turn that handle back
 * into a communicationInterface. This class expresses each operation as register reads and writes,
 * runs them through its Session and turns faults into errors for the host. A transport or protocol
 * fault also starts a close in backgroundTasks, which the manager shares with its sensors, and
 * requests on that sensor then fail as closed.
 */
#include "thirdparty/wdi/wdi.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <system_error>

#include "communication/transports.h"
#include "dto/common.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "dto/requests_pvt.h"
#include "logging/log.h"
#include "utils/format.h"

namespace wdi {
namespace {

// Limits the sending of a frame and the wait for its answer, each on its own. It is shorter than
// the eleven seconds for which TcpStream::Close waits, so an operation that runs into its deadline
// has normally left by then.
constexpr auto kWdiTimeout = std::chrono::seconds(10);

// Registers of bank U.
constexpr uint8_t kStatusRegister = 20;
constexpr uint8_t kObjectiveRegister = 50;
constexpr uint8_t kMagnificationRegister = 54;
constexpr uint8_t kFocusZeroRegister = 62;
constexpr uint8_t kAvailableMagnificationsRegister = 78;
// The number of table entries read in one request; getAvailableMagnifications drops the unused
// ones.
constexpr int kAvailableMagnifications = 16;
constexpr uint8_t kFirmwareRegister = 80;
constexpr uint8_t kSerialRegister = 82;
constexpr int kSerialOffset = 3;
constexpr uint8_t kMaxExposureRegister = 230;
constexpr uint8_t kSnrRegister = 231;
// Bank P.
constexpr uint8_t kSnrFloatRegister = 11;

constexpr int32_t kLaserOnBit = 0x0010;
constexpr int32_t kInRangeBit = 0x1000;
constexpr int32_t kInFocusBit = 0x2000;

constexpr const char* kMagnification = "magnification";
constexpr const char* kMaxExposure = "max_exposure";
constexpr const char* kSignalToNoise = "signal_to_noise_ratio";

// The order puts the magnification before the values that depend on it. A parameter marked
// currentObjectiveOnly has a register without an entry per objective, so the objective must be
// made current before it is read or written.
struct wdiParameterInfo {
  const char* name;
  int order;
  bool currentObjectiveOnly;
};
constexpr wdiParameterInfo kWdiParameters[] = {
    {kMagnification, 0, false},
    {kMaxExposure, 1, true},
    {kSignalToNoise, 2, true},
};

// Null for an unknown name. The result points into the constant table and stays valid.
const wdiParameterInfo* WdiFindParameter(const std::string& name) {
  for (const auto& p : kWdiParameters)
    if (name == p.name) return &p;
  return nullptr;
}

// Objective numbers count from 1, the sensor's from 0; arithmetic that
// cannot overflow whatever a host or a sensor sends.
int32_t WdiObjectiveIndex(int32_t objective) { return static_cast<int32_t>(static_cast<int64_t>(objective) - 1); }
// The offset of an objective's entry in a register table: objective 1 is entry 0. Anything below 1
// gives -1, which Session refuses as out of range before sending.
int WdiObjectiveOffset(int32_t objective) { return objective < 1 ? -1 : objective - 1; }

errors::Err WdiErrClosed() { return errors::NewError(dto::Errors::ConnectionClosed, "Connection has been closed"); }

// A value rounded half away from zero that must fit a register.
std::pair<int32_t, errors::Err> WdiToRegisterInt(double value, const char* name) {
  // 2.5 becomes 3 and -2.5 becomes -3. The range is checked on the rounded double, because
  // converting a value that doesn't fit an int32_t is undefined.
  const double rounded = std::round(value);
  if (!std::isfinite(rounded) || rounded < std::numeric_limits<int32_t>::min() ||
      rounded > std::numeric_limits<int32_t>::max())
    return {0, errors::ErrInvalidArgument(utils::Sprintf("Value %g of %s does not fit the sensor's register.", value, name))};
  return {static_cast<int32_t>(rounded), nullptr};
}

std::pair<float, errors::Err> WdiToFloat(double value) {
  // Only finite values beyond the range of a float are refused. NaN and the infinities have a
  // float form and pass through.
  if (std::isfinite(value) && std::fabs(value) > FLT_MAX)
    return {0, errors::ErrInvalidArgument(utils::Sprintf("Value %g does not fit a single-precision number.", value))};
  return {static_cast<float>(value), nullptr};
}

}  // namespace

// ---- background tasks ----------------------------------------------------------------------------

void backgroundTasks::Start(std::function<void()> fn) {
  // Finished tasks are moved here under the lock and joined after it is released. A task sets its
  // flag as its last step, so these joins are short. A task that calls Start doesn't join itself,
  // since its own flag is still unset.
  std::list<task> finished;
  {
    std::lock_guard l(lock_);
    if (!shut_) {
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        // Taken before the splice, which moves the entry to the other list and would lead the loop
        // there.
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), tasks_, it);
        it = next;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      // The entry first, so that nothing can fail once the thread runs; the
      // thread gets a copy of fn, so that a thread that cannot start (the
      // host at its thread limit) leaves the task to this thread, below.
      tasks_.push_back(task{std::thread(), done});
      try {
        tasks_.back().thread = std::thread([fn, done] {
          fn();
          done->store(true);
        });
        // An empty fn marks the task as handed over, so the last line of this method doesn't run
        // it a second time.
        fn = nullptr;
      } catch (const std::system_error&) {
        // Takes back the entry without a thread, which Shutdown could not join.
        tasks_.pop_back();
      }
    }
  }
  for (auto& t : finished) t.thread.join();
  // Still set after Shutdown or when no thread could be started: the task then runs here, before
  // Start returns. Callers must therefore hold no lock that the task needs.
  if (fn) fn();
}

void backgroundTasks::Shutdown() {
  std::list<task> running;
  {
    std::lock_guard l(lock_);
    // Set under the same lock as the swap, so no task can be added to the list after it was taken.
    // Later tasks run in the thread that calls Start.
    shut_ = true;
    running.swap(tasks_);
  }
  // Joined without the lock, since a running task may itself call Start. Shutdown must not be
  // called from a task, which would then wait for itself.
  for (auto& t : running) t.thread.join();
}

// ---- the sensor ------------------------------------------------------------------------------------

std::string firmwareVersion::String() const { return utils::Sprintf("%d.%d.%d.%d", Hw, Major, Minor, Patch); }

// The connection is held twice, by the session for its exchanges and here so that close can shut
// it down without waiting for the session's lock.
communicationInterface::communicationInterface(firmwareVersion fw, std::string idString,
                                               std::shared_ptr<TcpStream> connection,
                                               std::shared_ptr<backgroundTasks> background)
    : fwVersion_(fw),
      idString_(std::move(idString)),
      connection_(connection),
      session_(Transport(connection, kWdiTimeout)),
      background_(std::move(background)) {}

errors::Err communicationInterface::checkClosed() {
  std::lock_guard l(lock_);
  return isClosed_ ? WdiErrClosed() : nullptr;
}

// Turns a fault of the protocol layer into an error for the host. A NAK or a refused argument
// leaves the connection open, because the exchange was complete or never began. It must be called
// without lock_ held: Start may run the task in this thread, and close takes that lock.
errors::Err communicationInterface::checkErr(const Fault& fault) {
  if (!fault) return nullptr;
  switch (fault->kind) {
    case ErrorKind::Transport:
    case ErrorKind::Protocol: {
      // The stream may be out of step with the sensor now: nothing more can
      // be trusted on it.
      std::weak_ptr<communicationInterface> self = weak_from_this();
      // The weak pointer keeps a waiting task from prolonging the sensor's life. If the sensor is
      // gone by then, there is nothing left to close.
      background_->Start([self] {
        if (auto s = self.lock()) s->close();
      });
      return errors::ErrConnectionFailed("connection failed: " + fault->Text());
    }
    case ErrorKind::InvalidArgument:
      return errors::ErrInvalidArgument(fault->Text());
    case ErrorKind::Nak:
      return errors::ErrInvalidData("Device responded with " + fault->Text());
  }
  return errors::ErrInvalidData(fault->Text());
}

errors::Err communicationInterface::close() {
  std::lock_guard l(lock_);
  if (isClosed_) return nullptr;
  // Set before the connection is closed and kept even if that fails, so a second call returns
  // without an error and new requests are refused.
  isClosed_ = true;
  logging::Printf("Closing connection with %s", idString_.c_str());
  if (std::string failure = connection_->Close(); !failure.empty()) return errors::ErrConnectionFailed(failure);
  return nullptr;
}

std::pair<std::vector<int32_t>, errors::Err> communicationInterface::ReadRequest(const Request& request) {
  // A close may still come between this check and the exchange. The stream then reports a closed
  // connection, and checkErr turns that into a connection failure.
  if (auto err = checkClosed()) return {{}, err};
  auto [values, fault] = session_.ReadRequest(request);
  if (auto err = checkErr(fault)) return {{}, err};
  return {values, nullptr};
}

errors::Err communicationInterface::WriteRequest(const Request& request, const std::vector<int32_t>& values) {
  if (auto err = checkClosed()) return err;
  return checkErr(session_.WriteRequest(request, values));
}

std::pair<std::vector<float>, errors::Err> communicationInterface::ReadRequestFloat(const RequestFloat& request) {
  if (auto err = checkClosed()) return {{}, err};
  auto [values, fault] = session_.ReadRequestFloat(request);
  if (auto err = checkErr(fault)) return {{}, err};
  // Any bit pattern is a float, NaN and the infinities too; none of them is
  // a value to hand on. The exchange itself was sound: the sensor stays open.
  for (float v : values) {
    if (!std::isfinite(v)) {
      // Shows 'U' for a bank of 0, as Session filled in the default only in its own copy of the
      // request.
      return {{}, errors::ErrInvalidData(utils::Sprintf("The sensor answered %g from %c%d, which is not a finite number.",
                                                        static_cast<double>(v), request.Bank ? request.Bank : 'U',
                                                        request.RegisterID))};
    }
  }
  return {values, nullptr};
}

errors::Err communicationInterface::WriteRequestFloat(const RequestFloat& request, const std::vector<float>& values) {
  if (auto err = checkClosed()) return err;
  return checkErr(session_.WriteRequestFloat(request, values));
}

// Reads a single value from bank U; the offset selects an entry when the register holds a table.
std::pair<int32_t, errors::Err> communicationInterface::readOne(uint8_t reg, uint8_t type, int offset) {
  auto [values, err] = ReadRequest(Request{'U', reg, 1, offset, type});
  if (err) return {0, err};
  if (values.size() != 1) return {0, errors::ErrInvalidData("The sensor answered no value.")};
  return {values[0], nullptr};
}

std::pair<status, errors::Err> communicationInterface::getStatus() {
  auto [word, err] = readOne(kStatusRegister, kInt16);
  if (err) return {{}, err};
  // The three flags come from one read and so describe the same moment. A word of 0x3010 sets all
  // of them, 0x1010 means laser on and in range but not in focus.
  status s;
  s.laserOn = (word & kLaserOnBit) != 0;
  s.inRange = (word & kInRangeBit) != 0;
  s.inFocus = (word & kInFocusBit) != 0;
  return {s, nullptr};
}

std::pair<std::shared_ptr<const ioc::AutofocusProviderStatus>, errors::Err> communicationInterface::GetStatus() {
  auto [s, err] = getStatus();
  if (err) return {nullptr, err};
  return {std::make_shared<status>(s), nullptr};
}

// A null error means ready. The laser is checked first, so a sensor with its laser off reports
// that and not a missing range.
errors::Err communicationInterface::IsReadyToFocus(const ioc::IsReadyToFocusOptions& options) {
  auto [s, err] = getStatus();
  if (err) return err;
  if (!s.laserOn) return errors::ErrInvalidOperation("Laser is off.");
  if (!options.IgnoreInRange && !s.inRange) return errors::ErrInvalidOperation("Autofocus is out of range.");
  return nullptr;
}

errors::Err communicationInterface::SetFocusZero() {
  if (auto err = IsReadyToFocus({})) return err;
  // Writes the register without any data: the count is 0 and the type kNoData, so only the header
  // is sent. The write itself is the command.
  return WriteRequest(Request{'U', kFocusZeroRegister, 0, 0, kNoData}, {});
}

std::pair<int32_t, errors::Err> communicationInterface::GetCurrentObjective() {
  auto [value, err] = readOne(kObjectiveRegister, kInt32);
  if (err) return {0, err};
  // The sensor's 0 is objective 1. The sum is taken in 64 bits, so the largest register value
  // can't overflow it.
  return {static_cast<int32_t>(static_cast<int64_t>(value) + 1), nullptr};
}

errors::Err communicationInterface::SetCurrentObjective(int32_t objective) {
  return WriteRequest(Request{'U', kObjectiveRegister, 1, 0, kInt32}, {WdiObjectiveIndex(objective)});
}

std::pair<int32_t, errors::Err> communicationInterface::getMagnification(int32_t objective) {
  // An objective below 1 ends in an invalid argument error from Session, and nothing is sent.
  return readOne(kMagnificationRegister, kInt16, WdiObjectiveOffset(objective));
}

std::pair<std::vector<int32_t>, errors::Err> communicationInterface::getAvailableMagnifications() {
  auto [values, err] =
      ReadRequest(Request{'U', kAvailableMagnificationsRegister, kAvailableMagnifications, 0, kInt16});
  if (err) return {{}, err};
  // Entries of 0 or less are left out and the others keep the sensor's order, which the choice in
  // SetObjectiveParameters relies on.
  std::vector<int32_t> available;
  for (int32_t v : values)
    if (v > 0) available.push_back(v);
  return {available, nullptr};
}

bool communicationInterface::IsValidParameter(const std::string& name) { return WdiFindParameter(name) != nullptr; }

// Runs work while the given objective is the current one and then goes back to the previous one.
// Nothing is switched if it is current already.
errors::Err communicationInterface::switchCurrentObjectiveTemporarily(int32_t objective,
                                                                      const std::function<errors::Err()>& work) {
  auto [previous, err] = GetCurrentObjective();
  if (err) return err;
  const bool differs = previous != objective;
  if (differs) {
    if (auto serr = SetCurrentObjective(objective)) return serr;
  }
  // The result is kept instead of returned at once, so that the previous objective is restored
  // after a failure too.
  errors::Err workErr = work();
  if (differs) {
    errors::Err backErr = SetCurrentObjective(previous);
    // A failure of work comes before a failure to switch back, because it says what went wrong
    // with the request itself.
    if (!workErr) return backErr;
  }
  return workErr;
}

std::pair<std::vector<dto::NamedParameter>, errors::Err> communicationInterface::GetObjectiveParameters(
    int32_t objective) {
  auto [magnification, err] = getMagnification(objective);
  if (err) return {{}, err};
  // The three names are always present. A value that isn't read stays unset, which tells the host
  // that there is none.
  std::vector<dto::NamedParameter> out(3);
  out[0].name = kMagnification;
  out[0].value = magnification;
  out[1].name = kMaxExposure;
  out[2].name = kSignalToNoise;
  // A magnification of 0 marks an objective that is not configured. Its exposure and ratio stay
  // unset and the current objective isn't touched.
  if (magnification == 0) return {out, nullptr};
  errors::Err werr = switchCurrentObjectiveTemporarily(objective, [&]() -> errors::Err {
    auto [exposure, eerr] = readOne(kMaxExposureRegister, kInt32);
    if (eerr) return eerr;
    out[1].value = exposure;
    // Firmware from major version 3 on holds the ratio as a float in bank P. Older firmware has it
    // as an integer in bank U, in steps of 1/256.
    if (fwVersion_.Major >= 3) {
      auto [values, ferr] = ReadRequestFloat(RequestFloat{'P', kSnrFloatRegister, 1, 0});
      if (ferr) return ferr;
      if (values.size() != 1) return errors::ErrInvalidData("The sensor answered no value.");
      out[2].value = values[0];
    } else {
      auto [snr, serr] = readOne(kSnrRegister, kInt32);
      if (serr) return serr;
      // A register value of 640 is a ratio of 2.5.
      out[2].value = snr / 256.0;
    }
    return nullptr;
  });
  if (werr) return {{}, werr};
  return {out, nullptr};
}

// Writes the magnification first, then the values that belong to the current objective, in a
// single temporary switch. Unknown names and parameters without a value are skipped without an
// error. An error returns at once, and what was written before it stays in the sensor.
errors::Err communicationInterface::SetObjectiveParameters(int32_t objective,
                                                           const std::vector<dto::NamedParameter>& parameters) {
  std::vector<const dto::NamedParameter*> ordered;
  for (const auto& p : parameters) ordered.push_back(&p);
  auto orderOf = [](const dto::NamedParameter* p) {
    const wdiParameterInfo* info = WdiFindParameter(p->name);
    return info ? info->order : 0;
  };
  // The sort works on pointers and leaves the caller's list alone. Being stable, it keeps the
  // given order of a name that occurs twice, so the later one is written last.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const auto* a, const auto* b) { return orderOf(a) < orderOf(b); });
  // Adds the parameter's name to an error, so the host can tell which of several values failed;
  // null stays null.
  auto named = [](errors::Err err, const std::string& name) {
    return err ? errors::AddToMessagef(err, "(parameter: %s)", name.c_str()) : err;
  };

  bool anyCurrent = false;
  for (const auto* p : ordered) {
    const wdiParameterInfo* info = WdiFindParameter(p->name);
    if (!info || !p->value) continue;
    if (info->currentObjectiveOnly) {
      // Only noted here. These parameters are written after the loop, when the objective's
      // magnification is final.
      anyCurrent = true;
      continue;
    }
    // The magnification: the nearest one the sensor offers at or above the
    // value, written into the objective's own entry.
    auto [available, aerr] = getAvailableMagnifications();
    if (aerr) return aerr;
    auto [current, cerr] = getMagnification(objective);
    if (cerr) return cerr;
    // With 5, 10 and 20 on offer, a value of 7 gives 10. A value of 50 is above them all and gives
    // the last one, 20. A value of 0 or less gives 0, which marks the objective as not configured.
    int32_t wanted = 0;
    if (*p->value > 0 && !available.empty()) {
      wanted = available.back();
      for (int32_t m : available)
        if (m >= *p->value) {
          wanted = m;
          break;
        }
    }
    // An entry that already holds the magnification isn't written again.
    if (wanted != current) {
      if (auto err = WriteRequest(Request{'U', kMagnificationRegister, 1, WdiObjectiveOffset(objective), kInt16}, {wanted}))
        return named(err, p->name);
    }
  }
  // With only a magnification to set, the current objective need not be switched at all.
  if (!anyCurrent) return nullptr;

  // Read again, because the loop above may just have changed it.
  auto [magnification, merr] = getMagnification(objective);
  if (merr) return merr;
  // An objective that is not configured keeps no values of its own.
  if (magnification == 0) return nullptr;
  return switchCurrentObjectiveTemporarily(objective, [&]() -> errors::Err {
    for (const auto* p : ordered) {
      const wdiParameterInfo* info = WdiFindParameter(p->name);
      if (!info || !p->value || !info->currentObjectiveOnly) continue;
      errors::Err err;
      if (p->name == kMaxExposure) {
        // Checked before sending: a value that doesn't fit ends here with the parameter's name,
        // and the previous objective is still restored.
        auto [value, verr] = WdiToRegisterInt(*p->value, kMaxExposure);
        err = verr ? verr : WriteRequest(Request{'U', kMaxExposureRegister, 1, 0, kInt32}, {value});
      } else if (fwVersion_.Major >= 3) {
        auto [value, verr] = WdiToFloat(*p->value);
        err = verr ? verr : WriteRequestFloat(RequestFloat{'P', kSnrFloatRegister, 1, 0}, {value});
      } else {
        // The reverse of the division in GetObjectiveParameters: 2.5 becomes 640. The range check
        // applies to the scaled value.
        auto [value, verr] = WdiToRegisterInt(*p->value * 256, kSignalToNoise);
        err = verr ? verr : WriteRequest(Request{'U', kSnrRegister, 1, 0, kInt32}, {value});
      }
      if (err) return named(err, p->name);
    }
    return nullptr;
  });
}

// ---- the manager ------------------------------------------------------------------------------------

std::pair<int32_t, errors::Err> interfaceManager::openInterface(const std::string& hostName, int32_t port) {
  const std::string address = communication::TcpAddress(hostName, port);
  auto [connection, failure] = TcpStream::Dial(hostName, port);
  if (!connection) return {0, errors::ErrConnectionFailed("dial tcp " + address + ": " + failure)};
  // Serves only for the two identification requests. The sensor object below gets a session of its
  // own on the same connection, so this one must not be used after that.
  Session session(Transport(connection, kWdiTimeout));

  // verifyAutofocus: the firmware and the serial number.
  auto [version, verr] = session.ReadRequest(Request{'U', kFirmwareRegister, 1, 0, kInt32});
  // The first exchange also shows whether a sensor is answering at all, so its failure counts as a
  // failed connection. Each failure from here on closes the connection before returning, and no
  // handle is given out.
  if (verr || version.size() != 1) {
    connection->Close();
    return {0, errors::ErrConnectionFailed("initial request to WDI autofocus failed: " +
                                           (verr ? verr->Text() : std::string("no value")))};
  }
  auto [serial, serr] = session.ReadRequest(Request{'U', kSerialRegister, 1, kSerialOffset, kInt32});
  if (serr || serial.size() != 1) {
    connection->Close();
    return {0, errors::ErrInvalidData("cannot get WDI autofocus serial number: " +
                                      (serr ? serr->Text() : std::string("no value")))};
  }
  // Unsigned, so that the shift below can't carry a sign into the topmost part of the version.
  verifyResult identity{static_cast<uint32_t>(version[0]), static_cast<uint32_t>(serial[0])};
  // One byte per part, the highest first: 0x0B030201 is version 11.3.2.1.
  firmwareVersion fw{static_cast<int>(identity.version >> 24), static_cast<int>((identity.version >> 16) & 0xFF),
                     static_cast<int>((identity.version >> 8) & 0xFF), static_cast<int>(identity.version & 0xFF)};
  // The major version later decides which register holds the signal-to-noise ratio, so versions
  // for which that isn't known are turned away here.
  if (fw.Hw != 11 || (fw.Major != 2 && fw.Major != 3)) {
    connection->Close();
    return {0, errors::ErrNotSupported(utils::Sprintf(
                   "Unsupported WDI autofocus firmware version: %s. Please contact Quarn support.", fw.String().c_str()))};
  }
  std::string idString = utils::Sprintf("WDI autofocus %u (FW %s) at %s", identity.serialNumber, fw.String().c_str(),
                                        address.c_str());
  logging::Printf("Found %s", idString.c_str());
  // A shared pointer is required, since checkErr takes a weak pointer to the sensor from itself.
  auto sensor = std::make_shared<communicationInterface>(fw, std::move(idString), connection, background_);
  return {microscopy_.RegisterAutofocusProvider(sensor), nullptr};
}

std::pair<std::shared_ptr<communicationInterface>, errors::Err> interfaceManager::getInterface(int32_t handle) {
  auto [provider, found] = microscopy_.GetAutofocusProvider(handle);
  // A handle that was never given out or is already freed looks the same as a closed connection.
  if (!found) return {nullptr, WdiErrClosed()};
  // The handles are shared with other kinds of autofocus providers, so the type has to be checked.
  auto sensor = std::dynamic_pointer_cast<communicationInterface>(provider);
  if (!sensor)
    return {nullptr, errors::ErrInvalidArgument(
                         utils::Sprintf("Autofocus provider %d is not a WDI autofocus sensor.", handle))};
  return {sensor, nullptr};
}

errors::Err interfaceManager::closeInterfaceRequest(int32_t handle) {
  auto [provider, found] = microscopy_.GetAutofocusProvider(handle);
  // Closing an unknown handle succeeds, so a host may close after it has freed the sensor.
  if (!found) return nullptr;
  auto [sensor, err] = getInterface(handle);
  if (err) return err;
  // The handle stays registered. Later requests find the sensor and get its closed error, until
  // free removes the entry.
  return sensor->close();
}

errors::Err interfaceManager::free(int32_t handle) {
  auto [provider, found] = microscopy_.GetAutofocusProvider(handle);
  if (!found) return nullptr;
  // Checked before the removal, so a wrong handle can't remove another kind of provider.
  if (!std::dynamic_pointer_cast<communicationInterface>(provider))
    return errors::ErrInvalidArgument(utils::Sprintf("Autofocus provider %d is not a WDI autofocus sensor.", handle));
  auto [removed, wasThere] = microscopy_.RemoveAutofocusProvider(handle);
  // Another call may have removed the entry since the lookup, and only the one that really took it
  // out closes the sensor. The close runs in the background because it can wait for a running
  // operation, and the captured pointer keeps the sensor alive until then.
  if (auto sensor = std::dynamic_pointer_cast<communicationInterface>(removed); wasThere && sensor)
    background_->Start([sensor] { sensor->close(); });
  return nullptr;
}

// Answers with a text for an unknown handle as well, so the request for it needs no error path.
std::string interfaceManager::toString(int32_t handle) {
  auto [provider, found] = microscopy_.GetAutofocusProvider(handle);
  if (!found) return "WDI autofocus (Connection closed)";
  return provider->ToString();
}

namespace {

// Maps a width in bytes to the protocol's type code, which is not the same number: 4 bytes are
// kInt32, code 3. A size of 0 means no data, which Session accepts for a write without values but
// refuses for a read.
std::pair<uint8_t, errors::Err> WdiDataType(int32_t size) {
  switch (size) {
    case 0:
      return {kNoData, nullptr};
    case 1:
      return {kInt8, nullptr};
    case 2:
      return {kInt16, nullptr};
    case 4:
      return {kInt32, nullptr};
    default:
      return {0, errors::ErrInvalidArgument("Invalid data size. Only values (0, 1, 2, 4) are allowed.")};
  }
}

// Only the first character counts, and an empty name selects bank U.
uint8_t WdiBank(const std::string& bank) { return bank.empty() ? 'U' : static_cast<uint8_t>(bank[0]); }

// The register travels as one byte: a larger number would silently address
// another register.
errors::Err CheckWdiRegister(int32_t registerId) {
  if (registerId >= 0 && registerId <= 255) return nullptr;
  return errors::ErrInvalidArgument(
      utils::Sprintf("Register number %d is out of range (0 to 255).", registerId));
}

}  // namespace

errors::Err interfaceManager::genericWrite(const dto::WdiGenericRequest& request) {
  if (auto rerr = CheckWdiRegister(request.registerId)) return rerr;
  auto [type, terr] = WdiDataType(request.size);
  if (terr) return terr;
  auto [sensor, err] = getInterface(request.interfaceId);
  if (err) return err;
  // The count is left at 0, so Session takes it from the number of values in the request.
  return sensor->WriteRequest(
      Request{WdiBank(request.registerBank), static_cast<uint8_t>(request.registerId), 0, request.offset, type},
      request.data);
}

std::pair<std::vector<int32_t>, errors::Err> interfaceManager::genericRead(const dto::WdiGenericRequest& request) {
  if (auto rerr = CheckWdiRegister(request.registerId)) return {{}, rerr};
  auto [type, terr] = WdiDataType(request.size);
  if (terr) return {{}, terr};
  auto [sensor, err] = getInterface(request.interfaceId);
  if (err) return {{}, err};
  // The count and offset are passed on as the host gave them. Session checks their range and
  // treats a count of 0 as 1.
  return sensor->ReadRequest(
      Request{WdiBank(request.registerBank), static_cast<uint8_t>(request.registerId), request.count, request.offset, type});
}

errors::Err interfaceManager::genericWriteFloat(const dto::WdiGenericFloatRequest& request) {
  if (auto rerr = CheckWdiRegister(request.registerId)) return rerr;
  auto [sensor, err] = getInterface(request.interfaceId);
  if (err) return err;
  // All values are converted before anything is sent, so one that doesn't fit leaves the register
  // unchanged.
  std::vector<float> values;
  for (double d : request.data) {
    auto [f, ferr] = WdiToFloat(d);
    if (ferr) return ferr;
    values.push_back(f);
  }
  return sensor->WriteRequestFloat(
      RequestFloat{WdiBank(request.registerBank), static_cast<uint8_t>(request.registerId), 0, request.offset}, values);
}

std::pair<std::vector<double>, errors::Err> interfaceManager::genericReadFloat(
    const dto::WdiGenericFloatRequest& request) {
  if (auto rangeErr = CheckWdiRegister(request.registerId)) return {{}, rangeErr};
  auto [sensor, err] = getInterface(request.interfaceId);
  if (err) return {{}, err};
  auto [values, rerr] = sensor->ReadRequestFloat(
      RequestFloat{WdiBank(request.registerBank), static_cast<uint8_t>(request.registerId), request.count, request.offset});
  if (rerr) return {{}, rerr};
  // Each float has an exact double, so widening loses nothing.
  return {std::vector<double>(values.begin(), values.end()), nullptr};
}

std::pair<status, errors::Err> interfaceManager::getStatusRequest(int32_t handle) {
  auto [sensor, err] = getInterface(handle);
  if (err) return {{}, err};
  return sensor->getStatus();
}

std::pair<firmwareVersion, errors::Err> interfaceManager::getFirmwareVersion(int32_t handle) {
  auto [sensor, err] = getInterface(handle);
  if (err) return {{}, err};
  return {sensor->FirmwareVersion(), nullptr};
}

// Connects each path to its method: an error becomes the reply, and a path without a result
// replies with nothing. The handlers keep a pointer to this manager, so it must stay alive for as
// long as the gateway can call them.
void interfaceManager::registerPaths() {
  auto& gw = gateway_;
  gw.Register<dto::OpenInterfaceRequest, dto::IntResponse>(
      "wdi/open", [this](dto::OpenInterfaceRequest& req) -> gateway::Reply {
        auto [handle, err] = openInterface(req.hostName, req.port);
        if (err) return err;
        auto out = std::make_unique<dto::IntResponse>();
        out->value = handle;
        return out;
      });
  gw.Register<dto::InterfaceEmptyRequest>("wdi/close", [this](dto::InterfaceEmptyRequest& req) -> gateway::Reply {
    if (auto err = closeInterfaceRequest(req.interfaceId)) return err;
    return {};
  });
  gw.Register<dto::InterfaceEmptyRequest>("wdi/free", [this](dto::InterfaceEmptyRequest& req) -> gateway::Reply {
    if (auto err = free(req.interfaceId)) return err;
    return {};
  });
  gw.Register<dto::InterfaceEmptyRequest, dto::StringResponse>(
      "wdi/to_string", [this](dto::InterfaceEmptyRequest& req) -> gateway::Reply {
        auto out = std::make_unique<dto::StringResponse>();
        out->value = toString(req.interfaceId);
        return out;
      });
  gw.Register<dto::WdiGenericRequest>("wdi/write", [this](dto::WdiGenericRequest& req) -> gateway::Reply {
    if (auto err = genericWrite(req)) return err;
    return {};
  });
  gw.Register<dto::WdiGenericRequest, dto::IntArrayResponse>(
      "wdi/read", [this](dto::WdiGenericRequest& req) -> gateway::Reply {
        auto [values, err] = genericRead(req);
        if (err) return err;
        auto out = std::make_unique<dto::IntArrayResponse>();
        out->values = std::move(values);
        return out;
      });
  gw.Register<dto::WdiGenericFloatRequest>("wdi/write_float",
                                           [this](dto::WdiGenericFloatRequest& req) -> gateway::Reply {
                                             if (auto err = genericWriteFloat(req)) return err;
                                             return {};
                                           });
  gw.Register<dto::WdiGenericFloatRequest, dto::DoubleArrayResponse>("wdi/read_float",
                                           [this](dto::WdiGenericFloatRequest& req) -> gateway::Reply {
                                             auto [values, err] = genericReadFloat(req);
                                             if (err) return err;
                                             auto out = std::make_unique<dto::DoubleArrayResponse>();
                                             out->values = std::move(values);
                                             return out;
                                           });
  gw.Register<dto::InterfaceEmptyRequest, dto::WdiGetStatusResponse>(
      "wdi/get_status", [this](dto::InterfaceEmptyRequest& req) -> gateway::Reply {
        auto [s, err] = getStatusRequest(req.interfaceId);
        if (err) return err;
        auto out = std::make_unique<dto::WdiGetStatusResponse>();
        auto& st = out->status.emplace();
        st.inRange = s.inRange;
        st.laserOn = s.laserOn;
        return out;
      });
  gw.Register<dto::InterfaceEmptyRequest, dto::FirmwareVersion>(
      "wdi/get_firmware_version", [this](dto::InterfaceEmptyRequest& req) -> gateway::Reply {
        auto [fw, err] = getFirmwareVersion(req.interfaceId);
        if (err) return err;
        auto out = std::make_unique<dto::FirmwareVersion>();
        // The hardware part is left out of the reply; openInterface accepts no value for it other
        // than 11.
        out->major = fw.Major;
        out->minor = fw.Minor;
        out->build = fw.Patch;
        return out;
      });
}

// Creates the manager on the heap, so the address captured by the handlers stays the same when
// ownership passes to the caller.
std::unique_ptr<interfaceManager> NewWdi(ioc::GatewayManager& gateway, ioc::Microscopy& microscopy) {
  auto m = std::make_unique<interfaceManager>(gateway, microscopy);
  m->registerPaths();
  return m;
}

}  // namespace wdi
