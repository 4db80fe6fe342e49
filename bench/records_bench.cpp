// Encoding and decoding cost of a mid-sized record in both modes.
#include <benchmark/benchmark.h>

#include "dto/common.h"
#include "dto/field_ops.h"

namespace benchrec {
using namespace dto;

#define QRN_FIELDS_BenchRecord(X)                          \
  X(int32_t, interfaceId, InterfaceId)                     \
  X(int32_t, device, Device)                               \
  X(int32_t, axis, Axis)                                   \
  X(uint32_t, serialNumber, SerialNumber)                  \
  X(std::string, name, Name)                               \
  X(double, velocity, Velocity)                            \
  X(std::optional<std::string>, unit, Unit)                \
  X(bool, waitUntilIdle, WaitUntilIdle)                    \
  X(required<FirmwareVersion>, firmwareVersion, FirmwareVersion) \
  X(std::vector<value_ptr<Measurement>>, positions, Positions) \
  X(std::vector<double>, values, Values)                   \
  X(std::vector<std::string>, labels, Labels)
QRN_RECORD(BenchRecord)
QRN_RECORD_IMPL(BenchRecord, "BenchRecord")

BenchRecord Sample() {
  BenchRecord r;
  r.interfaceId = 1;
  r.device = 2;
  r.axis = 1;
  r.serialNumber = 3000000000u;
  r.name = "X-LSM050A linear stage";
  r.velocity = 12.5;
  r.unit = "Velocity:millimetres per second";
  r.waitUntilIdle = true;
  r.firmwareVersion.emplace().major = 7;
  for (int i = 0; i < 8; i++) {
    auto m = make_value<Measurement>();
    m->value = i * 1.25;
    m->unit = "Length:millimetres";
    r.positions.push_back(std::move(m));
    r.values.push_back(i * 0.1);
    r.labels.push_back("label " + std::to_string(i));
  }
  return r;
}

void BM_EncodeBson(benchmark::State& st) {
  BenchRecord r = Sample();
  for (auto _ : st) benchmark::DoNotOptimize(r.ToBytes());
}
void BM_EncodeJson(benchmark::State& st) {
  BenchRecord r = Sample();
  for (auto _ : st) benchmark::DoNotOptimize(r.ToBytesJson());
}
void BM_DecodeBson(benchmark::State& st) {
  Bytes b = Sample().ToBytes().value;
  for (auto _ : st) {
    BenchRecord r;
    benchmark::DoNotOptimize(r.FromBytes(b));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}
void BM_DecodeJson(benchmark::State& st) {
  Bytes b = Sample().ToBytesJson().value;
  for (auto _ : st) {
    BenchRecord r;
    benchmark::DoNotOptimize(r.FromBytesJson(b.data(), b.size()));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}
BENCHMARK(BM_EncodeBson);
BENCHMARK(BM_EncodeJson);
BENCHMARK(BM_DecodeBson);
BENCHMARK(BM_DecodeJson);

}  // namespace benchrec
