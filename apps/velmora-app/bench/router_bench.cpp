// Cost of one synchronous command through the router: lookup, argument
// reading and reply.
#include <benchmark/benchmark.h>

#include "lib/router.h"

namespace {

using velmora::app::Json;

void BM_SyncCommand(benchmark::State& state) {
  // The runtime and the router are built once, ahead of the loop, so the timing covers only the
  // calls.
  velmora::app::Managed managed;
  managed.app_state = std::make_shared<velmora::app::AppState>();
  common::Runtime runtime({.workers = 1});
  velmora::app::Router router(managed, runtime);
  router.add<double>("player_seek", velmora::app::Run::Sync, {"seconds"},
                     [](velmora::app::Context&, double s) -> velmora::app::Reply { return Json(s); });
  const Json args = {{"seconds", 12.5}};
  for (auto _ : state) {
    Json out;
    // The reply lambda writes into this iteration's out by reference, so it has to run before
    // invoke returns. Registering the command as Run::Sync provides that.
    router.invoke({"player_seek", args, [&out](velmora::app::Reply r) { out = std::move(*r); }}, nullptr);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SyncCommand);

}  // namespace

BENCHMARK_MAIN();
