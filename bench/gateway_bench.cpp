// Cost of one synchronous call through the C interface: a path without any
// record, and a path with a small request and response record, in each mode.
// BM_AsyncAgainstSync compares, from the same number of host threads, an
// asynchronous qrn_call whose caller waits for the callback with a
// qrn_call_sync of the same request: each iteration makes one of each;
// the counters are microseconds per call of each and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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

// What a host thread waits on for its asynchronous answer.
struct AsyncWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
};

void AsyncAnswered(void*, long long tag) {
  auto* w = reinterpret_cast<AsyncWaiter*>(tag);
  std::lock_guard lock(w->mu);
  w->answered = true;
  w->cv.notify_one();
}

void BM_AsyncAgainstSync(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  if (state.thread_index() == 0) qrn_set_serialization_mode(0);
  std::vector<uint8_t> request = MakeRequest("test/request_no_response", nullptr, 0);
  AsyncWaiter waiter;
  double sync = 0, async = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    qrn_free(qrn_call_sync(request.data()));
    const auto t1 = Clock::now();
    {
      std::unique_lock lock(waiter.mu);
      waiter.answered = false;
    }
    qrn_call(request.data(), reinterpret_cast<long long>(&waiter), AsyncAnswered, 1);
    {
      std::unique_lock lock(waiter.mu);
      if (!waiter.cv.wait_for(lock, std::chrono::seconds(5), [&] { return waiter.answered; })) {
        state.SkipWithError("no asynchronous answer");
        break;
      }
    }
    const auto t2 = Clock::now();
    sync += std::chrono::duration<double, std::micro>(t1 - t0).count();
    async += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["sync_us"] = benchmark::Counter(sync / n, benchmark::Counter::kAvgThreads);
  state.counters["async_us"] = benchmark::Counter(async / n, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(sync > 0 ? async / sync : 0, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_AsyncAgainstSync)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

BENCHMARK(BM_NoRecord)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SmallRecord)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
