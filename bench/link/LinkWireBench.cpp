// Link messages through the wire format and the JSON text codec, in
// messages per second: a source description (the OpenFile / GetSource
// answer) and a call carrying a 100-element array.
#include <benchmark/benchmark.h>

#include "link/WireFormat.h"

using namespace tovcore::serialization;

namespace {

// Builds the one record that both source benchmarks convert, so writing and reading are measured
// on the same fields. The two GUIDs are new on each call, so the callers build it once, ahead of
// their timed loops.
corvane::SourceInfo SampleSource() {
  corvane::SourceInfo s;
  s.mParentProjectFile = tovcore::filesupport::File(u"/Users/someone/Shows/Summer holiday.tamu");
  s.mName = u"Summer holiday";
  s.mID = tovcore::utility::Guid::CreateUnique();
  // 1001 * 900 over 30000 is 900900/30000, or 30.03.
  s.mDuration = corvane::RationalTime(1001 * 900, 30000);
  s.mPixelAspectRatio = tovmediatypes::PixelAspectRatio(1, 1);
  s.mFrameSize = tovcore::geom::RectT<int>(0, 0, 1920, 1080);
  s.mFrameRate = tovmediatypes::FrameRate(8475667200);
  s.mPixelFormatList = {tovmediatypes::kPixelFormat_BGRA_4444_8u};
  s.mFieldType = 0;
  s.mAudioChannelLayout = {1, 2};
  s.mAudioSampleRate = tovmediatypes::FrameRate(5292000);
  s.mInitialContentState = tovcore::utility::Guid::CreateUnique();
  s.mHasAudio = s.mHasVideo = true;
  // Copies the duration, so it has to come after mDuration is set.
  s.mWorkOutPoint = s.mDuration;
  return s;
}

// A call whose one parameter is an array of 100 elements of mixed kinds:
// integers, doubles, texts and small objects.
JSONValuePtr ArrayMessage() {
  JSONValuePtr array = NewArray();
  for (int i = 0; i < 100; ++i) {
    // The remainder picks the kind, giving 25 elements of each: i = 4 adds the integer -4000, i =
    // 5 the double 0.5, i = 6 the text "element 6", and i = 7 a pixel format.
    switch (i % 4) {
      case 0:
        AppendToArray(*array, NewInt(-1000 * i));
        break;
      case 1:
        AppendToArray(*array, NewDouble(i * 0.1));
        break;
      case 2:
        AppendToArray(*array, NewString("element " + std::to_string(i)));
        break;
      default:
        AppendToArray(*array,
                      JSONConvert<tovmediatypes::PixelFormat>::ToJSON(tovmediatypes::kPixelFormat_BGRA_4444_8u));
    }
  }
  // The outer array is the parameter list; without it the 100 elements would be passed as 100
  // separate parameters.
  JSONValuePtr params = NewArray();
  AppendToArray(*params, array);
  return BuildCall("com.quenra.corvane.Benchmark", params);
}

void BM_WriteSourceInfo(benchmark::State& state) {
  const corvane::SourceInfo source = SampleSource();
  size_t bytes = 0;
  for (auto _ : state) {
    // The conversion to a JSON tree sits inside the loop, so its cost is timed together with the
    // text writing.
    std::string text = WriteJSONText(*JSONConvert<corvane::SourceInfo>::ToJSON(source));
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_WriteSourceInfo);

void BM_ReadSourceInfo(benchmark::State& state) {
  const std::string text = WriteJSONText(*JSONConvert<corvane::SourceInfo>::ToJSON(SampleSource()));
  for (auto _ : state) {
    // The parsed tree is a temporary that lives until the end of this statement, long enough for
    // FromJSON to read it.
    corvane::SourceInfo source = JSONConvert<corvane::SourceInfo>::FromJSON(*ReadJSONText(text));
    benchmark::DoNotOptimize(source);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSourceInfo);

void BM_WriteArrayMessage(benchmark::State& state) {
  // Built once outside the loop, so only the text writer is timed, unlike in BM_WriteSourceInfo.
  const JSONValuePtr message = ArrayMessage();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = WriteJSONText(*message);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_WriteArrayMessage);

void BM_ReadArrayMessage(benchmark::State& state) {
  const std::string text = WriteJSONText(*ArrayMessage());
  for (auto _ : state) {
    JSONValuePtr message = ReadJSONText(text);
    std::string name;
    JSONArray params;
    // Takes apart what BuildCall put together; the array's elements stay JSON values and are not
    // converted further.
    SplitCall(*message, name, params);
    benchmark::DoNotOptimize(params);
  }
  state.SetItemsProcessed(state.iterations());
  // Every pass reads the same text, so the total is a product and needs no running sum.
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadArrayMessage);

}  // namespace

BENCHMARK_MAIN();
