// Request/answer round trips on loopback through the message layer and a
// typed adapter (one GUID and one rational parameter, {"value": GUID}
// answer), with 1 and 8 clients each waiting for its answer before the next
// request. Counters: requests per second over all clients, and the median
// round-trip time in microseconds.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "link/MessageHandlerAdapters.h"
#include "tovmarshal/RPCClient.h"
#include "tovmarshal/RPCServer.h"

using namespace tovcore::serialization;

namespace {

struct Server {
  tovmarshal::MessageRegistrar registrar;
  tovtransport::SocketTransportPtr transport = tovtransport::SocketTransport::Create(2);
  boost::shared_ptr<tovtransport::SocketTransport::Server> server = transport->ServerStart(0, true);
  boost::shared_ptr<tovmarshal::RPCServer> rpc;
  Server() {
    boost::function<void(tovmarshal::Responder&, const tovcore::utility::Guid&, const boost::rational<long long>&)> f =
        [](tovmarshal::Responder& r, const tovcore::utility::Guid& g, const boost::rational<long long>&) {
          r.SendResult(g);
        };
    tovmarshal::RegisterRequest("com.quenra.corvane.RenderAudioAtTime", f, this, registrar);
    rpc = boost::make_shared<tovmarshal::RPCServer>(server, u"ServerUnknown", &registrar);
  }
};

Server* sServer = nullptr;

void BM_RoundTrip(benchmark::State& state) {
  auto client = tovmarshal::RPCClient::Connect(sServer->server->GetAddress(), sServer->server->GetPort());
  JSONValuePtr params = NewArray();
  AppendToArray(*params, NewString(tovcore::utility::Guid::CreateUnique().ToUTF8String()));
  JSONValuePtr time = NewObject();
  AddToObject(*time, "value", NewInt(1001));
  AddToObject(*time, "scale", NewInt(30000));
  AppendToArray(*params, time);
  const JSONValuePtr call = BuildCall("com.quenra.corvane.RenderAudioAtTime", params);

  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(m);
      answered = false;
    }
    auto done = [&] {
      std::lock_guard<std::mutex> lock(m);
      answered = true;
      cv.notify_one();
    };
    client->SendRequest(
        call, [&](const JSONValuePtr&, int64_t) { done(); }, [&](int, const std::u16string&, int64_t) { done(); }, 0);
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return answered; });
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  client.reset();
  // The median of this thread's round trips; the report averages the
  // threads' medians.
  if (!latencies.empty()) {
    std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2, latencies.end());
    state.counters["median_us"] = benchmark::Counter(latencies[latencies.size() / 2], benchmark::Counter::kAvgThreads);
  }
  // Summed over the threads: requests per second of all clients together.
  state.counters["requests_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RoundTripSetup(const benchmark::State&) { sServer = new Server(); }

void BM_RoundTripTeardown(const benchmark::State&) {
  delete sServer;
  sServer = nullptr;
}

}  // namespace

BENCHMARK(BM_RoundTrip)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Setup(BM_RoundTripSetup)
    ->Teardown(BM_RoundTripTeardown);
BENCHMARK_MAIN();
