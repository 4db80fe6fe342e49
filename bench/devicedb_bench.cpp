// The full device-information lookup that identification makes for the
// two-axis controller (50001) with its linear and rotary peripherals:
//   BM_DeviceInfoFromFile       - from the fixture database file, the store off
//   BM_DeviceInfoFromStore      - from the cache store
//   BM_DeviceInfoAgainstSqlPeer - the lookup from the file and, in the same
//                                 iteration, its peer on equal footing: the same
//                                 SQL statements (as SQLite ran them for the
//                                 lookup, parameters written in) through SQLite
//                                 with a statement cache, every column of every
//                                 row read. Counters: microseconds of each per
//                                 lookup and their ratio (library / peer).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dbservice/device_db/device_db.h"
#include "dbservice/service/service.h"
#include "dbservice/store/store.h"

namespace {

const dbservice::api::GetDeviceInfoQuery kQuery{50001, std::nullopt, false, {{70001, false}, {70002, false}}};

std::shared_ptr<dbservice::api::BaseServiceBasic> FileService() {
  return dbservice::service::NewService(QRN_DEVICE_DB_FIXTURE, dbservice::device_db::NewDeviceDB(QRN_DEVICE_DB_FIXTURE));
}

void BM_DeviceInfoFromFile(benchmark::State& state) {
  auto svc = FileService();
  for (auto _ : state) {
    auto [info, err] = svc->GetDeviceInfo(kQuery);
    if (err || info.Peripherals.size() != 2) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_DeviceInfoFromFile)->Unit(benchmark::kMicrosecond);

void BM_DeviceInfoFromStore(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "qrn-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  setenv("XDG_CACHE_HOME", dir.c_str(), 1);
  auto store = dbservice::store::NewServiceStore(FileService(), dir + "/store");
  if (store->GetDeviceInfo(kQuery).second) state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    auto [info, err] = store->GetDeviceInfo(kQuery);
    if (err || info.Peripherals.size() != 2) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(info);
  }
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DeviceInfoFromStore)->Unit(benchmark::kMicrosecond);

// ---- the peer ----------------------------------------------------------------------------

// The statements SQLite runs on any connection of this process while
// `recording` is set, with their parameters written in.
bool g_recording = false;
std::vector<std::string> g_statements;

int TraceStatement(unsigned, void*, void* stmt, void*) {
  if (!g_recording) return 0;
  if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt))) {
    g_statements.emplace_back(sql);
    sqlite3_free(sql);
  }
  return 0;
}

int TraceEveryConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, TraceStatement, nullptr);
  return SQLITE_OK;
}

// Runs statements on one connection of its own, each prepared once.
class SqlPeer {
 public:
  SqlPeer() {
    sqlite3_open_v2(QRN_DEVICE_DB_FIXTURE, &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db_, "PRAGMA temp_store=MEMORY;", nullptr, nullptr, nullptr);
  }
  ~SqlPeer() {
    for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  // The number of values read, or -1 on a failure.
  long Run(const std::vector<std::string>& statements) {
    long values = 0;
    for (const std::string& text : statements) {
      sqlite3_stmt*& stmt = cache_[text];
      if (!stmt && sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr) != SQLITE_OK)
        return -1;
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const int columns = sqlite3_column_count(stmt);
        for (int c = 0; c < columns; c++) {
          switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(stmt, c)); break;
            case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(stmt, c)); break;
            case SQLITE_NULL: break;
            default: {
              const unsigned char* t = sqlite3_column_text(stmt, c);
              std::string copy(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
              benchmark::DoNotOptimize(copy);
            }
          }
          values++;
        }
      }
      sqlite3_reset(stmt);
      if (rc != SQLITE_DONE) return -1;
    }
    return values;
  }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> cache_;
};

void BM_DeviceInfoAgainstSqlPeer(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(TraceEveryConnection));
  auto svc = FileService();
  if (svc->GetDeviceInfo(kQuery).second) return state.SkipWithError("warm-up failed");
  g_statements.clear();
  g_recording = true;
  const bool recorded = !svc->GetDeviceInfo(kQuery).second;
  g_recording = false;
  SqlPeer peer;
  if (!recorded || g_statements.empty() || peer.Run(g_statements) < 0)
    return state.SkipWithError("recording the statements failed");
  double library = 0, sql = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto [info, err] = svc->GetDeviceInfo(kQuery);
    const auto t1 = Clock::now();
    const long values = peer.Run(g_statements);
    const auto t2 = Clock::now();
    if (err || info.Peripherals.size() != 2 || values < 0) {
      state.SkipWithError("lookup failed");
      break;
    }
    library += std::chrono::duration<double, std::micro>(t1 - t0).count();
    sql += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  sqlite3_reset_auto_extension();
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["library_us"] = library / n;
  state.counters["sql_peer_us"] = sql / n;
  state.counters["ratio"] = sql > 0 ? library / sql : 0;
  state.counters["statements"] = static_cast<double>(g_statements.size());
}
BENCHMARK(BM_DeviceInfoAgainstSqlPeer)->Unit(benchmark::kMicrosecond);

}  // namespace
