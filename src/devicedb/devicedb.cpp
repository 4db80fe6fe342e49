/*
 * Keeps the device-database source that library requests choose and answers product lookups from
 * it, through the cache store while that is on. Gateway requests build a source and swap it in
 * under the exclusive side of one lock; lookups hold the shared side for their whole call, so a
 * swap waits for running lookups and a later lookup sees the new source. The replaced source then
 * goes to a background thread, which closes it. Database errors are translated into the library's
 * own errors before they leave the class.
 */
#include "devicedb/devicedb.h"

#include <chrono>
#include <system_error>

#include "communication/library_settings.h"
#include "dbservice/device_db/device_db.h"
#include "dbservice/service/service.h"
#include "devicedb/tables.h"
#include "dto/requests_generic.h"
#include "errors/errors_detail.h"
#include "logging/log.h"
#include "utils/datadir.h"

namespace devicedb {
namespace {

namespace dbe = dbservice::errors;

// Only a file error maps to File. Errors from the store or the layered service also come out as
// WebService, because the result type is chosen by the default branch.
dto::DeviceDbSourceType SourceTypeOf(dbe::ErrorSource source) {
  switch (source) {
    case dbe::ErrorSource::File: return dto::DeviceDbSourceType::File;
    default: return dto::DeviceDbSourceType::WebService;
  }
}

// Drops bytes below 0x20 and 0x7f, so text set by the host cannot end the header line it is put
// into: "a\r\nb" becomes "ab". Bytes from 0x80 up stay, which leaves UTF-8 text whole.
std::string WithoutControls(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Where plain char is signed, a UTF-8 byte would be negative and fall under the 0x20 limit
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) out += c;
  }
  return out;
}

}  // namespace

std::string UserAgent() {
  std::string agent = std::string("QuarnKit v") + communication::kLibraryVersion + " " +
                      WithoutControls(communication::GetHostLanguage());
  const std::string app = WithoutControls(communication::GetHostApplication());
  if (!app.empty()) agent += " " + app;
  return agent;
}

// Picks code and message by the first matching branch, so the order of the tests matters. The
// error must not be null. The firmware version serves only to recognise a development device and
// is passed down unchanged to the inner errors.
dto::ExceptionsDeviceDbInnerError getErrorInfo(const dbe::Err& err,
                                               const std::optional<dbservice::dto::FirmwareVersion>& fw) {
  dto::ExceptionsDeviceDbInnerError info;
  const std::string text = err->Text();
  info.sourceType = SourceTypeOf(err->Source());
  const auto type = err->Type();
  const auto source = err->Source();
  // Tested before any type, since a layered error stands for several sources. Each non-null inner
  // error is translated by a recursive call, so a layered source within another gives a nested
  // list.
  if (source == dbe::ErrorSource::Layered) {
    info.code = "multiple";
    info.message = text;
    info.sourceType = dto::DeviceDbSourceType::WebService;
    for (const auto& inner : err->InnerErrors())
      if (inner)
        info.innerErrors.push_back(
            dto::value_ptr<dto::ExceptionsDeviceDbInnerError>(std::make_unique<dto::ExceptionsDeviceDbInnerError>(
                getErrorInfo(inner, fw))));
  } else if (type == dbe::ErrorType::General && source == dbe::ErrorSource::WebService) {
    info.code = "no-access";
    info.message = "Cannot access online source for the Device Database. Restore your internet connection or "
                   "setup an offline source for the Device Database. Error: " + text;
  } else if (type == dbe::ErrorType::General && source == dbe::ErrorSource::File) {
    info.code = "no-access";
    info.message = "Cannot access offline source for the Device Database: " + text;
  } else if (type == dbe::ErrorType::NotFound && fw && fw->Minor == 99) {
    // Has to precede the plain not-found branch, which would otherwise take this case. A missing
    // product with firmware 7.99 gets the documentation address; one with 7.38, or with no
    // firmware given, gets just the error text.
    info.code = "not-found";
    info.message = std::string("You are using a development device. You need a master device database source. "
                               "Go to: ") + kDevelopmentDeviceDocUrl + ". Error: " + text;
  } else if (type == dbe::ErrorType::NotFound) {
    info.code = "not-found";
    info.message = text;
  } else if (type == dbe::ErrorType::Incompatible) {
    info.code = "incompatible";
    info.message = "The library and the database are not compatible. Make sure to update both library and "
                   "database to the latest version. Error: " + text;
  } else if (type == dbe::ErrorType::StoreFailed) {
    info.code = "no-access";
    info.message = "The Device Database store is not accessible. Error: " + text;
  } else if (type == dbe::ErrorType::HttpError) {
    info.code = "service-error";
    info.message = "The Device Database service returned an error: " + text;
    if (text.find("requested major version does not match") != std::string::npos)
      info.message += ", you likely need to update the Device Database url.";
  } else {
    // Reached by combinations not matched above, for example a General error whose source is the
    // store.
    info.code = "unknown";
    info.message = text;
  }
  return info;
}

deviceDb::deviceDb(ioc::GatewayManager& gateway, dbservice::client::Limits limits)
    : gateway_(gateway), limits_(limits) {
  try {
    closer_ = std::thread([this] { closerLoop(); });
  } catch (const std::system_error&) {
    // The host is at its thread limit: a replaced source is closed by the
    // call that replaced it (closeLater).
  }
}

deviceDb::~deviceDb() {
  {
    std::lock_guard<std::mutex> lock(closeMu_);
    stopping_ = true;
  }
  closeCv_.notify_all();
  if (closer_.joinable()) closer_.join();
}

// Closes queued sources one at a time until told to stop. The stop flag is looked at only once the
// queue is empty, so sources queued before destruction are still closed.
void deviceDb::closerLoop() {
  std::unique_lock<std::mutex> lock(closeMu_);
  for (;;) {
    // A timeout with nothing queued is harmless: the inner loop is skipped and the wait starts
    // again.
    closeCv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_ || !toClose_.empty(); });
    while (!toClose_.empty()) {
      auto source = std::move(toClose_.front());
      toClose_.pop_front();
      // The mutex is free while a source closes, so closeLater can queue another without waiting
      // for a slow Close.
      lock.unlock();
      if (auto err = source->Close()) logging::Println("Error closing Device DB: " + err->Text());
      // Dropped before the mutex is taken again, because this may be the last reference and the
      // destructor would then run under the lock.
      source.reset();
      lock.lock();
    }
    if (stopping_) return;
  }
}

// Expects a non-null source. Without a closer thread the Close runs here, in the caller's thread,
// so callers should not hold lock_.
void deviceDb::closeLater(std::shared_ptr<dbservice::api::BaseServiceBasic> source) {
  if (!closer_.joinable()) {
    if (auto err = source->Close()) logging::Println("Error closing Device DB: " + err->Text());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(closeMu_);
    toClose_.push_back(std::move(source));
  }
  closeCv_.notify_all();
}

// Builds a source without installing it, so a failure leaves the current one in use. An empty
// address selects the default URL for the web service; for a file the path is passed on as given,
// and a wrong one shows only at a lookup.
std::pair<std::shared_ptr<dbservice::api::BaseServiceBasic>, errors::Err> deviceDb::getServiceOfSource(
    dto::DeviceDbSourceType type, const std::string& urlOrPath) {
  switch (type) {
    case dto::DeviceDbSourceType::WebService: {
      auto [client, err] = dbservice::client::NewClient(
          urlOrPath.empty() ? kDefaultUrl : urlOrPath,
          [](dbservice::client::Request& r) { r.SetHeader("User-Agent", UserAgent()); }, limits_);
      if (err) return {nullptr, errors::ErrDeviceDbFailed(err->Text(), "no-access")};
      return {std::shared_ptr<dbservice::api::BaseServiceBasic>(std::move(client)), nullptr};
    }
    case dto::DeviceDbSourceType::File:
      return {std::shared_ptr<dbservice::api::BaseServiceBasic>(
                  dbservice::service::NewService(urlOrPath, dbservice::device_db::NewDeviceDB(urlOrPath))),
              nullptr};
    default:
      return {nullptr, errors::ErrInvalidArgument("Unknown source type: " + std::string(dto::EnumName(type)))};
  }
}

// Changes the direct source and the one inside the store under one exclusive lock, so no lookup
// can find them different.
void deviceDb::setNewService(std::shared_ptr<dbservice::api::BaseServiceBasic> source) {
  std::shared_ptr<dbservice::api::BaseServiceBasic> previous;
  {
    std::unique_lock<std::shared_mutex> lock(lock_);
    previous = std::move(service_);
    service_ = source;
    if (serviceStore_) serviceStore_->ExchangeUnderlayingService(source);
  }
  // Runs after the lock is released, since closeLater may close in this thread and would hold up
  // every lookup meanwhile. The first source ever set has no predecessor.
  if (previous) closeLater(std::move(previous));
}

errors::Err deviceDb::setSource(dto::DeviceDbSourceType type, const std::string& urlOrPath) {
  auto [source, err] = getServiceOfSource(type, urlOrPath);
  if (err) return err;
  setNewService(std::move(source));
  return nullptr;
}

// Keeps the order of the request, which is the order in which sources are tried. A null entry
// counts as a web service at the default URL. One source that cannot be built rejects the whole
// list, and the current source stays.
errors::Err deviceDb::setLayeredSources(const dto::SetDeviceDbLayeredSourcesRequest& request) {
  if (request.sources.empty()) return errors::ErrInvalidArgument("No data sources provided");
  std::vector<std::shared_ptr<dbservice::api::BaseServiceBasic>> sources;
  for (const auto& entry : request.sources) {
    const auto type = entry ? entry->sourceType : dto::DeviceDbSourceType::WebService;
    const std::string where = entry && entry->urlOrFilePath ? *entry->urlOrFilePath : std::string();
    auto [source, err] = getServiceOfSource(type, where);
    if (err) return err;
    sources.push_back(std::move(source));
  }
  setNewService(dbservice::service::NewLayeredService(std::move(sources)));
  return nullptr;
}

// Turning the store off drops the object but leaves its files, which a later store on the same
// directory can serve again. Turning it on while it is on replaces it, possibly with another
// directory. If no data directory is found, the previous state remains.
errors::Err deviceDb::toggleStore(bool on, const std::string& location) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  if (!on) {
    serviceStore_.reset();
    return nullptr;
  }
  std::string dir = location;
  if (dir.empty()) {
    auto [dataDir, err] = utils::GetLibraryDataDir();
    if (err) return err;
    dir = utils::JoinPath({dataDir, "device-db-store"});
  }
  // The directory is not created here but by the first write, so an unusable location shows up at
  // a lookup.
  serviceStore_ = dbservice::store::NewServiceStore(service_, dir);
  return nullptr;
}

// With the store off this succeeds and removes nothing, even if files remain from earlier. The
// exclusive lock keeps lookups through this object from writing entries during the removal.
errors::Err deviceDb::clearStoreRequest() {
  std::unique_lock<std::shared_mutex> lock(lock_);
  if (!serviceStore_) return nullptr;
  if (auto err = serviceStore_->Clear()) return handleError(err, std::nullopt);
  return nullptr;
}

bool deviceDb::checkStoreRequest() {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return serviceStore_ != nullptr;
}

std::string deviceDb::Describe() {
  std::shared_lock<std::shared_mutex> lock(lock_);
  if (serviceStore_) return serviceStore_->String();
  return service_ ? service_->String() : std::string();
}

// Expects a non-null error. Only a layered failure carries the list of inner errors; others are
// reduced to message and code.
errors::Err deviceDb::handleError(const dbe::Err& err, const std::optional<dbservice::dto::FirmwareVersion>& fw) {
  auto info = getErrorInfo(err, fw);
  if (info.code == "multiple") return errors::ErrDeviceDbFailedWithFallbacks(info.message, std::move(info.innerErrors));
  return errors::ErrDeviceDbFailed(info.message, info.code);
}

// The shared lock lasts through the whole lookup because s is a raw pointer that a swap or toggle
// could otherwise free. With the store on, the store asks the source itself on a miss. The two
// lookups below work the same way.
std::pair<dbservice::dto::DeviceInfo, errors::Err> deviceDb::GetDeviceInfo(const dbservice::api::GetDeviceInfoQuery& q) {
  std::shared_lock<std::shared_mutex> lock(lock_);
  dbservice::api::BaseServiceBasic* s = serviceStore_ ? serviceStore_.get() : service_.get();
  if (!s) return {{}, errors::ErrDeviceDbFailed("No device database source is selected", "unknown")};
  auto [info, err] = s->GetDeviceInfo(q);
  if (err) return {{}, handleError(err, q.FW)};
  return {std::move(info), nullptr};
}

std::pair<dbservice::dto::BinaryDeviceInfo, errors::Err> deviceDb::GetBinaryDeviceInfo(
    const dbservice::api::GetBinaryDeviceInfoQuery& q) {
  std::shared_lock<std::shared_mutex> lock(lock_);
  dbservice::api::BaseServiceBasic* s = serviceStore_ ? serviceStore_.get() : service_.get();
  if (!s) return {{}, errors::ErrDeviceDbFailed("No device database source is selected", "unknown")};
  auto [info, err] = s->GetBinaryDeviceInfo(q);
  if (err) return {{}, handleError(err, q.FW)};
  return {std::move(info), nullptr};
}

std::pair<dbservice::dto::ServoTuningInfo, errors::Err> deviceDb::GetServoTuningInfo(
    const dbservice::api::ProductInfo& q) {
  std::shared_lock<std::shared_mutex> lock(lock_);
  dbservice::api::BaseServiceBasic* s = serviceStore_ ? serviceStore_.get() : service_.get();
  if (!s) return {{}, errors::ErrDeviceDbFailed("No device database source is selected", "unknown")};
  auto [info, err] = s->GetServoTuningInfo(q);
  if (err) return {{}, handleError(err, q.FW)};
  return {std::move(info), nullptr};
}

// Copies the node into shared ownership, so the tree does not depend on how long the caller keeps
// its record. The three table methods below do likewise.
std::shared_ptr<const ioc::CommandTree> deviceDb::GetCommandTree(const dbservice::dto::CommandNode& root) const {
  return NewCommandTree(std::make_shared<const dbservice::dto::CommandNode>(root));
}

std::shared_ptr<const ioc::SettingsTable> deviceDb::GetSettingsTable(
    const dbservice::dto::SettingsTable& settings) const {
  return NewSettingsTable(std::make_shared<const dbservice::dto::SettingsTable>(settings));
}

std::shared_ptr<const ioc::BinaryCommandTable> deviceDb::GetBinaryCommandTable(
    const dbservice::dto::BinaryCommandsTable& table) const {
  return NewBinaryCommandTable(std::make_shared<const dbservice::dto::BinaryCommandsTable>(table));
}

std::shared_ptr<const ioc::BinarySettingsTable> deviceDb::GetBinarySettingsTable(
    const dbservice::dto::BinarySettingsTable& table) const {
  return NewBinarySettingsTable(std::make_shared<const dbservice::dto::BinarySettingsTable>(table));
}

// The handlers capture this, so the object must live as long as the gateway can call them. An
// absent address or location is passed as an empty string, which the methods above read as the
// default.
void deviceDb::register_() {
  gateway_.Register<dto::SetDeviceDbSourceRequest>(
      "device_db/set_source", [this](dto::SetDeviceDbSourceRequest& req) -> gateway::Reply {
        return setSource(req.sourceType, req.urlOrFilePath.value_or(std::string()));
      });
  gateway_.Register<dto::SetDeviceDbLayeredSourcesRequest>(
      "device_db/set_sources",
      [this](dto::SetDeviceDbLayeredSourcesRequest& req) -> gateway::Reply { return setLayeredSources(req); });
  gateway_.Register<dto::ToggleDeviceDbStoreRequest>(
      "device_db/toggle_store", [this](dto::ToggleDeviceDbStoreRequest& req) -> gateway::Reply {
        return toggleStore(req.toggleOn, req.storeLocation.value_or(std::string()));
      });
  gateway_.Register<dto::EmptyRequest>("device_db/clear_store",
                                       [this](dto::EmptyRequest&) -> gateway::Reply { return clearStoreRequest(); });
  gateway_.Register<dto::EmptyRequest, dto::BoolResponse>(
      "device_db/check_store", [this](dto::EmptyRequest&) -> gateway::Reply {
        auto r = std::make_unique<dto::BoolResponse>();
        r->value = checkStoreRequest();
        return r;
      });
}

// Starts with the web service at its default URL and the store on. Only a failure to build that
// source fails the creation.
std::pair<std::unique_ptr<deviceDb>, errors::Err> NewDeviceDb(ioc::GatewayManager& gateway,
                                                              dbservice::client::Limits limits) {
  auto db = std::make_unique<deviceDb>(gateway, limits);
  db->register_();
  if (auto err = db->setSource(dto::DeviceDbSourceType::WebService, "")) return {nullptr, err};
  (void)db->toggleStore(true, "");  // left off without a library data directory
  return {std::move(db), nullptr};
}

}  // namespace devicedb
