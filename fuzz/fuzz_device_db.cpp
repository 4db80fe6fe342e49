// Device-database files whose rows hold arbitrary values: the fixture file
// with values changed by the input, looked up through the file service as a
// device's identification does, and the answer put to work the way the
// library uses it (unit conversions, command building, settings defaults,
// the cache store's JSON form). Nothing may crash, hang or leak; a lookup
// either fails with an error or answers records whose conversions and
// commands carry only finite numbers.
//
// The cache store's files are read the same way: with the query byte's top
// bit set, the rest of the input is the store's file for the product looked
// up, read through the store and put to work as above.
//
// Input: a query byte (which product is looked up), a resolution byte, then
// changes of five or more bytes each: table, column, row, kind of value, and
// the value's bytes; or, for the store, the file's text.
#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands/building.h"
#include "dbservice/device_db/device_db.h"
#include "dbservice/device_db/sqlite.h"
#include "dbservice/dto/json.h"
#include "dbservice/service/service.h"
#include "dbservice/store/store.h"
#include "devicedb/tables.h"
#include "units/units.h"

namespace {

namespace dbdto = dbservice::dto;

// Aborting ends the process, which libFuzzer reports as a crash together with the input; unlike
// assert, this also works when NDEBUG is defined.
void Check(bool condition) {
  if (!condition) std::abort();
}

// One column of a table in the fixture file. The row count belongs to the whole table and is taken
// once; ApplyChange only updates rows, so the count still holds for the changed copies.
struct Column {
  std::string table;
  std::string name;
  int64_t rows = 0;
};

// What is set up once and shared by all inputs. The fixture bytes and the column list stay as
// first read, while the file at path is rewritten for each input that goes through the file
// service.
struct World {
  std::string pristine;  // the fixture file's bytes
  std::string path;      // the file each input writes
  std::string storeDir;  // the cache store's directory
  std::vector<Column> columns;
  units::units registry;
};

// A file that cannot be opened gives an empty string, not an error, so the caller has to test for
// that.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lambda runs on the first call only, and later calls return the same object. It is never
// deleted, so the exit handler registered inside can still call this function and use the paths.
World& TheWorld() {
  static World* world = [] {
    auto* w = new World();  // lives as long as the process
    w->pristine = ReadAll(QRN_DEVICE_DB_FIXTURE);
    Check(!w->pristine.empty());
    // /dev/shm is held in memory on Linux, which suits a file written again for every input. The
    // process id in both names keeps fuzzers running side by side from overwriting each other's
    // files.
    const char* shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    w->path = std::string(shm) + "/fuzz_device_db." + std::to_string(getpid()) + ".sqlite";
    w->storeDir = std::string(shm) + "/fuzz_device_db." + std::to_string(getpid()) + ".store";
    sqlite3* db = nullptr;
    Check(sqlite3_open_v2(QRN_DEVICE_DB_FIXTURE, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK);
    std::vector<std::string> tables;
    sqlite3_stmt* st = nullptr;
    // The sorted order fixes each column's index, so the same input bytes change the same column
    // in every run. If the statement fails, no table is found and the check on the column list
    // below aborts.
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'Data_%' ORDER BY name",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    for (const auto& t : tables) {
      int64_t rows = 0;
      sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM \"" + t + "\"").c_str(), -1, &st, nullptr);
      if (sqlite3_step(st) == SQLITE_ROW) rows = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
      // table_info answers one row per column of the table, with the column's name in field 1.
      sqlite3_prepare_v2(db, ("PRAGMA table_info(\"" + t + "\")").c_str(), -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW)
        w->columns.push_back({t, reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), rows});
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    Check(!w->columns.empty());
    // The files go with the process.
    std::atexit([] {
      const World& world = TheWorld();
      std::remove(world.path.c_str());
      // SQLite may leave these side files next to the database when a process ends in the middle
      // of its work.
      for (const char* suffix : {"-journal", "-wal", "-shm"}) std::remove((world.path + suffix).c_str());
      // The directory exists only if some input took the store's path; otherwise opendir gives
      // null and there is nothing to empty. rmdir removes only an empty directory, so the files
      // have to go first.
      if (DIR* dir = opendir(world.storeDir.c_str())) {
        while (dirent* e = readdir(dir))
          if (e->d_name[0] != '.') std::remove((world.storeDir + "/" + e->d_name).c_str());
        closedir(dir);
      }
      rmdir(world.storeDir.c_str());
    });
    // A file whose statements never end must not hold the fuzzer up.
    dbservice::device_db::sqlite::SetLookupTimeout(std::chrono::milliseconds(2000));
    return w;
  }();
  return *world;
}

// Reads the input front to back. Past the end, Byte answers 0 without moving on, so decoding needs
// no error path and a change that is cut short is completed with zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  template <class T>
  T Raw() {
    // The bytes are taken in the machine's own order: on a little-endian host, 01 followed by
    // seven zeros read as int64_t is 1. Any bit pattern can result, so a double may come out as
    // NaN or infinity.
    T v{};
    uint8_t bytes[sizeof(T)] = {};
    for (auto& b : bytes) b = Byte();
    std::memcpy(&v, bytes, sizeof(T));
    return v;
  }
  std::string Text() {
    // The length byte is reduced to 0 to 39, so 41 asks for one character. The text ends early
    // when the input does, instead of being filled up with zeros.
    const size_t n = Byte() % 40;
    std::string s;
    for (size_t i = 0; i < n && !Empty(); i++) s += static_cast<char>(Byte());
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// One change of one value of the file.
void ApplyChange(sqlite3* db, Input& in, const World& w) {
  // Two bytes make a number from 0 to 65535, and the remainder turns it into an index. TheWorld
  // has checked that the list is not empty, so the divisor is not zero.
  const Column& c = w.columns[(in.Byte() | (in.Byte() << 8)) % w.columns.size()];
  // One byte reaches at most the first 256 rows. An empty table takes no byte from the input, and
  // its update then matches no row.
  const int64_t row = c.rows ? in.Byte() % c.rows : 0;
  const uint8_t kind = in.Byte();
  // The row is found by its position, because rowids may have gaps. Table and column names cannot
  // be bound as parameters, so they are quoted into the text and only the value is a parameter.
  const std::string sql = "UPDATE \"" + c.table + "\" SET \"" + c.name + "\" = ? WHERE rowid = (SELECT rowid FROM \"" +
                          c.table + "\" LIMIT 1 OFFSET " + std::to_string(row) + ")";
  sqlite3_stmt* st = nullptr;
  // A statement that SQLite refuses drops this change. Its value bytes have not been read yet, so
  // they become the start of the next change.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return;
  // Values at and just beyond the limits of common integer widths, which random bytes would seldom
  // hit.
  static const int64_t kInts[] = {0, 1, -1, 2, 99, 255, 256, INT32_MAX, INT32_MIN, int64_t{INT32_MAX} + 1,
                                  int64_t{INT32_MIN} - 1, INT64_MAX, INT64_MIN, 1 << 24};
  // SQLite stores a bound NaN as NULL, so the last entry has the same effect as kind 0; the
  // infinities are stored as they are.
  static const double kDoubles[] = {0.0, -0.0, 1e-300, 5e-324, 1e308, -1e308, 0.5, 90, 1e-9, 1e20,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN()};
  // For example, kind 10 gives 10 % 8 = 2, and a following byte 21 gives 21 % 14 = 7, which binds
  // INT32_MAX.
  switch (kind % 8) {
    case 0: sqlite3_bind_null(st, 1); break;
    case 1: sqlite3_bind_int64(st, 1, in.Raw<int64_t>()); break;
    case 2: sqlite3_bind_int64(st, 1, kInts[in.Byte() % std::size(kInts)]); break;
    case 3: sqlite3_bind_double(st, 1, in.Raw<double>()); break;
    case 4: sqlite3_bind_double(st, 1, kDoubles[in.Byte() % std::size(kDoubles)]); break;
    case 5: {
      const std::string text = in.Text();
      // SQLITE_TRANSIENT makes SQLite take its own copy. That is needed because the string is gone
      // at the end of this case, before the statement is stepped below.
      sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      break;
    }
    case 6: {
      const std::string blob = in.Text();
      sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      break;
    }
    default: {
      // A value of the same column from another row: ids that point
      // elsewhere, cycles, duplicates.
      sqlite3_finalize(st);
      // The value comes from a subquery, so it keeps the type it has in the other row. This branch
      // runs its own statement and must return, since the prepared one is already finalized.
      const std::string copy = "UPDATE \"" + c.table + "\" SET \"" + c.name + "\" = (SELECT \"" + c.name +
                               "\" FROM \"" + c.table + "\" LIMIT 1 OFFSET " +
                               std::to_string(c.rows ? in.Byte() % c.rows : 0) + ") WHERE rowid = (SELECT rowid FROM \"" +
                               c.table + "\" LIMIT 1 OFFSET " + std::to_string(row) + ")";
      sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr);
      return;
    }
  }
  // The result is ignored on purpose: when a constraint of the table refuses the value, the row
  // stays as it was and the remaining changes still apply.
  sqlite3_step(st);
  sqlite3_finalize(st);
}

// The units of a dimension as a host names them ("Length:millimetres").
std::vector<std::string> UnitsOf(const std::string& dimension) {
  std::vector<std::string> out;
  for (const auto& row : units::StaticUnitRows())
    if (row.DimensionName == dimension) out.push_back(std::string(row.DimensionName) + ":" + std::string(row.LongName));
  // Three units per dimension bound the work, since callers multiply them by values, nodes and
  // settings. A dimension without static units gives an empty list, and the callers' loops do
  // nothing.
  if (out.size() > 3) out.resize(3);
  return out;
}

const double kValues[] = {0, 1, -2.5, 1e6, 123.456};

// Tries each contextual dimension of a table in both directions. A conversion may fail with an
// error, but one that reports success must give a finite number.
void CheckConversions(const ioc::ConversionTable& table) {
  for (auto id : table.GetContextualDimensionIDs()) {
    // An id that the table itself lists must also have a name in it.
    auto [dimension, found] = table.GetDimensionName(id);
    Check(found);
    (void)table.GetBaseUnits(id);
    (void)table.GetConversionData(id);
    for (const auto& unit : UnitsOf(dimension)) {
      for (double v : kValues) {
        auto [native, err] = table.Convert(v, unit, id);
        if (!err) Check(std::isfinite(native));
        auto [back, berr] = table.ConvertBack(v, unit, id);
        if (!berr) Check(std::isfinite(back));
      }
    }
    for (const char* fn : {"linear", "reciprocal", "linear-resolution", "tangential-resolution"}) {
      auto [scale, err] = table.GetScale(fn, 0.25);
      if (!err) Check(std::isfinite(scale));
    }
  }
}

// The command built from a template: the template's words as they are,
// each slot a finite number.
void CheckCommandText(const std::vector<std::string>& words, const std::string& text) {
  // The position in the text, moved along word by word. With the words set, pos, ? and the text
  // "set pos 12.5" it goes from 0 to 3, 4, 7 and 8, then to 12, the length of the text.
  size_t at = 0;
  for (size_t i = 0; i < words.size(); i++) {
    if (i) {
      Check(at < text.size() && text[at] == ' ');
      at++;
    }
    if (words[i] != "?") {
      Check(text.compare(at, words[i].size(), words[i]) == 0);
      at += words[i].size();
      continue;
    }
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string number = text.substr(at, end - at);
    char* stop = nullptr;
    const double v = std::strtod(number.c_str(), &stop);
    // strtod has to consume the whole slot, so an empty slot or one with trailing characters fails
    // here.
    Check(!number.empty() && stop == number.c_str() + number.size() && std::isfinite(v));
    // strtod alone would also accept exponents and hexadecimal, such as 1e5 or 0x10; a command's
    // number may hold only digits, minus and point.
    for (char c : number) Check((c >= '0' && c <= '9') || c == '-' || c == '.');
    at = end;
  }
  Check(at == text.size());
}

// Every command of the tree (parameters as slots), built with an argument
// in a unit of each slot's dimension and in native units.
void BuildCommands(const dbdto::CommandNode& node, std::vector<std::string>& words, int depth, int& budget,
                   const ioc::CommandIssuingInfo& info, const ioc::ConversionTable& table) {
  // The budget is passed by reference and shared by the whole walk, so it limits the nodes tried
  // in the entire tree, not per branch. Paths longer than 12 words are not followed.
  if (budget <= 0 || depth > 12) return;
  // The root is entered with no words, so it is no command itself and only its children are
  // visited.
  if (!words.empty()) {
    budget--;
    (void)info.CommandTree->HasCommand(words, true);
    (void)info.CommandTree->GetParamsInfo(words);
    size_t slots = 0;
    for (const auto& w : words) slots += w == "?";
    auto [conversions, cerr] = commands::GetCommandUnitConversions(words, &info);
    (void)cerr;
    for (double v : kValues) {
      std::vector<commands::CommandArgImpl> args(slots, commands::CommandArgImpl(v));
      auto [text, err] = commands::BuildCommand(words, args, &info);
      if (!err) CheckCommandText(words, text);
      // Without slots the value does not enter the command, so a second round would only repeat
      // the first.
      if (slots == 0) break;
      // In the unit of the first slot's dimension, when it has one.
      if (conversions.size() == slots && conversions[0]) {
        for (const auto& unit : UnitsOf(conversions[0]->dimension)) {
          // Only the first argument gets a unit; the others stay plain numbers, so mixed calls are
          // covered when a command has several slots.
          args[0].Unit = unit;
          auto [utext, uerr] = commands::BuildCommand(words, args, &info);
          if (!uerr) CheckCommandText(words, utext);
          auto [n, nerr] = commands::ConvertUnitsForCommandArg(words, &info, 0, v, unit,
                                                               common::ConversionMode::ToNativeRounded);
          if (!nerr) Check(std::isfinite(n));
        }
      }
    }
  }
  for (const auto& child : node.Nodes) {
    // A parameter node is written as "?", the mark by which the slots are counted above and
    // CheckCommandText recognizes a number.
    words.push_back(child.IsParam ? "?" : child.Command);
    BuildCommands(child, words, depth + 1, budget, info, table);
    // Takes the child's word off again, so that the next sibling starts from the same parent path.
    words.pop_back();
  }
}

// Puts one device's or peripheral's tables to work together: conversions first, then the command
// tree, then each setting's default, unit conversions and set command.
void UseTables(const dbdto::ConversionTable& conversions, const dbdto::CommandNode& tree,
               const dbdto::SettingsTable& settings, int32_t resolution) {
  const World& w = TheWorld();
  ioc::CommandIssuingInfo info;
  auto table = w.registry.GetConversionTable(conversions, resolution);
  info.ConversionTable = table;
  // The tree and the settings are copied into shared pointers, so the objects built on them do not
  // depend on the caller's record.
  info.CommandTree = devicedb::NewCommandTree(std::make_shared<dbdto::CommandNode>(tree));
  auto settingsTable = devicedb::NewSettingsTable(std::make_shared<dbdto::SettingsTable>(settings));
  info.SettingsTable = settingsTable;
  CheckConversions(*table);
  std::vector<std::string> words;
  int budget = 200;
  BuildCommands(tree, words, 0, budget, info, *table);
  for (const auto& row : settings.Rows) {
    auto [value, found] = settingsTable->GetDefaultValue(row.Name);
    // A row can be found and still have no default, so both are tested before the value is read.
    if (found && value) {
      (void)devicedb::AnyValueToInt(&*value);
      auto [f, ok] = devicedb::AnyValueToFloat(&*value);
      (void)f;
      (void)ok;
      (void)devicedb::AnyValueToBool(&*value);
      (void)devicedb::AnyValueToString(&*value);
    }
    auto [pinfo, err] = commands::GetSettingInfo(&info, row.Name);
    // A setting without usable information or without a named dimension is skipped; with damaged
    // rows that is an accepted outcome.
    if (err) continue;
    auto [dimension, dfound] = table->GetDimensionName(pinfo.ContextualDimensionID);
    if (!dfound) continue;
    for (const auto& unit : UnitsOf(dimension)) {
      for (auto mode : {common::ConversionMode::ToNativeRounded, common::ConversionMode::FromNative}) {
        auto [v, verr] = commands::ConvertUnitSetting(&info, row.Name, 12.5, unit, mode);
        if (!verr) Check(std::isfinite(v));
      }
    }
    std::vector<std::string> set = {"set", row.Name, "?"};
    auto [text, terr] = commands::BuildCommand(set, std::vector<commands::CommandArgImpl>{{3.25}}, &info);
    if (!terr) CheckCommandText(set, text);
  }
}

// What the cache store would write and read back.
template <class Record>
void RoundTrip(const Record& record) {
  // A record that cannot be written is accepted. Once it is written, though, it must be readable,
  // and writing it again must give the same text; comparing texts spares the record types an
  // equality operator.
  auto [text, err] = dbdto::ToJson(record);
  if (err) return;
  Record back;
  Check(!dbdto::FromJson(text, back));
  auto [again, aerr] = dbdto::ToJson(back);
  Check(!aerr && again == text);
}

dbdto::FirmwareVersion Fw(int32_t major, int32_t minor, int32_t build = -1) {
  dbdto::FirmwareVersion v;
  v.Major = major;
  v.Minor = minor;
  v.Build = build;
  return v;
}

// The low three bits of the query choose the kind of lookup and the bits 0x10, 0x20 and 0x40 vary
// it. For example, 0x31 gives case 1: device 50601 with firmware 7.38, Modified set, and the first
// peripheral's flag false.
void Lookup(dbservice::service::FileService& service, uint8_t query, int32_t resolution) {
  namespace api = dbservice::api;
  switch (query % 8) {
    case 0:
    case 1: {
      api::GetDeviceInfoQuery q;
      q.DeviceID = query % 8 == 0 ? 50001 : 50601;
      if (query & 0x10) q.FW = Fw(7, 38);
      q.Modified = query & 0x20;
      q.Peripherals = {{70001, (query & 0x40) != 0}, {70002, false}};
      auto [info, err] = service.GetDeviceInfo(q);
      if (err) return;
      // The device's own tables are used with resolution 1; the input's resolution goes to the
      // peripherals' tables.
      UseTables(info.ConversionTable, info.CommandTree, info.Settings, 1);
      for (const auto& p : info.Peripherals) UseTables(p.ConversionTable, p.CommandTree, p.Settings, resolution);
      RoundTrip(info);
      return;
    }
    case 2: {
      api::GetDeviceInfoQuery q;
      q.DeviceID = (query & 0x10) ? 50101 : 58001;
      auto [info, err] = service.GetDeviceInfo(q);
      if (err) return;
      UseTables(info.ConversionTable, info.CommandTree, info.Settings, resolution);
      RoundTrip(info);
      return;
    }
    case 3: {
      api::GetBinaryDeviceInfoQuery q;
      q.DeviceID = (query & 0x10) ? 60101 : 60201;
      // Only device 60201 is asked for together with a peripheral; 60101 is looked up alone.
      if (!(query & 0x10)) q.PeripheralID = 70101;
      auto [info, err] = service.GetBinaryDeviceInfo(q);
      if (err) return;
      auto table = TheWorld().registry.GetConversionTable(info.ConversionTable, resolution);
      CheckConversions(*table);
      // The commands are optional in the answer and must be tested before they are dereferenced.
      if (info.Commands) {
        auto commands = devicedb::NewBinaryCommandTable(std::make_shared<dbdto::BinaryCommandsTable>(*info.Commands));
        for (const auto& row : info.Commands->Rows) (void)commands->GetContextualDimensions(row.Command);
      }
      RoundTrip(info);
      return;
    }
    case 4: {
      api::ProductInfo q;
      q.DeviceID = (query & 0x10) ? 58002 : 58001;
      if (query & 0x10) q.PeripheralID = 78002;
      auto [info, err] = service.GetServoTuningInfo(q);
      if (err) return;
      RoundTrip(info);
      return;
    }
    case 5: {
      api::GetDefaultSettingsQuery q;
      q.DeviceID = 50001;
      q.PeripheralIDs = {70001, 70002};
      auto [defaults, err] = service.GetDefaultSettings(q);
      if (!err) RoundTrip(defaults);
      return;
    }
    case 6: {
      api::ProductSearchQuery q;
      q.Name = (query & 0x10) ? "%" : "QK%";
      q.ProductSearchType = std::string(api::kProductSearchAll);
      q.Limit = 20;
      auto [found, err] = service.SearchProduct(q);
      if (!err) RoundTrip(found);
      api::ProductInfo p;
      p.DeviceID = 50001;
      auto [peripherals, perr] = service.GetSupportedPeripherals(p);
      if (!perr) RoundTrip(peripherals);
      return;
    }
    // Reached only for remainder 7, as 0 to 6 have cases of their own.
    default: {
      api::GetDeviceInfoQuery q;
      q.DeviceID = (query & 0x10) ? 53115 : 50501;
      auto [info, err] = service.GetDeviceInfo(q);
      if (err) return;
      UseTables(info.ConversionTable, info.CommandTree, info.Settings, resolution);
      return;
    }
  }
}

// The store's file for the query, read by a store without a source: a file
// it cannot decode is a miss, which fails.
void FromStore(uint8_t query, int32_t resolution, const std::string& text) {
  namespace api = dbservice::api;
  namespace store = dbservice::store;
  const World& w = TheWorld();
  auto cache = store::NewServiceStore(nullptr, w.storeDir);
  // Writes the input's text under the name the store derives from the query, so the query must be
  // complete before this is called. The stream closes when the lambda returns, before the store
  // reads the file.
  auto put = [&](const std::string& name) {
    std::ofstream out(w.storeDir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    Check(out.good());
  };
  // The mask removes the top bit that led here, so 0x81 becomes 1 and selects the binary device
  // file.
  switch ((query & 0x7F) % 3) {
    case 0: {
      api::GetDeviceInfoQuery q;
      q.DeviceID = 50001;
      q.Peripherals = {{70001, false}, {70002, false}};
      put(store::DeviceInfoFileName(q));
      auto [info, err] = cache->GetDeviceInfo(q);
      if (err) return;
      UseTables(info.ConversionTable, info.CommandTree, info.Settings, 1);
      for (const auto& p : info.Peripherals) UseTables(p.ConversionTable, p.CommandTree, p.Settings, resolution);
      return;
    }
    case 1: {
      api::GetBinaryDeviceInfoQuery q;
      q.DeviceID = 60201;
      q.PeripheralID = 70101;
      put(store::BinaryDeviceInfoFileName(q));
      auto [info, err] = cache->GetBinaryDeviceInfo(q);
      if (err) return;
      auto table = w.registry.GetConversionTable(info.ConversionTable, resolution);
      CheckConversions(*table);
      if (info.Commands) {
        auto commands = devicedb::NewBinaryCommandTable(std::make_shared<dbdto::BinaryCommandsTable>(*info.Commands));
        for (const auto& row : info.Commands->Rows) (void)commands->GetContextualDimensions(row.Command);
      }
      return;
    }
    default: {
      api::ProductInfo q;
      q.DeviceID = 58001;
      put(store::ServoTuningInfoFileName(q));
      auto [info, err] = cache->GetServoTuningInfo(q);
      if (!err) RoundTrip(info);
      return;
    }
  }
}

}  // namespace

// The query byte's top bit decides between two paths: the store's file, or a fresh database copy
// that is changed, closed and then looked up. The shared World is built on the first call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  Input in(data, size);
  const uint8_t query = in.Byte();
  // Read as a signed byte, so the resolution runs from -128 to 127 and zero and negative values
  // are tried too: 0xFF gives -1.
  const int32_t resolution = static_cast<int8_t>(in.Byte());
  if (query & 0x80) {
    // From the second such input on, the directory already exists and the call fails, which is
    // ignored.
    mkdir(w.storeDir.c_str(), 0700);
    FromStore(query, resolution,
              size > 2 ? std::string(reinterpret_cast<const char*>(data) + 2, size - 2) : std::string());
    return 0;
  }
  {
    // Each input starts from the untouched fixture, so a result depends on that input alone and
    // can be reproduced. The block closes the stream, and so writes out its buffer, before SQLite
    // opens the file.
    std::ofstream out(w.path, std::ios::binary | std::ios::trunc);
    out.write(w.pristine.data(), static_cast<std::streamsize>(w.pristine.size()));
    Check(out.good());
  }
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(w.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK);
  // One transaction around all changes avoids a commit for each update.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  // At most 64 changes are applied, which bounds the time a long input takes; bytes left over are
  // ignored.
  for (int changes = 0; !in.Empty() && changes < 64; changes++) ApplyChange(db, in, w);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // sqlite3_close refuses while a statement is still open, so this also checks that ApplyChange
  // finalized each one. The service opens the file only after this connection is gone.
  Check(sqlite3_close(db) == SQLITE_OK);

  auto service = dbservice::service::NewService(w.path, dbservice::device_db::NewDeviceDB(w.path));
  Lookup(*service, query, resolution);
  (void)service->Close();
  return 0;
}
