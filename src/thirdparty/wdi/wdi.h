// WDI autofocus sensors over TCP. The manager opens a sensor, checks its
// firmware and registers it with the microscopy manager as an autofocus
// provider; the "wdi/" paths reach a sensor by that provider handle.
//
// A sensor's connection closes after "wdi/close", after a transport or
// protocol failure and after "wdi/free"; the last two close in short-lived
// background tasks that the manager's shutdown waits for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dto/requests_microscopy.h"
#include "errors/errors.h"
#include "ioc/gateway_manager.h"
#include "ioc/microscopy.h"
#include "thirdparty/wdi/protocol.h"

namespace wdi {

// Closes run here, away from the thread that asked for them. Tasks started
// after the shutdown, or when no thread can start, run on the caller's
// thread.
class backgroundTasks {
 public:
  ~backgroundTasks() { Shutdown(); }
  void Start(std::function<void()> task);
  // Waits for every task started so far; later tasks run in place.
  void Shutdown();

 private:
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex lock_;
  bool shut_ = false;
  std::list<task> tasks_;
};

struct firmwareVersion {
  int Hw = 0, Major = 0, Minor = 0, Patch = 0;
  std::string String() const;
};

struct verifyResult {
  uint32_t version = 0;
  uint32_t serialNumber = 0;
};

class status final : public ioc::AutofocusProviderStatus {
 public:
  bool inRange = false;
  bool inFocus = false;
  bool laserOn = false;
  bool GetInRange() const override { return inRange; }
};

class communicationInterface final : public ioc::AutofocusProvider,
                                     public std::enable_shared_from_this<communicationInterface> {
 public:
  communicationInterface(firmwareVersion fw, std::string idString, std::shared_ptr<TcpStream> connection,
                         std::shared_ptr<backgroundTasks> background);

  // ---- ioc::AutofocusProvider ----
  std::pair<int32_t, errors::Err> GetCurrentObjective() override;
  std::pair<std::vector<dto::NamedParameter>, errors::Err> GetObjectiveParameters(int32_t objective) override;
  std::pair<std::shared_ptr<const ioc::AutofocusProviderStatus>, errors::Err> GetStatus() override;
  errors::Err IsReadyToFocus(const ioc::IsReadyToFocusOptions& options) override;
  bool IsValidParameter(const std::string& name) override;
  errors::Err SetCurrentObjective(int32_t objective) override;
  errors::Err SetFocusZero() override;
  errors::Err SetObjectiveParameters(int32_t objective, const std::vector<dto::NamedParameter>& parameters) override;
  std::string ToString() override { return idString_; }

  // ---- register access ----
  std::pair<std::vector<int32_t>, errors::Err> ReadRequest(const Request& request);
  errors::Err WriteRequest(const Request& request, const std::vector<int32_t>& values);
  std::pair<std::vector<float>, errors::Err> ReadRequestFloat(const RequestFloat& request);
  errors::Err WriteRequestFloat(const RequestFloat& request, const std::vector<float>& values);

  std::pair<status, errors::Err> getStatus();
  const firmwareVersion& FirmwareVersion() const { return fwVersion_; }
  errors::Err close();

 private:
  std::pair<int32_t, errors::Err> readOne(uint8_t reg, uint8_t type, int offset = 0);
  std::pair<int32_t, errors::Err> getMagnification(int32_t objective);
  std::pair<std::vector<int32_t>, errors::Err> getAvailableMagnifications();
  errors::Err switchCurrentObjectiveTemporarily(int32_t objective, const std::function<errors::Err()>& work);
  errors::Err checkClosed();
  errors::Err checkErr(const Fault& fault);

  const firmwareVersion fwVersion_;
  const std::string idString_;
  std::shared_ptr<TcpStream> connection_;
  Session session_;
  std::shared_ptr<backgroundTasks> background_;
  std::mutex lock_;  // guards isClosed_
  bool isClosed_ = false;
};

class interfaceManager {
 public:
  interfaceManager(ioc::GatewayManager& gateway, ioc::Microscopy& microscopy)
      : gateway_(gateway), microscopy_(microscopy), background_(std::make_shared<backgroundTasks>()) {}
  // Waits for the background closes.
  ~interfaceManager() { background_->Shutdown(); }
  interfaceManager(const interfaceManager&) = delete;
  interfaceManager& operator=(const interfaceManager&) = delete;

  void registerPaths();

  std::pair<int32_t, errors::Err> openInterface(const std::string& hostName, int32_t port);
  errors::Err closeInterfaceRequest(int32_t handle);
  errors::Err free(int32_t handle);
  std::string toString(int32_t handle);
  errors::Err genericWrite(const dto::WdiGenericRequest& request);
  std::pair<std::vector<int32_t>, errors::Err> genericRead(const dto::WdiGenericRequest& request);
  errors::Err genericWriteFloat(const dto::WdiGenericFloatRequest& request);
  std::pair<std::vector<double>, errors::Err> genericReadFloat(const dto::WdiGenericFloatRequest& request);
  std::pair<status, errors::Err> getStatusRequest(int32_t handle);
  std::pair<firmwareVersion, errors::Err> getFirmwareVersion(int32_t handle);

 private:
  std::pair<std::shared_ptr<communicationInterface>, errors::Err> getInterface(int32_t handle);

  ioc::GatewayManager& gateway_;
  ioc::Microscopy& microscopy_;
  std::shared_ptr<backgroundTasks> background_;
};

// Builds the manager and registers its paths.
std::unique_ptr<interfaceManager> NewWdi(ioc::GatewayManager& gateway, ioc::Microscopy& microscopy);

}  // namespace wdi
