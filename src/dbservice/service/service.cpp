/*
 * Answers device-database queries in two ways: one service assembles full records from the small
 * lookups of a single database reader, the other asks a list of services in turn and returns the
 * first success. To assemble a record, the product is resolved first, because its tables and
 * peripherals are looked up through it; the first failing lookup then discards the partial result.
 * Errors travel as the second half of the returned pair, null meaning success. The layered service
 * gathers the failures of its sources and reports them together if none of them answers.
 */
#include "dbservice/service/service.h"

#include "dbservice/device_db/sqlite.h"

namespace dbservice::service {
namespace {

using device_db::DeviceInternal;

// An absent version gives "<nil>", while a present one with a negative Major gives an empty text.
std::string FwText(const std::optional<dto::FirmwareVersion>& fw) { return fw ? fw->String() : "<nil>"; }

// Holds the reader and a name for display; nothing from one query is kept here for the next.
class service final : public FileService {
 public:
  service(std::string sourceFile, std::unique_ptr<device_db::DeviceDB> reader)
      : sourceFile_(std::move(sourceFile)), deviceDB_(std::move(reader)) {}

  std::pair<dto::DeviceInfo, errors::Err> GetDeviceInfo(const api::GetDeviceInfoQuery& q) override {
    // Lives until the method returns, so its scope spans every lookup of this query, those for the
    // peripherals included.
    device_db::sqlite::LookupDeadline deadline;
    auto [product, err] = deviceDB_->GetProduct(q.DeviceID, q.FW);
    if (err) return {dto::DeviceInfo{}, err};
    // Must be set before asciiTables, which hands the product to the reader as it stands. The
    // second flag is the parent device's, as the peripheral loop below shows; a device has no
    // parent here, so it is false.
    product.Mod = {q.Modified, false};
    dto::DeviceInfo info;
    if (auto e = asciiTables(product, info.ConversionTable, info.CommandTree, info.Settings, info.Capabilities))
      return {dto::DeviceInfo{}, e};
    auto [saveState, serr] = deviceDB_->GetSaveRestoreVersion(product);
    if (serr) return {dto::DeviceInfo{}, serr};
    info.SaveStateVersion = saveState;
    // Identity and firmware come from the product that was found, not from the query, so the
    // caller can see when the firmware differs from the one asked for.
    info.Device = dto::Device{product.DeviceID, product.Fw, product.Name};
    // One slot per requested peripheral: an ID asked for twice is looked up twice and appears
    // twice. Sizing the list up front keeps answer i in step with request i.
    info.Peripherals.resize(q.Peripherals.size());
    for (size_t i = 0; i < q.Peripherals.size(); i++) {
      auto [peripheral, perr] = resolvePeripheral(q.Peripherals[i].PeripheralID, product, q.FW, q.DeviceID);
      if (perr) return {dto::DeviceInfo{}, perr};
      peripheral.Mod = {q.Peripherals[i].Modified, q.Modified};
      dto::Peripheral& out = info.Peripherals[i];
      if (auto e = asciiTables(peripheral, out.ConversionTable, out.CommandTree, out.Settings, out.Capabilities))
        return {dto::DeviceInfo{}, e};
      out.Device = dto::Device{peripheral.DeviceID, peripheral.Fw, peripheral.Name};
    }
    return {std::move(info), nullptr};
  }

  std::pair<dto::BinaryDeviceInfo, errors::Err> GetBinaryDeviceInfo(const api::GetBinaryDeviceInfoQuery& q) override {
    device_db::sqlite::LookupDeadline deadline;
    auto [product, err] = deviceDB_->GetProduct(q.DeviceID, q.FW);
    if (err) return {dto::BinaryDeviceInfo{}, err};
    product.Mod = {};
    dto::BinaryDeviceInfo info;
    if (auto e = binaryTables(product, info.ConversionTable, info.Commands, info.Replies, info.Settings,
                              info.Capabilities))
      return {dto::BinaryDeviceInfo{}, e};
    info.Device = dto::Device{product.DeviceID, product.Fw, product.Name};
    // Without an ID the Peripheral field stays absent. An ID of 0 still counts as given and is
    // looked up.
    if (q.PeripheralID) {
      // Asks the reader directly, so a failure is passed on unchanged, without the firmware note
      // that resolvePeripheral can add.
      auto [peripheral, perr] = deviceDB_->GetPeripheralProduct(*q.PeripheralID, product);
      if (perr) return {dto::BinaryDeviceInfo{}, perr};
      peripheral.Mod = {};
      // Has to precede binaryTables, so that the reader gets the parent product along with the
      // peripheral.
      peripheral.ParentProductID = product.ProductID;
      dto::BinaryPeripheral out;
      if (auto e = binaryTables(peripheral, out.ConversionTable, out.Commands, out.Replies, out.Settings,
                                out.Capabilities))
        return {dto::BinaryDeviceInfo{}, e};
      out.Device = dto::Device{peripheral.DeviceID, peripheral.Fw, peripheral.Name};
      info.Peripheral = std::move(out);
    }
    return {std::move(info), nullptr};
  }

  std::pair<dto::ServoTuningInfo, errors::Err> GetServoTuningInfo(const api::ProductInfo& q) override {
    device_db::sqlite::LookupDeadline deadline;
    return deviceDB_->GetServoTuningInfo(q);
  }

  std::pair<dto::SupportedPeripherals, errors::Err> GetSupportedPeripherals(const api::ProductInfo& q) override {
    device_db::sqlite::LookupDeadline deadline;
    auto [list, err] = deviceDB_->GetSupportedPeripherals(q);
    if (err) return {dto::SupportedPeripherals{}, err};
    return {dto::SupportedPeripherals{std::move(list)}, nullptr};
  }

  std::pair<dto::DefaultSettings, errors::Err> GetDefaultSettings(const api::GetDefaultSettingsQuery& q) override {
    device_db::sqlite::LookupDeadline deadline;
    auto [product, err] = deviceDB_->GetProduct(q.DeviceID, q.FW);
    if (err) return {dto::DefaultSettings{}, err};
    auto [defaults, derr] = deviceDB_->GetDefaultSettings(product);
    if (derr) return {dto::DefaultSettings{}, derr};
    dto::DefaultSettings out;
    out.DeviceID = product.DeviceID;
    out.Fw = product.Fw;
    out.Defaults = std::move(defaults);
    out.Peripherals.resize(q.PeripheralIDs.size());
    for (size_t i = 0; i < q.PeripheralIDs.size(); i++) {
      auto [peripheral, perr] = resolvePeripheral(q.PeripheralIDs[i], product, q.FW, q.DeviceID);
      if (perr) return {dto::DefaultSettings{}, perr};
      auto [pdefaults, pderr] = deviceDB_->GetDefaultSettings(peripheral);
      if (pderr) return {dto::DefaultSettings{}, pderr};
      // A resolved peripheral carries its own ID in DeviceID, which becomes PeripheralID here. The
      // initialisation is positional and relies on the field order of the record.
      out.Peripherals[i] = dto::PeripheralDefaultSettings{peripheral.DeviceID, std::move(pdefaults)};
    }
    return {std::move(out), nullptr};
  }

  std::pair<dto::FoundProducts, errors::Err> SearchProduct(const api::ProductSearchQuery& q) override {
    device_db::sqlite::LookupDeadline deadline;
    return deviceDB_->SearchProduct(q);
  }
  // This call and the two below it run without a LookupDeadline, unlike the queries above.
  errors::Err GetHealth() override { return deviceDB_->CheckDB(); }
  std::pair<std::string, errors::Err> GetFileChecksum() override { return deviceDB_->GetFileChecksum(); }
  errors::Err Close() override { return deviceDB_->Close(); }
  std::string String() const override { return "FileService(" + sourceFile_ + ")"; }

 private:
  // A peripheral of the product; a failure names the firmware asked for when
  // the file's firmware differs from it.
  std::pair<DeviceInternal, errors::Err> resolvePeripheral(int32_t id, const DeviceInternal& product,
                                                          const std::optional<dto::FirmwareVersion>& asked,
                                                          int32_t deviceID) {
    auto [peripheral, err] = deviceDB_->GetPeripheralProduct(id, product);
    if (!err) return {peripheral, nullptr};
    // All three version parts are compared, so asking for 7.38 (Build -1) differs from a found
    // 7.38.15566. With no version asked for, Equals receives null and returns false, so the note
    // is added with "<nil>". A product without firmware gets no note.
    if (product.Fw && !product.Fw->Equals(asked ? &*asked : nullptr)) {
      // Error values are read-only, so a new one is built. It keeps the type and source, which
      // lets callers still recognise NotFound; inner errors survive just as part of the text.
      err = errors::NewType(err->Type(), err->Source(),
                            err->Text() + " (latest FW was substituted because requested FW version " + FwText(asked) +
                                " was not found for device ID " + std::to_string(deviceID) + ")");
    }
    return {DeviceInternal{}, err};
  }

  // Fills the caller's fields one after another and stops at the first failure. Fields may then be
  // partly filled, so callers return a fresh empty record instead.
  errors::Err asciiTables(const DeviceInternal& d, dto::ConversionTable& conversion, dto::CommandNode& tree,
                          dto::SettingsTable& settings, std::vector<std::string>& capabilities) {
    errors::Err err;
    std::tie(conversion, err) = deviceDB_->GetConversionTable(d);
    if (err) return err;
    std::tie(tree, err) = deviceDB_->GetCommandTree(d);
    if (err) return err;
    std::tie(settings, err) = deviceDB_->GetSettingsTable(d);
    if (err) return err;
    std::tie(capabilities, err) = deviceDB_->GetCapabilities(d);
    return err;
  }

  // Commands and replies go through local pairs because their targets are optional: they are set
  // only once the lookup succeeds, and then stay present even if the table has no rows.
  errors::Err binaryTables(const DeviceInternal& d, dto::ConversionTable& conversion,
                           std::optional<dto::BinaryCommandsTable>& commands,
                           std::optional<dto::BinaryRepliesTable>& replies, dto::BinarySettingsTable& settings,
                           std::vector<std::string>& capabilities) {
    errors::Err err;
    std::tie(conversion, err) = deviceDB_->GetConversionTable(d);
    if (err) return err;
    auto [c, cerr] = deviceDB_->GetBinaryCommandsTable(d);
    if (cerr) return cerr;
    commands = std::move(c);
    auto [r, rerr] = deviceDB_->GetBinaryRepliesTable(d);
    if (rerr) return rerr;
    replies = std::move(r);
    std::tie(settings, err) = deviceDB_->GetBinarySettingsTable(d);
    if (err) return err;
    std::tie(capabilities, err) = deviceDB_->GetCapabilities(d);
    return err;
  }

  std::string sourceFile_;
  std::unique_ptr<device_db::DeviceDB> deviceDB_;
};

// The order of the list is the order of preference. Entries are dereferenced unchecked, so none
// may be null.
class layeredService final : public api::BaseServiceBasic {
 public:
  explicit layeredService(std::vector<std::shared_ptr<api::BaseServiceBasic>> services)
      : services_(std::move(services)) {}

  std::pair<dto::DeviceInfo, errors::Err> GetDeviceInfo(const api::GetDeviceInfoQuery& q) override {
    return First<dto::DeviceInfo>([&](api::BaseServiceBasic& s) { return s.GetDeviceInfo(q); });
  }
  std::pair<dto::BinaryDeviceInfo, errors::Err> GetBinaryDeviceInfo(const api::GetBinaryDeviceInfoQuery& q) override {
    return First<dto::BinaryDeviceInfo>([&](api::BaseServiceBasic& s) { return s.GetBinaryDeviceInfo(q); });
  }
  std::pair<dto::ServoTuningInfo, errors::Err> GetServoTuningInfo(const api::ProductInfo& q) override {
    return First<dto::ServoTuningInfo>([&](api::BaseServiceBasic& s) { return s.GetServoTuningInfo(q); });
  }

  errors::Err Close() override {
    std::vector<errors::Err> failures;
    // Goes on after a failure, so that every source gets its Close call. Even a single failure is
    // reported wrapped, as an inner error.
    for (auto& s : services_)
      if (auto err = s->Close()) failures.push_back(err);
    if (failures.empty()) return nullptr;
    return errors::NewMultiple("Multiple errors occurred", std::move(failures));
  }

  std::string String() const override {
    // Two file services over "a" and "b" give "LayeredService(FileService(a)->FileService(b))".
    std::string out = "LayeredService(";
    for (size_t i = 0; i < services_.size(); i++) {
      if (i) out += "->";
      out += services_[i]->String();
    }
    return out + ")";
  }

 private:
  // Any failure, whatever its type, moves on to the next source; after a success the later sources
  // are not asked and the earlier failures are dropped.
  template <class T, class Ask>
  std::pair<T, errors::Err> First(Ask ask) {
    std::vector<errors::Err> failures;
    for (auto& s : services_) {
      auto [answer, err] = ask(*s);
      if (!err) return {std::move(answer), nullptr};
      failures.push_back(err);
    }
    // The combined error has type General even if every source reported NotFound, so the
    // individual types must be read from InnerErrors, which follow the source order. An empty
    // source list also ends here, with no inner errors.
    return {T{}, errors::NewMultiple("Multiple errors occurred", std::move(failures))};
  }

  std::vector<std::shared_ptr<api::BaseServiceBasic>> services_;
};

}  // namespace

// Takes sole ownership of the reader, which must not be null. The file name serves only for String
// and is not opened here.
std::unique_ptr<FileService> NewService(std::string sourceFile, std::unique_ptr<device_db::DeviceDB> reader) {
  return std::make_unique<service>(std::move(sourceFile), std::move(reader));
}

std::unique_ptr<api::BaseServiceBasic> NewLayeredService(std::vector<std::shared_ptr<api::BaseServiceBasic>> services) {
  return std::make_unique<layeredService>(std::move(services));
}

}  // namespace dbservice::service
