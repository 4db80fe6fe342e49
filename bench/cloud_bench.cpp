// Round trips over cloud links: the library's MQTT client over ws:// to the
// test broker (aedes, in the Node router peer of tests/peers), the router's
// side of the link in the same peer, and a connection there that sends
// every line back ("echo"). One iteration writes one line of a device
// command's size and reads it back.
//   CloudRoundTrip/threads:1 - one link
//   CloudRoundTrip/threads:4 - 4 links in one process at once, each on a
//                              thread of its own; items_per_second counts
//                              the round trips of all of them
// Each run opens its links before the timing starts (the token exchange,
// the broker connection, the router link's version exchange) and closes
// them after.
//
// Needs node and the peers' packages (scripts/deps.sh); run by hand, for
// example build/bench/cloud_bench --benchmark_repetitions=5.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "communication/routed_connection.h"
#include "support/node_peer.h"

namespace {

// The router peer, started by the first run and ended at exit.
testsupport::NodePeer* Router(std::string* why) {
  static std::once_flag once;
  static std::unique_ptr<testsupport::NodePeer> router;
  static std::string missing;
  std::call_once(once, [] {
    missing = testsupport::NodePeer::Missing();
    if (!missing.empty()) return;
    try {
      router = std::make_unique<testsupport::NodePeer>(
          "router.js", std::vector<std::string>{"--cloud", "bench", "--token", "t", "--echo", "echo"});
    } catch (const std::exception& e) {
      missing = e.what();
    }
  });
  *why = missing;
  return router.get();
}

void CloudRoundTrip(benchmark::State& state) {
  std::string why;
  testsupport::NodePeer* router = Router(&why);
  if (!router) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string api = router->TokenService();
  auto [conn, err] = communication::OpenIoTConnection("bench", "echo", "", "t", api);
  if (err) {
    state.SkipWithError(err->Message().c_str());
    return;
  }
  const std::vector<std::string> line{"/1 0 07 get pos:" + std::to_string(state.thread_index())};
  std::string back;
  for (auto _ : state) {
    if (auto werr = conn->WriteLines(line)) {
      state.SkipWithError(werr->Error().c_str());
      break;
    }
    if (auto rerr = conn->ReadLine(&back)) {
      state.SkipWithError(rerr->Error().c_str());
      break;
    }
    if (back != line[0]) {
      state.SkipWithError(("another line came back: " + back).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)conn->Close();
}
BENCHMARK(CloudRoundTrip)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
