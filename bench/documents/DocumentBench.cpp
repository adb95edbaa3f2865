// Reading slideshow documents from memory: the realistic document of the
// tests and a generated one of about 1 MB, each against the JSON parse alone
// on the same text (the reader's own cost is the difference).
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

void ReadDocument(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto sequence = Vistarix::QXSequence::Create(boost::rational<long long>(0, 1), nullptr, nullptr);
    sequence->CreateSequenceFromMemory(text.c_str(), uint32_t(text.size()));
    benchmark::DoNotOptimize(sequence->GetTrackCount());
    // Opening is timed; letting the sequence go is not.
    state.PauseTiming();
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

void BM_ReadRealistic(benchmark::State& s) { ReadDocument(s, Realistic()); }
void BM_ParseRealistic(benchmark::State& s) { ParseOnly(s, Realistic()); }
void BM_Read1MB(benchmark::State& s) { ReadDocument(s, OneMegabyte()); }
void BM_Parse1MB(benchmark::State& s) { ParseOnly(s, OneMegabyte()); }

BENCHMARK(BM_ReadRealistic)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ParseRealistic)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Read1MB)->Threads(1)->Threads(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parse1MB)->Threads(1)->Threads(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
