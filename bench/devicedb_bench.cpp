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
//
// The process never hands the top of its heap back to the kernel. glibc does
// so whenever more than 128 KiB lie free there, and whether the memory a
// lookup or a peer run frees ends up there depends only on what else the
// process holds: with a service and the peer alive side by side, both paid
// brk calls, TLB flushes and page faults on every run, 4 to 6 times their own
// work (the peer 5.1-5.4 ms for 0.7 ms of SQL), and either one alone did or
// did not, by the luck of the layout. Without the trimming both run steady.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "dbservice/device_db/device_db.h"
#include "dbservice/service/service.h"
#include "dbservice/store/store.h"

namespace {

[[maybe_unused]] const bool g_heapKept = mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max()) == 1;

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

// The statements of one warm lookup from the file. The trace hook is on only
// for the connections of the service made here, which is gone on return.
std::vector<std::string> RecordLookupStatements() {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(TraceEveryConnection));
  g_statements.clear();
  {
    auto svc = FileService();
    if (!svc->GetDeviceInfo(kQuery).second) {
      g_recording = true;
      if (svc->GetDeviceInfo(kQuery).second) g_statements.clear();
      g_recording = false;
    }
  }
  sqlite3_reset_auto_extension();
  return std::move(g_statements);
}

void BM_DeviceInfoAgainstSqlPeer(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::vector<std::string> statements = RecordLookupStatements();
  auto svc = FileService();
  if (svc->GetDeviceInfo(kQuery).second) return state.SkipWithError("warm-up failed");
  SqlPeer peer;
  if (statements.empty() || peer.Run(statements) < 0)
    return state.SkipWithError("recording the statements failed");
  double library = 0, sql = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto [info, err] = svc->GetDeviceInfo(kQuery);
    const auto t1 = Clock::now();
    const long values = peer.Run(statements);
    const auto t2 = Clock::now();
    if (err || info.Peripherals.size() != 2 || values < 0) {
      state.SkipWithError("lookup failed");
      break;
    }
    library += std::chrono::duration<double, std::micro>(t1 - t0).count();
    sql += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["library_us"] = library / n;
  state.counters["sql_peer_us"] = sql / n;
  state.counters["ratio"] = sql > 0 ? library / sql : 0;
  state.counters["statements"] = static_cast<double>(statements.size());
}
BENCHMARK(BM_DeviceInfoAgainstSqlPeer)->Unit(benchmark::kMicrosecond);

}  // namespace
