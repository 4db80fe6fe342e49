// Encoding and decoding cost of a mid-sized record in both modes, and of a
// long list of records (a PVT sequence) in BSON, in order and in chunks.
//   LongListDecode/N/T, LongListEncode/N/T - N points, split into T chunks
//                      (1: in order; 0: as many as the engine picks)
#include <benchmark/benchmark.h>

#include <cmath>

#include "dto/common.h"
#include "dto/field_ops.h"
#include "dto/list_chunks.h"
#include "dto/requests_pvt.h"

namespace benchrec {
using namespace dto;

// Measures how fast records turn into bytes and back, for one mixed record and for a long nested
// list. Sample builds a record mixing scalars, an optional, a nested record and three lists, which
// the four BM_Encode and BM_Decode runs use in BSON and JSON. Sequence builds the long list, and
// the two LongList runs hold a Chunking object while they time it. Inputs are built before the
// timed loops, so their cost stays out of the results.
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
  // Above the int32 maximum of 2147483647, so the field needs its full unsigned range.
  r.serialNumber = 3000000000u;
  r.name = "X-LSM050A linear stage";
  r.velocity = 12.5;
  r.unit = "Velocity:millimetres per second";
  r.waitUntilIdle = true;
  r.firmwareVersion.emplace().major = 7;
  // Multiples of 1.25 are exact in binary while most multiples of 0.1 are not, so the lists mix
  // short and long decimal texts in JSON.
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
  // A new record for each pass keeps earlier contents and capacity out of the decoding; its
  // construction and destruction are timed too.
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
  // The rate counts encoded bytes, so it is not directly comparable with the BSON one, whose
  // buffer differs in size; compare the times instead.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}
BENCHMARK(BM_EncodeBson);
BENCHMARK(BM_EncodeJson);
BENCHMARK(BM_DecodeBson);
BENCHMARK(BM_DecodeJson);

// A request of n one-axis points with their times.
PvtGenerateVelocitiesRequest Sequence(size_t n) {
  PvtGenerateVelocitiesRequest req;
  req.sequenceItems.resize(n);
  for (size_t i = 0; i < n; i++) {
    auto& point = req.sequenceItems[i].emplace();
    auto& p = point.pvtPartialPointValue.emplace();
    // The tag must name the alternative filled in above, since the point is built in place without
    // the setter.
    point.variantValueType = "PvtPartialPoint";
    auto& pos = p.positions.emplace_back().emplace();
    pos.value = 50 * std::sin(static_cast<double>(i) / 300);
    pos.unit = "Length:millimetres";
    auto& time = p.time.emplace();
    time.value = 0.01;
    time.unit = "Time:seconds";
  }
  return req;
}

// Sets the chunking of the benchmark's argument 1 while it runs.
class Chunking {
 public:
  // An argument of 1 gives the pair {SIZE_MAX, 1}; 0 gives {4096, 0}. The previous setting is kept
  // for the destructor.
  explicit Chunking(int64_t threads)
      : before_(detail::SetListChunking({threads == 1 ? SIZE_MAX : 4096, static_cast<size_t>(threads)})) {}
  // The setting outlives this object, so without the restore later benchmarks would inherit it.
  ~Chunking() { detail::SetListChunking(before_); }

 private:
  detail::ListChunking before_;
};

void BM_LongListDecode(benchmark::State& st) {
  // Encoded before the chunking changes, so the argument affects only the decoding.
  const Bytes b = Sequence(static_cast<size_t>(st.range(0))).ToBytes().value;
  Chunking chunking(st.range(1));
  for (auto _ : st) {
    PvtGenerateVelocitiesRequest r;
    if (r.FromBytes(b).failed()) st.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
void BM_LongListEncode(benchmark::State& st) {
  PvtGenerateVelocitiesRequest r = Sequence(static_cast<size_t>(st.range(0)));
  Chunking chunking(st.range(1));
  for (auto _ : st) benchmark::DoNotOptimize(r.ToBytesAfter(8));
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
// Wall time is used because chunks may run on other threads, whose work the calling thread's CPU
// time would miss.
BENCHMARK(BM_LongListDecode)->ArgsProduct({{5000, 100000}, {1, 0}})->UseRealTime();
BENCHMARK(BM_LongListEncode)->ArgsProduct({{5000, 100000}, {1, 0}})->UseRealTime();

}  // namespace benchrec
