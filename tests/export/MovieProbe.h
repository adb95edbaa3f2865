// What the export tests read back from a movie file with the ffmpeg programs:
// its streams (ffprobe, frames counted by decoding), chosen frames decoded to
// B, G, R, A bytes, and its first audio stream decoded to mono floats.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace exporttest {

// Runs a shell command; its standard output, and in *status its exit status.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int code = ::pclose(pipe);
  if (status) *status = code;
  return out;
}

inline std::string Quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct StreamFacts {
  bool present = false;
  std::string codec;
  int width = 0, height = 0;
  long frames = -1;  // decoded frames of a video stream
  double duration = -1;
  int sampleRate = 0, channels = 0;
  std::string frameRate;  // "30/1"
  // The colour description of a video stream as ffprobe names it ("bt709",
  // "tv"); empty when the stream carries none.
  std::string primaries, transfer, matrix, range;
};

struct MovieFacts {
  bool read = false;
  double duration = -1;
  StreamFacts video, audio;
};

// The streams of `movie` as ffprobe reports them.
inline MovieFacts Probe(const std::filesystem::path& movie) {
  MovieFacts facts;
  int status = 0;
  const std::string text = RunCommand(
      "ffprobe -v error -count_frames -show_entries "
      "format=duration:stream=codec_type,codec_name,width,height,nb_read_frames,duration,sample_rate,channels,"
      "avg_frame_rate,color_primaries,color_transfer,color_space,color_range -of json " +
          Quoted(movie),
      &status);
  if (status != 0) return facts;
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return facts;
  auto number = [](const nlohmann::json& o, const char* key, double fallback) {
    if (!o.contains(key)) return fallback;
    const nlohmann::json& v = o[key];
    return v.is_number() ? v.get<double>() : v.is_string() ? std::atof(v.get<std::string>().c_str()) : fallback;
  };
  facts.read = true;
  facts.duration = number(j.value("format", nlohmann::json::object()), "duration", -1);
  for (const nlohmann::json& s : j.value("streams", nlohmann::json::array())) {
    StreamFacts& f = s.value("codec_type", "") == "video" ? facts.video : facts.audio;
    if (f.present) continue;
    f.present = true;
    f.codec = s.value("codec_name", "");
    f.width = int(number(s, "width", 0));
    f.height = int(number(s, "height", 0));
    f.frames = long(number(s, "nb_read_frames", -1));
    f.duration = number(s, "duration", -1);
    f.sampleRate = int(number(s, "sample_rate", 0));
    f.channels = int(number(s, "channels", 0));
    f.frameRate = s.value("avg_frame_rate", "");
    f.primaries = s.value("color_primaries", "");
    f.transfer = s.value("color_transfer", "");
    f.matrix = s.value("color_space", "");
    f.range = s.value("color_range", "");
  }
  return facts;
}

// Frames of a picture, B, G, R, A bytes, top row first.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> bgra;
  const uint8_t* At(int x, int y) const { return &bgra[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

// The video frames numbered `frames` (ascending) of `movie`, decoded at its
// size; empty when ffmpeg fails or gives fewer.
inline std::vector<Picture> DecodeFrames(const std::filesystem::path& movie, const std::vector<int>& frames, int width,
                                         int height, const std::filesystem::path& scratch) {
  std::string select;
  for (int n : frames) select += (select.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(n) + ")";
  const std::filesystem::path raw = scratch / "frames.bgra";
  const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -i " + Quoted(movie) +
                              " -vf \"select='" + select + "'\" -fps_mode passthrough -f rawvideo -pix_fmt bgra " +
                              Quoted(raw);
  if (std::system(command.c_str()) != 0) return {};
  const std::vector<uint8_t> bytes = ReadBytes(raw);
  const size_t each = size_t(width) * size_t(height) * 4;
  if (bytes.size() != each * frames.size()) return {};
  std::vector<Picture> out(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    out[i].width = width;
    out[i].height = height;
    out[i].bgra.assign(bytes.begin() + long(i * each), bytes.begin() + long((i + 1) * each));
  }
  return out;
}

// The first channel of the first audio stream of `movie`, floats at `rate`.
inline std::vector<float> DecodeAudio(const std::filesystem::path& movie, int rate,
                                      const std::filesystem::path& scratch) {
  const std::filesystem::path raw = scratch / "audio.f32";
  const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -i " + Quoted(movie) +
                              " -map 0:a:0 -af 'pan=mono|c0=c0' -ar " + std::to_string(rate) + " -f f32le " + Quoted(raw);
  if (std::system(command.c_str()) != 0) return {};
  const std::vector<uint8_t> bytes = ReadBytes(raw);
  std::vector<float> samples(bytes.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

}  // namespace exporttest
