/*
 * Builds the gateway and all managers in one fixed sequence, then publishes the result to every
 * thread with a single atomic store. A caller enters through WaitForStartup, which lets one thread
 * do the work under a once flag while others block. That thread walks a table of steps, each
 * taking its dependencies out of the container filled so far, so the table's order is the
 * dependency order. The first failure, returned or thrown, ends the walk and becomes a text kept
 * for later callers. The published gateway pointer doubles as the success flag that GetContainer
 * also consults.
 */
#include "init/startup.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>

#include <openssl/crypto.h>

#include "communication/library_settings.h"
#include "gateway/self_open.h"
#include "generated/protocol_tables.h"
#include "init/container.h"
#include "logging/log.h"
#include "stream/pvt/generation_paths.h"
#include "stream/pvt/paths.h"

namespace init {
namespace {

// One step of the build: makes one manager, which registers its paths.
struct Step {
  // Prefixes the message of an error the step returns, as in "device database: <message>".
  const char* name;
  // A null error means success. The lambdas capture nothing, so they convert to plain function
  // pointers and the table can be constexpr.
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
       // The one step that passes on an error from its builder. The pointer is stored before Build
       // looks at the error, so a failed step may still leave something in the container.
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
       // Dereferences customConnections, so this step must stay below the one that builds it.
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
    {"streams",
     [](Container& c) -> errors::Err {
       // Needs motion as well as the device manager, hence its place after both.
       c.streamManager = stream::NewStreamManager(*c.gatewayManager, *c.deviceManager, *c.motion, *c.units);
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
    {"servo tuning",
     [](Container& c) -> errors::Err {
       c.servoTuningManager = servotuning::NewServoTuningManager(*c.gatewayManager, *c.deviceDb, *c.deviceManager,
                                                                 *c.storageManager, *c.units);
       return nullptr;
     }},
    {"saved state",
     [](Container& c) -> errors::Err {
       c.saveStateManager = savestate::NewSaveStateManager(*c.gatewayManager, *c.deviceManager, *c.storageManager,
                                                           *c.triggersManager, *c.motion);
       return nullptr;
     }},
    {"PVT generation",
     [](Container& c) -> errors::Err {
       // Only registers paths: nothing is stored in the container, so no later step can depend on
       // an object from here.
       stream::RegisterPvtGenerationPaths(*c.gatewayManager, *c.units);
       return nullptr;
     }},
    {"microscopy",
     [](Container& c) -> errors::Err {
       c.microscopy = microscopy::NewMicroscopy(*c.gatewayManager, *c.units, *c.deviceManager, *c.deviceIO,
                                                *c.storageManager);
       return nullptr;
     }},
    {"WDI autofocus sensors",
     [](Container& c) -> errors::Err {
       c.wdi = wdi::NewWdi(*c.gatewayManager, *c.microscopy);
       return nullptr;
     }},
    {"G-code translators",
     [](Container& c) -> errors::Err {
       // The stream manager goes in as a raw pointer; the container keeps ownership.
       c.gcode = gcode::NewGCode(*c.gatewayManager, *c.deviceDb, *c.units, *c.deviceManager,
                                 c.streamManager.get());
       return nullptr;
     }},
    {"PVT sequence data",
     [](Container& c) -> errors::Err {
       stream::RegisterPvtDataPaths(*c.gatewayManager, *c.units);
       return nullptr;
     }},
    {"GE1x grippers",
     [](Container& c) -> errors::Err {
       c.gripper = ge1xgripper::NewGe1xGripperManager(*c.gatewayManager,
                                                      std::make_unique<ge1xgripper::Connections>());
       return nullptr;
     }},
};

// An exception leaving the callable would let the next caller try again. Run catches whatever
// Build throws, so a failed start-up is not repeated.
std::once_flag g_once;
// The container, kept reachable for the life of the process.
Container* g_container = nullptr;
std::atomic<gateway::CallManager*> g_gateway{nullptr};
// Set before g_once completes and never changed or freed afterwards.
const std::string* g_error = nullptr;

// Returns an empty string on success, otherwise the failure text.
std::string Build(gateway::HostHandler& host, const void* self) {
  gateway::OpenSelf(self);
  // The library's workers are not stopped when the process exits (the
  // container is never destroyed), so nothing they use may be freed at exit:
  // OpenSSL must not clean up after itself then, under the database
  // checksum or a web request still running.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // The protocol tables come first: every manager may read them. A fault in
  // them throws and stops start-up with its text.
  (void)generated::FixedParamTypes();
  // Assigned before any manager exists. After a failure it stays allocated and partly filled, but
  // GetContainer hides it because g_gateway is still null.
  auto* c = g_container = new Container();  // owned by the process, never destroyed
  c->gatewayManager = std::make_unique<gateway::CallManager>(host);
  for (const Step& step : kSteps) {
    errors::Err err = step.build(*c);
    if (err) return std::string(step.name) + ": " + err->Message();
    // Checked after each step, so a registration fault stops the build before the next manager is
    // made. Unlike a returned error, its text goes out without the step name.
    const std::string& fault = c->gatewayManager->RegistrationError();
    if (!fault.empty()) return fault;
  }
  // Must follow the loop, since the steps register their paths with the gateway.
  c->gatewayManager->Seal();
  logging::Printf("QuarnKit Library %s init...", communication::kLibraryVersion);
  // Comes last: the release store pairs with the acquire loads below, so a thread that sees the
  // pointer also sees the finished container.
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
  // Written inside the once call, so threads returning from call_once can read this plain pointer
  // without an atomic.
  g_error = new std::string("Library start-up failed: " + failure);
}

}  // namespace

gateway::CallManager* WaitForStartup(gateway::HostHandler& host, const void* self,
                                     const std::string** error) {
  if (auto* gw = g_gateway.load(std::memory_order_acquire)) return gw;
  // Only the first caller's host and self are used. A step must not call WaitForStartup on this
  // thread: the gateway is not published yet, and the nested call_once would wait for itself.
  std::call_once(g_once, [&] { Run(host, self); });
  auto* gw = g_gateway.load(std::memory_order_acquire);
  // On success *error is left untouched, so callers should judge by the returned pointer.
  if (!gw && g_error) *error = g_error;
  return gw;
}

// Never waits or triggers start-up; a manager asking during its own construction gets null.
const Container* GetContainer() {
  return g_gateway.load(std::memory_order_acquire) ? g_container : nullptr;
}

}  // namespace init
