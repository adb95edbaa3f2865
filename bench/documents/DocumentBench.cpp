// Reading slideshow documents from memory: the realistic document of the
// tests and a generated one of about 1 MB, each against Boost's read_json of
// the same text (the reader's own cost is the difference), on one thread and
// on four; and wide documents (10,000 sublayers under one layer, 10,000
// segments moving in or pushed) against as many plain segments, which show
// whether a reading stays linear in the width of a document.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "model/QXSequence.h"

namespace {

std::string RealisticDocument() {
  std::ifstream in(std::string(VX_TEST_DATA_DIR) + "/slideshow/show.json");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// About `bytes` of document: segments of a photo with two animations each,
// every segment with its own layer tree in the document's map.
std::string GeneratedDocument(size_t bytes) {
  std::ostringstream map, segments;
  int n = 0;
  while (size_t(map.tellp()) + size_t(segments.tellp()) < bytes) {
    char guid[40];
    std::snprintf(guid, sizeof guid, "6F1C2A9E-3B7D-4E5A-9C21-%012X", n);
    if (n) map << ",\n", segments << ",\n";
    map << "\"" << guid << "\": {\"bounds\": {\"width\": \"$width\", \"height\": \"$height\"}, "
        << "\"position\": {\"x\": \"$centerX\", \"y\": \"$centerY\"}, \"masksToBounds\": true, \"sublayers\": [{"
        << "\"bounds\": {\"width\": \"$zoomWidth\", \"height\": \"$zoomHeight\"}, "
        << "\"position\": {\"x\": \"$centerX\", \"y\": \"$centerY\"}, \"contentsGravityFill\": true, "
        << "\"contents\": {\"type\": \"photo\", \"asset\": \"$photo\"}, \"animations\": ["
        << "{\"keyPath\": \"transform.scale\", \"fromValue\": 1.0, \"toValue\": 1.1, \"beginTime\": 0.0, "
        << "\"duration\": 4.0, \"timingFunction\": \"easeInOut\"}, "
        << "{\"keyPath\": \"position.x\", \"fromValue\": \"$centerX\", \"toValue\": 600, \"beginTime\": 0.0, "
        << "\"duration\": 4.0, \"timingFunction\": \"linear\"}]}]}";
    segments << "{\"beginTime\": " << 4 * n << ", \"duration\": 4.0, \"layerTree\": \"" << guid
             << "\", \"parameters\": {\"$photo\": \"photos/p" << n << ".jpg\"}, "
             << "\"transition\": {\"type\": \"fade\", \"subtype\": \"in\", \"duration\": 1.0}}";
    ++n;
  }
  return "{\"bounds\": {\"width\": 1920, \"height\": 1080}, \"layertree_map\": {\n" + map.str() +
         "},\n\"section\": {\"segments\": [\n" + segments.str() + "]}}";
}

// `count` segments of a second each; each moving in or pushed from the
// four sides in turn when `type` is given.
std::string Segments(int count, const char* type) {
  static const char* const kSides[4] = {"fromRight", "fromTop", "fromLeft", "fromBottom"};
  std::ostringstream out;
  out << "{\"bounds\": {\"width\": 1920, \"height\": 1080}, \"section\": {\"segments\": [";
  for (int i = 0; i < count; ++i) {
    out << (i ? ",\n" : "") << "{\"beginTime\": " << i << ", \"duration\": 1";
    if (type)
      out << ", \"transition\": {\"type\": \"" << type << "\", \"subtype\": \"" << kSides[i % 4]
          << "\", \"duration\": 0.5}";
    out << "}";
  }
  out << "]}}";
  return out.str();
}

// One segment whose layer tree has `count` sublayers under its top layer.
std::string Sublayers(int count) {
  std::ostringstream out;
  out << "{\"bounds\": {\"width\": 1920, \"height\": 1080}, \"layertree_map\": "
      << "{\"6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23\": {\"sublayers\": [";
  for (int i = 0; i < count; ++i)
    out << (i ? ",\n" : "") << "{\"zPosition\": " << i % 7 << ", \"bounds\": {\"width\": 10, \"height\": 10}}";
  out << "]}}, \"section\": {\"segments\": [{\"beginTime\": 0, \"duration\": 1, "
      << "\"layerTree\": \"6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23\"}]}}";
  return out.str();
}

void ReadDocument(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto sequence = Vistarix::QXSequence::Create(boost::rational<long long>(0, 1), nullptr, nullptr);
    sequence->CreateSequenceFromMemory(text.c_str(), uint32_t(text.size()));
    benchmark::DoNotOptimize(sequence->GetTrackCount());
    // Opening is timed; letting the sequence go is not. It goes here, once
    // its open notification has run, rather than in that task on the
    // sequence executor: one executor freeing every thread's sequences
    // would be a point all readers share that a host, which keeps its
    // sequences while it shows them, does not meet.
    state.PauseTiming();
    if (const auto executor = Vistarix::QXBaseSequence::GetSequenceExecutor()) executor->WaitForAll();
    sequence.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["doc_bytes"] = double(text.size());
}

void ParseOnly(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    benchmark::DoNotOptimize(tree.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

const std::string& Realistic() {
  static const std::string text = RealisticDocument();
  return text;
}
const std::string& OneMegabyte() {
  static const std::string text = GeneratedDocument(1 << 20);
  return text;
}

constexpr int kWide = 10000;
const std::string& PlainSegments() {
  static const std::string text = Segments(kWide, nullptr);
  return text;
}
const std::string& MoveIns() {
  static const std::string text = Segments(kWide, "moveIn");
  return text;
}
const std::string& Pushes() {
  static const std::string text = Segments(kWide, "push");
  return text;
}
const std::string& WideSublayers() {
  static const std::string text = Sublayers(kWide);
  return text;
}

void BM_ReadRealistic(benchmark::State& s) { ReadDocument(s, Realistic()); }
void BM_ParseRealistic(benchmark::State& s) { ParseOnly(s, Realistic()); }
void BM_Read1MB(benchmark::State& s) { ReadDocument(s, OneMegabyte()); }
void BM_Parse1MB(benchmark::State& s) { ParseOnly(s, OneMegabyte()); }

void BM_Read10kPlainSegments(benchmark::State& s) { ReadDocument(s, PlainSegments()); }
void BM_Read10kSublayers(benchmark::State& s) { ReadDocument(s, WideSublayers()); }
void BM_Read10kMoveIns(benchmark::State& s) { ReadDocument(s, MoveIns()); }
void BM_Read10kPushes(benchmark::State& s) { ReadDocument(s, Pushes()); }

BENCHMARK(BM_ReadRealistic)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ParseRealistic)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Read1MB)->Threads(1)->Threads(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parse1MB)->Threads(1)->Threads(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read10kPlainSegments)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read10kSublayers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read10kMoveIns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read10kPushes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
