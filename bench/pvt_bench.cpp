// PVT sequence generation through qrn_call_sync (BSON), the whole road:
// decoding, unit conversion, the computation and the encoding of the answer.
//   PvtAlongPath/N   - "device/pvt_generate_velocities_and_times" through N
//                      points of a two-axis curve (positions only)
//   PvtVelocities/N  - "device/pvt_generate_velocities" for N timed points of
//                      one axis
//   PvtVelocitiesJson/N - the same call with the request and the answer in JSON
//   PvtPositions/N   - "device/pvt_generate_positions" for N timed velocities
//                      of one axis
// The counter "us_per_point" is the wall time of one call divided by N;
// "faults_per_call" counts the page faults of the process during the calls.
// For the parts of the time, run under perf record.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dto/requests_pvt.h"
#include "quarnkit/quarnkit.h"

namespace {

using benchsupport::MakeRequest;

dto::nullable<dto::Measurement> Value(double v, const char* unit) {
  auto m = dto::make_value<dto::Measurement>();
  m->value = v;
  m->unit = unit;
  return m;
}

// The time of point i of a sequence with a point every 10 ms, made in slot.
void SetStepTime(dto::value_ptr<dto::Measurement>& slot, size_t i) {
  dto::Measurement& time = slot.emplace();
  time.value = i == 0 ? 0 : 0.01;
  time.unit = "Time:seconds";
}

dto::value_ptr<dto::Measurement> StepTime(size_t i) {
  dto::value_ptr<dto::Measurement> time;
  SetStepTime(time, i);
  return time;
}

// The values moved into a list (a braced list would copy each).
template <typename... Values>
std::vector<dto::nullable<dto::Measurement>> Positions(Values... values) {
  std::vector<dto::nullable<dto::Measurement>> positions;
  (positions.push_back(std::move(values)), ...);
  return positions;
}

dto::value_ptr<dto::AsciiPvtPartialSequenceItem> Item(std::vector<dto::nullable<dto::Measurement>> positions,
                                                      dto::value_ptr<dto::Measurement> time) {
  auto p = dto::make_value<dto::AsciiPvtPartialPoint>();
  p->positions = std::move(positions);
  p->time = std::move(time);
  auto item = dto::make_value<dto::AsciiPvtPartialSequenceItem>();
  item->SetPvtPartialPoint(std::move(p));
  return item;
}

// The call's answer says Ok; mode 0 is BSON, 1 JSON.
bool CallOk(const std::vector<uint8_t>& request, int mode) {
  void* res = qrn_call_sync(const_cast<uint8_t*>(request.data()));
  const auto* p = static_cast<const uint8_t*>(res);
  uint32_t envLen;
  std::memcpy(&envLen, p + 4, 4);
  dto::GatewayResponse env;
  const dto::Status decoded = mode == 0 ? env.FromBytes(p + 8, envLen) : env.FromBytesJson(p + 8, envLen);
  const bool ok = decoded.ok() && env.response == dto::ResponseType::Ok;
  qrn_free(res);
  return ok;
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void Run(benchmark::State& state, const std::vector<uint8_t>& request, int mode = 0) {
  qrn_set_serialization_mode(mode);
  const long faultsBefore = MinorFaults();
  for (auto _ : state) {
    if (!CallOk(request, mode)) {
      state.SkipWithError("the generation failed");
      break;
    }
  }
  const long faults = MinorFaults() - faultsBefore;
  state.counters["us_per_point"] = benchmark::Counter(
      static_cast<double>(state.range(0)) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
  // Fresh memory costs a page fault a page, which is much of the time of
  // the large calls on a virtual machine.
  state.counters["faults_per_call"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

void PvtAlongPath(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  dto::PvtGenerateVelocitiesAndTimesRequest req;
  // A spiral-like curve: both axes keep changing direction now and then.
  for (size_t i = 0; i < n; i++) {
    const double t = static_cast<double>(i) * 0.01;
    req.sequenceItems.push_back(
        Item(Positions(Value(t * 3 + 5 * std::sin(t), "Length:millimetres"), Value(5 * std::cos(t * 1.3), "Length:millimetres")),
             nullptr));
  }
  req.targetSpeed.emplace() = *Value(20, "Velocity:millimetres per second");
  req.targetAcceleration.emplace() = *Value(100, "Acceleration:millimetres per second squared");
  Run(state, MakeRequest("device/pvt_generate_velocities_and_times", &req, 0));
}

void Velocities(benchmark::State& state, int mode) {
  const auto n = static_cast<size_t>(state.range(0));
  dto::PvtGenerateVelocitiesRequest req;
  for (size_t i = 0; i < n; i++) {
    req.sequenceItems.push_back(
        Item(Positions(Value(50 * std::sin(static_cast<double>(i) / 300), "Length:millimetres")), StepTime(i)));
  }
  Run(state, MakeRequest("device/pvt_generate_velocities", &req, mode), mode);
}

void PvtPositions(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  dto::PvtGeneratePositionsRequest req;
  for (size_t i = 0; i < n; i++) {
    auto p = dto::make_value<dto::AsciiPvtPartialPoint>();
    p->velocities = Positions(Value(50 * std::cos(static_cast<double>(i) / 300), "Velocity:millimetres per second"));
    SetStepTime(p->time, i);
    auto item = dto::make_value<dto::AsciiPvtPartialSequenceItem>();
    item->SetPvtPartialPoint(std::move(p));
    req.sequenceItems.push_back(std::move(item));
  }
  Run(state, MakeRequest("device/pvt_generate_positions", &req, 0));
}

void PvtVelocities(benchmark::State& state) { Velocities(state, 0); }
void PvtVelocitiesJson(benchmark::State& state) { Velocities(state, 1); }

BENCHMARK(PvtAlongPath)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PvtVelocities)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PvtPositions)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PvtVelocitiesJson)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
