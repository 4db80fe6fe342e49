// The full device-information lookup that identification makes for the
// two-axis controller (50001) with its linear and rotary peripherals: from
// the fixture database file with the store off, and from the cache store.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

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

}  // namespace
