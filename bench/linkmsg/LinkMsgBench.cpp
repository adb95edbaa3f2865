// Request/answer round trips on loopback through the message layer and a
// typed adapter (one GUID and one rational parameter, {"value": GUID}
// answer), with 1 and 8 clients each waiting for its answer before the next
// request; the same with the engine's own link server (ServerImpl, its
// registrar and handlers) answering ConnectToServer with its ServerInfo
// record; beside them, the ceiling: a plain Boost.Asio echo server (two I/O
// threads, like the transport's server) answering frames of the same sizes
// to blocking clients. Counters: round trips per second over all clients,
// the median round-trip time in microseconds, and the wake-ups a round trip
// costs (the voluntary context switches of every thread of the process,
// clients and servers together, over the run) and the CPU time it costs
// the whole process.
#include <semaphore.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "link/MessageHandlerAdapters.h"
#include "link/ServerImpl.h"
#include "tovmarshal/MessageFrames.h"
#include "tovmarshal/RPCClient.h"
#include "tovmarshal/RPCServer.h"

using namespace tovcore::serialization;
using boost::asio::ip::tcp;

namespace {

const char kMessage[] = "com.quenra.corvane.RenderAudioAtTime";

JSONValuePtr MakeParams() {
  JSONValuePtr params = NewArray();
  AppendToArray(*params, NewString(tovcore::utility::Guid::CreateUnique().ToUTF8String()));
  JSONValuePtr time = NewObject();
  AddToObject(*time, "value", NewInt(1001));
  AddToObject(*time, "scale", NewInt(30000));
  AppendToArray(*params, time);
  return params;
}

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
    tovmarshal::RegisterRequest(kMessage, f, this, registrar);
    rpc = boost::make_shared<tovmarshal::RPCServer>(server, u"ServerUnknown", &registrar);
  }
};

// Voluntary context switches of the whole process so far, threads that
// have ended included: each is a thread that blocked and was woken again.
uint64_t ProcessWakeups() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return uint64_t(usage.ru_nvcsw);
}

// CPU time of the whole process so far, in microseconds.
double ProcessCPUMicroseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// Round-trip times of one thread, and the counters they make.
struct Latencies {
  explicit Latencies(const benchmark::State& state) : first(state.thread_index() == 0) {
    if (first) {
      wakeupsAtStart = ProcessWakeups();
      cpuAtStart = ProcessCPUMicroseconds();
    }
  }
  bool first;
  uint64_t wakeupsAtStart = 0;
  double cpuAtStart = 0;
  std::vector<double> us;
  void Add(std::chrono::steady_clock::time_point start) {
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  void Report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    // The median of this thread's round trips; the report averages the
    // threads' medians.
    if (!us.empty()) {
      std::sort(us.begin(), us.end());
      state.counters["median_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
      state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
    }
    // Summed over the threads: round trips per second of all clients together.
    state.counters["round_trips_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // Counted once, by the first thread, over every thread's round trips
    // (each runs as many).
    if (first && state.iterations() > 0) {
      const double trips = double(state.iterations() * uint64_t(state.threads()));
      state.counters["wakeups_per_rt"] = double(ProcessWakeups() - wakeupsAtStart) / trips;
      state.counters["cpu_us_per_rt"] = (ProcessCPUMicroseconds() - cpuAtStart) / trips;
    }
  }
};

Server* sServer = nullptr;

// Round trips of `call` to the RPC server at `endpoint`, each waited for.
void RoundTrips(benchmark::State& state, const std::string& address, uint16_t port, const JSONValuePtr& call) {
  auto client = tovmarshal::RPCClient::Connect(address, port);
  // The answer's callback posts, the loop waits: a semaphore makes one
  // wake-up call and one wait per answer, where a condition variable's
  // mutex, taken again as contended after the wait, costs a third call.
  sem_t answered;
  ::sem_init(&answered, 0, 0);
  Latencies latencies(state);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    client->SendRequest(
        call, [&](const JSONValuePtr&, int64_t) { ::sem_post(&answered); },
        [&](int, const std::u16string&, int64_t) { ::sem_post(&answered); }, 0);
    while (::sem_wait(&answered) != 0) {
    }
    latencies.Add(start);
  }
  client.reset();
  ::sem_destroy(&answered);
  latencies.Report(state);
}

void BM_MessageLayer(benchmark::State& state) {
  RoundTrips(state, sServer->server->GetAddress(), sServer->server->GetPort(), BuildCall(kMessage, MakeParams()));
}

Vistarix::ServerImpl* sLinkServer = nullptr;

void BM_LinkServer(benchmark::State& state) {
  JSONValuePtr params = NewArray();
  AppendToArray(*params, NewString("Encoder"));
  AppendToArray(*params, NewString(tovcore::utility::Guid::CreateUnique().ToUTF8String()));
  const auto endpoint = sLinkServer->GetEndpoint();
  RoundTrips(state, endpoint.mAddress, endpoint.mPort, BuildCall("com.quenra.corvane.ConnectToServer", params));
}

// ---- the ceiling: frames of the same sizes through plain Boost.Asio ----

// The sizes of the message layer's request and answer frames for the call
// measured above.
size_t RequestFrameBytes() {
  JSONArray params = AsArray(*MakeParams());
  return tovmarshal::WriteRequestFrame(1, kMessage, params).size();
}
size_t AnswerFrameBytes() {
  JSONValuePtr result = NewObject();
  AddToObject(*result, "value", NewString(tovcore::utility::Guid::CreateUnique().ToUTF8String()));
  return tovmarshal::WriteResultFrame(1, result).size();
}

// Reads length-prefixed frames and answers each with a frame of
// `answerBytes`, one connection per strand, on two I/O threads.
class EchoServer {
 public:
  explicit EchoServer(size_t answerBytes)
      : mAnswer(tovtransport::FrameHeader(answerBytes) + std::string(answerBytes, 'a')) {
    mAcceptor.open(tcp::v4());
    mAcceptor.set_option(tcp::acceptor::reuse_address(true));
    mAcceptor.bind({boost::asio::ip::address_v4::loopback(), 0});
    mAcceptor.listen();
    Accept();
    for (int i = 0; i < 2; ++i) mThreads.emplace_back([this] { mIO.run(); });
  }
  ~EchoServer() {
    mIO.stop();
    for (auto& t : mThreads) t.join();
  }
  uint16_t Port() const { return mAcceptor.local_endpoint().port(); }

 private:
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket s, const std::string& answer)
        : socket(std::move(s)), strand(boost::asio::make_strand(socket.get_executor())), answer(answer) {}
    void ReadHeader() {
      auto self = shared_from_this();
      boost::asio::async_read(socket, boost::asio::buffer(header, 4),
                              boost::asio::bind_executor(strand, [self](boost::system::error_code ec, size_t) {
                                if (ec) return;
                                const uint32_t n = (uint32_t(self->header[0]) << 24) |
                                                   (uint32_t(self->header[1]) << 16) |
                                                   (uint32_t(self->header[2]) << 8) | uint32_t(self->header[3]);
                                self->body.resize(n);
                                self->ReadBody();
                              }));
    }
    void ReadBody() {
      auto self = shared_from_this();
      boost::asio::async_read(
          socket, boost::asio::buffer(body),
          boost::asio::bind_executor(strand, [self](boost::system::error_code ec, size_t) {
            if (ec) return;
            boost::asio::async_write(
                self->socket, boost::asio::buffer(self->answer),
                boost::asio::bind_executor(self->strand, [self](boost::system::error_code ec2, size_t) {
                  if (!ec2) self->ReadHeader();
                }));
          }));
    }
    tcp::socket socket;
    boost::asio::strand<tcp::socket::executor_type> strand;
    const std::string& answer;
    unsigned char header[4];
    std::string body;
  };

  void Accept() {
    mAcceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Connection>(std::move(socket), mAnswer)->ReadHeader();
      Accept();
    });
  }

  const std::string mAnswer;
  boost::asio::io_context mIO;
  tcp::acceptor mAcceptor{mIO};
  std::vector<std::thread> mThreads;
};

EchoServer* sEcho = nullptr;

void BM_AsioEcho(benchmark::State& state) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), sEcho->Port()});
  socket.set_option(tcp::no_delay(true));
  const size_t requestBytes = RequestFrameBytes() - 4;
  const std::string request = tovtransport::FrameHeader(requestBytes) + std::string(requestBytes, 'r');
  std::string answer(AnswerFrameBytes(), '\0');
  Latencies latencies(state);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    boost::asio::write(socket, boost::asio::buffer(request));
    boost::asio::read(socket, boost::asio::buffer(&answer[0], answer.size()));
    latencies.Add(start);
  }
  latencies.Report(state);
}

void BM_MessageLayerSetup(const benchmark::State&) { sServer = new Server(); }
void BM_MessageLayerTeardown(const benchmark::State&) {
  delete sServer;
  sServer = nullptr;
}
void BM_LinkServerSetup(const benchmark::State&) {
  sLinkServer = new Vistarix::ServerImpl(u"Bench", {{u"slideshow", u"Vistarix slideshow"}});
}
void BM_LinkServerTeardown(const benchmark::State&) {
  delete sLinkServer;
  sLinkServer = nullptr;
}
void BM_AsioEchoSetup(const benchmark::State&) { sEcho = new EchoServer(AnswerFrameBytes() - 4); }
void BM_AsioEchoTeardown(const benchmark::State&) {
  delete sEcho;
  sEcho = nullptr;
}

}  // namespace

BENCHMARK(BM_MessageLayer)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Setup(BM_MessageLayerSetup)
    ->Teardown(BM_MessageLayerTeardown);
BENCHMARK(BM_LinkServer)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Setup(BM_LinkServerSetup)
    ->Teardown(BM_LinkServerTeardown);
BENCHMARK(BM_AsioEcho)->Threads(1)->Threads(8)->UseRealTime()->Setup(BM_AsioEchoSetup)->Teardown(BM_AsioEchoTeardown);
BENCHMARK_MAIN();
