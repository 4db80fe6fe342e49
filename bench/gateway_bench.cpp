// Cost of one synchronous call through the C interface: a path without any
// record, and a path with a small request and response record, in each mode.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "dto/test_records.h"
#include "quarnkit/quarnkit.h"

namespace {

using benchsupport::MakeRequest;

void Run(benchmark::State& state, std::vector<uint8_t> request) {
  qrn_set_serialization_mode(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    void* res = qrn_call_sync(request.data());
    benchmark::DoNotOptimize(res);
    qrn_free(res);
  }
  state.SetLabel(state.range(0) == 0 ? "BSON" : "JSON");
}

void BM_NoRecord(benchmark::State& state) {
  Run(state, MakeRequest("test/request_no_response", nullptr, static_cast<int>(state.range(0))));
}

void BM_SmallRecord(benchmark::State& state) {
  dto::TestDtoWithVariants req;
  req.theVariant.emplace().SetInt32(7);
  Run(state, MakeRequest("test/mutate_variant", &req, static_cast<int>(state.range(0))));
}

BENCHMARK(BM_NoRecord)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SmallRecord)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
