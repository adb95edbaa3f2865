// Frames per second through one stream prefetch queue: a producer thread
// fills it (ProcessFrame, recycling) while the benchmark thread consumes
// frame after frame. Allocations made during the run are counted, to show
// that neither side allocates per frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "render/TestSources.h"  // tests/render: the pool source
#include "render/StreamPrefetchQueue.h"

namespace {
std::atomic<int64_t> gAllocations{0};
}  // namespace

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

static void BM_QueueHandOutAndRecycle(benchmark::State& state) {
  using namespace tovplayer;
  auto* source = new testsupport::VideoPoolSource(int32_t(state.range(0)), true);
  source->SetEndFrame(int64_t(1) << 40);
  source->mMakeGuids = false;
  source->mRecordProduced = false;  // no growing list of frame numbers
  StreamPrefetchQueue<VideoFrame*> queue(source);
  queue.Start(0, 1, false, true);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    while (!done.load(std::memory_order_relaxed)) {
      VideoFrame* frame = nullptr;
      while (queue.TakeRecycledFrame(frame)) source->RecycleBuffer(frame);
      if (queue.ProcessFrame() < 0) std::this_thread::yield();
    }
  });
  int64_t next = 0;
  // Let the producer get going before counting.
  while (next < 64) {
    VideoFrame* out = nullptr;
    if (queue.GetFrameBuffer(next, &out)) ++next;
  }
  const int64_t allocationsBefore = gAllocations.load();
  const int64_t first = next;
  for (auto _ : state) {
    VideoFrame* out = nullptr;
    while (!queue.GetFrameBuffer(next, &out)) {
    }
    benchmark::DoNotOptimize(out);
    ++next;
  }
  const int64_t allocations = gAllocations.load() - allocationsBefore;
  done = true;
  producer.join();
  state.SetItemsProcessed(next - first);
  state.counters["allocs_per_frame"] = double(allocations) / double(std::max<int64_t>(1, next - first));
}
BENCHMARK(BM_QueueHandOutAndRecycle)->Arg(16)->Arg(45)->UseRealTime();

BENCHMARK_MAIN();
