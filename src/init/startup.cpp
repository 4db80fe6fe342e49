#include "init/startup.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>

#include "gateway/self_open.h"
#include "generated/protocol_tables.h"
#include "communication/library_settings.h"
#include "init/container.h"
#include "logging/log.h"
#include "stream/pvt_paths.h"

namespace init {
namespace {

// One step of the build: makes one manager, which registers its paths.
struct Step {
  const char* name;
  errors::Err (*build)(Container& c);
};

// The managers in their fixed order, after the gateway. Each entry builds one
// manager from those built before it and stores it in the container.
constexpr Step kSteps[] = {
    {"logging",
     [](Container& c) -> errors::Err {
       c.log = logging::NewLogging(*c.gatewayManager);
       return nullptr;
     }},
    {"library tools",
     [](Container& c) -> errors::Err {
       c.tools = tools::NewTools(*c.gatewayManager);
       return nullptr;
     }},
    {"test requests",
     [](Container& c) -> errors::Err {
       c.testRequests = test::NewTestRequests(*c.gatewayManager);
       return nullptr;
     }},
    {"device database",
     [](Container& c) -> errors::Err {
       auto [db, err] = devicedb::NewDeviceDb(*c.gatewayManager);
       c.deviceDb = std::move(db);
       return err;
     }},
    {"unit registry",
     [](Container& c) -> errors::Err {
       c.units = units::NewUnits(*c.gatewayManager);
       return nullptr;
     }},
    {"custom connections",
     [](Container& c) -> errors::Err {
       c.customConnections = customconnections::NewCustomConnections(*c.gatewayManager);
       return nullptr;
     }},
    {"interface manager",
     [](Container& c) -> errors::Err {
       c.interfaceManager = interfaces::NewInterfaceManager(*c.gatewayManager, *c.customConnections);
       return nullptr;
     }},
    {"device manager",
     [](Container& c) -> errors::Err {
       c.deviceManager =
           devices::NewDeviceManager(*c.gatewayManager, *c.interfaceManager, *c.deviceDb, *c.units);
       return nullptr;
     }},
    {"oscilloscope",
     [](Container& c) -> errors::Err {
       c.oscilloscopeManager = oscilloscope::NewOscilloscopeManager(*c.gatewayManager, *c.deviceManager, *c.units);
       return nullptr;
     }},
    {"device storage",
     [](Container& c) -> errors::Err {
       c.storageManager = storage::NewStorageManager(*c.gatewayManager, *c.deviceManager);
       return nullptr;
     }},
    {"motion",
     [](Container& c) -> errors::Err {
       c.motion = motion::NewMotionManager(*c.gatewayManager, *c.deviceManager);
       return nullptr;
     }},
    {"triggers",
     [](Container& c) -> errors::Err {
       c.triggersManager = triggers::NewTriggersManager(*c.gatewayManager, *c.deviceManager, *c.storageManager);
       return nullptr;
     }},
    {"device I/O",
     [](Container& c) -> errors::Err {
       c.deviceIO = deviceio::NewDeviceIOManager(*c.gatewayManager, *c.deviceManager, *c.storageManager);
       return nullptr;
     }},
    {"binary-protocol devices",
     [](Container& c) -> errors::Err {
       c.binaryDeviceManager = devicesbinary::NewBinaryDeviceManager(*c.gatewayManager, *c.interfaceManager,
                                                                     *c.deviceDb, *c.units);
       return nullptr;
     }},
    {"moveables",
     [](Container& c) -> errors::Err {
       c.moveableManager = moveable::NewMoveableManager(*c.gatewayManager, *c.deviceManager, c.motion->AxisMover(),
                                                        &c.motion->LockstepMover(), *c.units);
       return nullptr;
     }},
    {"PVT sequence data",
     [](Container& c) -> errors::Err {
       stream::RegisterPvtDataPaths(*c.gatewayManager, *c.units);
       return nullptr;
     }},
};

std::once_flag g_once;
// The container, kept reachable for the life of the process.
Container* g_container = nullptr;
std::atomic<gateway::CallManager*> g_gateway{nullptr};
// Set before g_once completes and never changed or freed afterwards.
const std::string* g_error = nullptr;

std::string Build(gateway::HostHandler& host, const void* self) {
  gateway::OpenSelf(self);
  // The protocol tables come first: every manager may read them. A fault in
  // them throws and stops start-up with its text.
  (void)generated::FixedParamTypes();
  auto* c = g_container = new Container();  // owned by the process, never destroyed
  c->gatewayManager = std::make_unique<gateway::CallManager>(host);
  for (const Step& step : kSteps) {
    errors::Err err = step.build(*c);
    if (err) return std::string(step.name) + ": " + err->Message();
    const std::string& fault = c->gatewayManager->RegistrationError();
    if (!fault.empty()) return fault;
  }
  c->gatewayManager->Seal();
  logging::Printf("QuarnKit Library %s init...", communication::kLibraryVersion);
  g_gateway.store(c->gatewayManager.get(), std::memory_order_release);
  return {};
}

void Run(gateway::HostHandler& host, const void* self) {
  std::string failure;
  try {
    failure = Build(host, self);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure.empty()) return;
  // Nobody can receive this as a response yet, and logging may be off.
  std::fprintf(stderr, "QuarnKit: library start-up failed: %s\n", failure.c_str());
  g_error = new std::string("Library start-up failed: " + failure);
}

}  // namespace

gateway::CallManager* WaitForStartup(gateway::HostHandler& host, const void* self,
                                     const std::string** error) {
  if (auto* gw = g_gateway.load(std::memory_order_acquire)) return gw;
  std::call_once(g_once, [&] { Run(host, self); });
  auto* gw = g_gateway.load(std::memory_order_acquire);
  if (!gw && g_error) *error = g_error;
  return gw;
}

const Container* GetContainer() {
  return g_gateway.load(std::memory_order_acquire) ? g_container : nullptr;
}

}  // namespace init
