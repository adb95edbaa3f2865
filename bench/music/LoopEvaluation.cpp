// Scores the music analysis on the generated loops of the evaluation set and
// measures its speed; optionally writes the loops as WAV files with their
// ground truth, and scores beat times written by another tracker.
//
//   music_loops                 scores every loop at "medium" and "fast"
//   music_loops --sweep         the same on 52 further loops (13 tempos from 82
//                               to 149 BPM, every 4/4 pattern), 3/4 loops from
//                               84 to 160 BPM and 90 s loops whose bars move
//                               two beats later after 40 s
//   music_loops --write DIR     also writes DIR/<loop>.wav and DIR/<loop>.beats
//   music_loops --beats DIR EXT scores DIR/<loop>.EXT (one beat time a line)
//                               against the ground truth at 50 ms
//   music_loops --analyse DIR T reads DIR/<loop>.wav back and analyses each at
//                               "medium" on T tasks: a whole command to time
//                               beside another tracker reading the same files
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "music/MusicLoops.h"
#include "music/MusicSignals.h"

namespace {

using namespace musictest;

void WriteWav(const std::string& path, const std::vector<float>& mono, int rate) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = static_cast<uint32_t>(mono.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (float v : mono) {
    const float c = std::max(-1.0f, std::min(1.0f, v * 0.7f));
    u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(c * 32767.0f))));
  }
}

// Reads back a file of WriteWav (16-bit mono PCM, 44-byte header); empty
// when it is not one.
std::vector<float> ReadWav(const std::string& path, int& rate) {
  std::ifstream in(path, std::ios::binary);
  char header[44];
  if (!in.read(header, sizeof header) || std::memcmp(header, "RIFF", 4) != 0 ||
      std::memcmp(header + 36, "data", 4) != 0)
    return {};
  uint32_t bytes = 0;
  std::memcpy(&rate, header + 24, 4);
  std::memcpy(&bytes, header + 40, 4);
  std::vector<int16_t> pcm(bytes / 2);
  in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  std::vector<float> mono(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) mono[i] = pcm[i] / 32768.0f;
  return mono;
}

int AnalyseFiles(const std::string& dir, int tasks) {
  for (const LoopSpec& spec : EvaluationLoops()) {
    int rate = 0;
    const std::vector<float> mono = ReadWav(dir + "/" + spec.Name() + ".wav", rate);
    if (mono.empty()) {
      std::fprintf(stderr, "%s/%s.wav: not written by --write\n", dir.c_str(), spec.Name().c_str());
      return 1;
    }
    std::vector<float> times;
    Analyse(mono, rate, "medium", times, tasks);
    std::printf("%s %zu transitions\n", spec.Name().c_str(), times.size());
  }
  return 0;
}

int ScoreOtherTracker(const std::string& dir, const std::string& ext) {
  double sumF = 0.0, sumP = 0.0, sumR = 0.0;
  int loops = 0;
  for (const LoopSpec& spec : EvaluationLoops()) {
    std::ifstream in(dir + "/" + spec.Name() + "." + ext);
    if (!in) {
      std::printf("%-32s missing\n", spec.Name().c_str());
      continue;
    }
    std::vector<double> beats;
    for (double t; in >> t;) beats.push_back(t);
    const FMeasure m = ScoreDetections(beats, LoopBeats(spec).beats, 0.05);
    std::printf("%-32s beats %4zu  P %.3f R %.3f F %.3f\n", spec.Name().c_str(), beats.size(), m.precision, m.recall,
                m.f);
    sumF += m.f;
    sumP += m.precision;
    sumR += m.recall;
    ++loops;
  }
  if (loops) std::printf("mean over %d loops: P %.3f R %.3f F %.3f\n", loops, sumP / loops, sumR / loops, sumF / loops);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string writeDir;
  if (argc >= 4 && std::strcmp(argv[1], "--beats") == 0) return ScoreOtherTracker(argv[2], argv[3]);
  if (argc >= 4 && std::strcmp(argv[1], "--analyse") == 0) return AnalyseFiles(argv[2], std::atoi(argv[3]));
  if (argc >= 3 && std::strcmp(argv[1], "--write") == 0) writeDir = argv[2];
  const bool sweep = argc >= 2 && std::strcmp(argv[1], "--sweep") == 0;

  double audioSeconds = 0.0, analysisSeconds = 0.0;
  FMeasure sums[2];
  std::vector<LoopSpec> loops = EvaluationLoops();
  if (sweep) {
    loops.clear();
    int i = 0;
    for (double bpm : {82.0, 85.5, 91.3, 97.0, 103.0, 108.4, 112.7, 118.0, 126.0, 131.7, 137.0, 145.5, 149.0})
      for (int p = 0; p < 4; ++p) {
        LoopSpec spec;
        spec.pattern = static_cast<DrumPattern>(p);
        spec.bpm = bpm;
        spec.rate = (i % 2) ? 48000 : 44100;
        spec.swing = (i % 5 == 3) ? 2.0 / 3 : 0.5;
        spec.lead = 0.07 * (i % 7);
        ++i;
        loops.push_back(spec);
      }
    for (double bpm : {84.0, 92.0, 100.0, 110.0, 120.0, 132.0, 140.0, 150.0, 160.0}) {
      LoopSpec spec;
      spec.pattern = DrumPattern::kWaltz;
      spec.bpm = bpm;
      spec.rate = (i++ % 2) ? 48000 : 44100;
      loops.push_back(spec);
    }
    for (double bpm : {96.0, 124.0, 128.0, 132.0})
      for (int p = 0; p < 4; ++p) {
        LoopSpec spec;
        spec.pattern = static_cast<DrumPattern>(p);
        spec.bpm = bpm;
        spec.rate = 48000;
        spec.seconds = 90.0;
        spec.shiftAt = 40.0;
        spec.shiftBeats = 2;
        loops.push_back(spec);
      }
  }
  for (const LoopSpec& spec : loops) {
    const std::vector<float> mono = MakeLoop(spec);
    if (!writeDir.empty()) {
      WriteWav(writeDir + "/" + spec.Name() + ".wav", mono, spec.rate);
      std::ofstream truth(writeDir + "/" + spec.Name() + ".beats");
      for (double t : LoopBeats(spec).beats) truth << t << "\n";
    }
    TamuSync sync;
    std::vector<float> times;
    const auto start = std::chrono::steady_clock::now();
    Analyse(mono, spec.rate, "medium", times, 4, &sync);
    analysisSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    audioSeconds += spec.seconds;
    const TransitionScore medium = ScoreTransitions(times, spec, 0.05);
    std::vector<float> fastTimes, weights;
    sync.ProcessRequest("fast", {}, fastTimes, weights);
    const TransitionScore fast = ScoreTransitions(fastTimes, spec, 0.05);
    // The transitions as beat detections: precision on the beats, recall of
    // one measure's first beat in every (2 to 8) beats by design.
    int k = 0;
    for (const std::vector<float>* list : {&times, &fastTimes}) {
      // The closing transition marks the end of the piece, not a beat.
      const std::vector<double> detections(list->begin(), list->empty() ? list->end() : list->end() - 1);
      const FMeasure m = ScoreDetections(detections, LoopBeats(spec).beats, 0.05);
      sums[k].precision += m.precision;
      sums[k].recall += m.recall;
      sums[k++].f += m.f;
    }
    std::printf(
        "%-32s medium: n %3d beat %5.1f%% bar %5.1f%% worst %5.1f ms median %+5.1f ms | fast: n %3d beat %5.1f%% bar "
        "%5.1f%% 1/3 %5.1f%% worst %5.1f ms median %+5.1f ms\n",
        spec.Name().c_str(), medium.inner, 100 * medium.onBeat, 100 * medium.onBar, 1000 * medium.worst,
        1000 * medium.medianOffset, fast.inner, 100 * fast.onBeat, 100 * fast.onBar, 100 * fast.onBeat1or3,
        1000 * fast.worst, 1000 * fast.medianOffset);
  }
  const double n = static_cast<double>(loops.size());
  for (int i = 0; i < 2; ++i)
    std::printf("%s transitions against all beats at 50 ms: P %.3f R %.3f F %.3f\n", i ? "fast" : "medium",
                sums[i].precision / n, sums[i].recall / n, sums[i].f / n);
  std::printf("analysis (4 tasks, feed and medium pace): %.0f times real time\n", audioSeconds / analysisSeconds);
  return 0;
}
