// Media files that tests make with the ffmpeg program at fixture time, and
// the helper programs this test process started.
#pragma once
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Runs `ffmpeg ... <args> out`; true when it made the file.
inline bool MakeMedia(const std::string& args, const std::filesystem::path& out) {
  const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " '" + out.string() + "'";
  return std::system(command.c_str()) == 0 && std::filesystem::exists(out);
}

// The media set of the link tests, in `folder`:
//   clip.mp4   2 s of 320x240 H.264 at 30 frames a second whose luma is 4 x
//              the frame number (drawn full range, so it comes back as the
//              same 8-bit value), with a 440 Hz AAC tone and the title "Fixture"
//   tone.wav   1 s of a 440 Hz tone, 48 kHz mono
//   tone.flac  1 s of a 1 kHz tone, 44.1 kHz mono
//   notes.mp4  a text file posing as media
inline bool MakeMediaSet(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "notes.mp4") << "not a movie\n";
  return MakeMedia(
             "-f lavfi -i \"color=c=black:s=320x240:r=30:d=2,format=gray,geq=lum='N*4'\" "
             "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 "
             "-c:v libx264 -qp 0 -g 15 -pix_fmt yuv420p -c:a aac -shortest -metadata title=Fixture",
             folder / "clip.mp4") &&
         MakeMedia("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -c:a pcm_s16le", folder / "tone.wav") &&
         MakeMedia("-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=1 -c:a flac", folder / "tone.flac");
}

// The process ids of this process's living children that run `program` (a
// helper's file name).
inline std::vector<pid_t> HelperChildren(const std::string& helper) {
  namespace fs = std::filesystem;
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    long parent = 0;
    rest >> state >> parent;
    std::ifstream cmdline(e.path() / "cmdline");
    std::string program;
    std::getline(cmdline, program, '\0');
    if (parent == ::getpid() && fs::path(program).filename() == helper && state != 'Z') out.push_back(std::stoi(pid));
  }
  return out;
}

// Sends `signal` to this process's living children that run `program`; how many.
inline int SignalHelperChildren(const std::string& helper, int signal) {
  int sent = 0;
  for (const pid_t pid : HelperChildren(helper)) {
    ::kill(pid, signal);
    ++sent;
  }
  return sent;
}

inline int SignalMediaServers(int signal) { return SignalHelperChildren("vistarix-mediaserver", signal); }
