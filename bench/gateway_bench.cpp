// Cost of one synchronous call through the C interface: a path without any
// record, and a path with a small request and response record, in each mode.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "dto/gateway.h"
#include "dto/test_records.h"
#include "quarnkit/quarnkit.h"

namespace {

std::vector<uint8_t> Buffer(const std::vector<dto::Bytes>& parts) {
  std::vector<uint8_t> b(4);
  for (const dto::Bytes& p : parts) {
    uint32_t len = static_cast<uint32_t>(p.size());
    b.insert(b.end(), reinterpret_cast<uint8_t*>(&len), reinterpret_cast<uint8_t*>(&len) + 4);
    b.insert(b.end(), p.begin(), p.end());
  }
  uint32_t total = static_cast<uint32_t>(b.size());
  std::memcpy(b.data(), &total, 4);
  return b;
}

dto::Bytes Encode(dto::Message& m, int mode) {
  auto r = mode == 0 ? m.ToBytes() : m.ToBytesJson();
  return r.value;
}

std::vector<uint8_t> MakeRequest(const std::string& path, dto::Message* record, int mode) {
  dto::GatewayRequest env;
  env.request = path;
  std::vector<dto::Bytes> parts{Encode(env, mode)};
  if (record) parts.push_back(Encode(*record, mode));
  return Buffer(parts);
}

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
