/*
 * Turns preset text into EncoderPreset values and back, and keeps the built-in presets and the
 * export formats they map to. Text goes line by line through the kKeys table, whose readers each
 * check and store one value; then the required keys are checked, and Complete pairs the codecs
 * with the container and fills in the audio defaults. Preset files and built-in presets take this
 * same path, so the same rules hold for both. Failures come back as false with a reason in `why`,
 * except that a built-in preset that does not read throws.
 */
#include "encoder/EncoderPresets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "tovcore/UTF.h"

namespace vxencoder {
namespace {

// Packs the first character into the highest byte, so "avc1" gives 0x61766331. The array of five
// takes exactly four characters and the terminator; a literal of another length does not compile.
constexpr uint32_t FourCC(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
         uint32_t(uint8_t(c[3]));
}

constexpr size_t kMaxLineBytes = 1024;
// Counts UTF-8 bytes, not characters, so a name with accents reaches the bound sooner.
constexpr size_t kMaxNameBytes = 256;

// The "\r" is in the set because std::getline splits at "\n" alone; without it a file with CRLF
// line ends would carry "\r" into its values.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  // Needed for blank lines: substr with npos as its start would throw.
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// A decimal integer within [lo, hi], nothing else on the value.
bool ReadInteger(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  int64_t v = 0;
  for (char c : text) {
    // Signs, spaces and decimal points are refused here, while leading zeros pass: "0030" reads as
    // 30.
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// How each key is read into a preset; `why` names the allowed values.
struct Key {
  const char* name;
  bool required;
  bool (*read)(const std::string& value, EncoderPreset& p);
  const char* allowed;
};

// The match is exact and case-sensitive, so "MP4" is refused; `field` keeps its old value when
// nothing matches.
bool ReadChoice(const std::string& v, std::string& field, std::initializer_list<const char*> choices) {
  for (const char* c : choices) {
    if (v == c) {
      field = v;
      return true;
    }
  }
  return false;
}

bool ReadDimension(const std::string& v, int32_t& field) {
  int64_t n;
  // Both bounds are even and usable themselves; 1081 is in range but refused as odd.
  if (!ReadInteger(v, 16, 8192, n) || n % 2 != 0) return false;
  field = int32_t(n);
  return true;
}

const Key kKeys[] = {
    {"name", false,
     [](const std::string& v, EncoderPreset& p) {
       if (v.empty() || v.size() > kMaxNameBytes) return false;
       // Read as unsigned so that the bytes of multi-byte UTF-8 characters, 0x80 and up, are not
       // taken for negative values below 0x20.
       for (unsigned char c : v) {
         if (c < 0x20 || c == 0x7F) return false;
       }
       // Only well-formed UTF-8: what is read is what is shown and written back.
       std::u16string name = tovcore::UTF8to16(v);
       if (tovcore::UTF16to8(name) != v) return false;
       p.name = std::move(name);
       return true;
     },
     "UTF-8 text of 1 to 256 bytes without control characters"},
    {"container", true,
     [](const std::string& v, EncoderPreset& p) {
       return ReadChoice(v, p.container, {"mp4", "webm"});
     },
     "mp4 or webm"},
    {"video-codec", true,
     [](const std::string& v, EncoderPreset& p) {
       return ReadChoice(v, p.videoCodec, {"h264", "vp9"});
     },
     "h264 or vp9"},
    {"width", true, [](const std::string& v, EncoderPreset& p) { return ReadDimension(v, p.width); },
     "an even number from 16 to 8192"},
    {"height", true, [](const std::string& v, EncoderPreset& p) { return ReadDimension(v, p.height); },
     "an even number from 16 to 8192"},
    {"frame-rate", true,
     [](const std::string& v, EncoderPreset& p) {
       const size_t slash = v.find('/');
       int64_t n, d = 1;
       // Without a slash, npos makes substr return the whole text and d stays 1.
       if (!ReadInteger(v.substr(0, slash), 1, 240000, n)) return false;
       // The lower bound of 1 keeps a zero denominator out of the RationalTime; "30/" fails
       // because its denominator is empty.
       if (slash != std::string::npos && !ReadInteger(v.substr(slash + 1), 1, 1001, d)) return false;
       const corvane::RationalTime rate(n, d);
       // The bounds on n and d alone are too wide: 240000/1001 is about 239.76 and passes, but
       // 240000 without a denominator is refused here, as is 1/2.
       if (rate < 1 || rate > 240) return false;
       p.frameRate = rate;
       return true;
     },
     "n or n/d frames a second, 1 to 240"},
    {"video-bit-rate", true,
     [](const std::string& v, EncoderPreset& p) { return ReadInteger(v, 100000, 400000000, p.videoBitRate); },
     "100000 to 400000000"},
    {"audio-codec", false,
     [](const std::string& v, EncoderPreset& p) {
       return ReadChoice(v, p.audioCodec, {"aac", "opus"});
     },
     "aac or opus"},
    {"audio-bit-rate", false,
     [](const std::string& v, EncoderPreset& p) { return ReadInteger(v, 16000, 1024000, p.audioBitRate); },
     "16000 to 1024000"},
    {"audio-sample-rate", false,
     [](const std::string& v, EncoderPreset& p) {
       // Read into a 64-bit local because ReadInteger needs an int64_t while the field is 32 bits;
       // the range makes the narrowing lossless.
       int64_t n;
       if (!ReadInteger(v, 8000, 192000, n)) return false;
       p.audioSampleRate = int32_t(n);
       return true;
     },
     "8000 to 192000"},
    {"audio-channels", false,
     [](const std::string& v, EncoderPreset& p) {
       int64_t n;
       if (!ReadInteger(v, 1, 8, n)) return false;
       p.audioChannels = int32_t(n);
       return true;
     },
     "1 to 8"},
};

// The combinations a container takes, and the audio defaults.
bool Complete(EncoderPreset& p, std::string& why) {
  // Everything that is not mp4 is handled as webm, which holds because the container key is
  // required and its reader lets through just these two.
  const bool mp4 = p.container == "mp4";
  if (p.videoCodec != (mp4 ? "h264" : "vp9")) {
    why = p.container + " takes video-codec " + (mp4 ? "h264" : "vp9");
    return false;
  }
  const char* audio = mp4 ? "aac" : "opus";
  if (p.audioCodec.empty()) p.audioCodec = audio;
  if (p.audioCodec != audio) {
    why = p.container + " takes audio-codec " + audio;
    return false;
  }
  // Zero stands for "not given" in the numeric audio fields. That works because each of their
  // readers has a lower bound above zero, so a written 0 never gets this far.
  if (p.audioBitRate == 0) p.audioBitRate = mp4 ? 192000 : 128000;
  if (p.audioSampleRate == 0) p.audioSampleRate = 48000;
  // Tested after the default is filled in, so a webm preset without a sample rate passes with
  // 48000, while one that says 44100 is refused.
  if (p.audioCodec == "opus" && p.audioSampleRate != 48000) {
    why = "opus takes audio-sample-rate 48000";
    return false;
  }
  if (p.audioChannels == 0) p.audioChannels = 2;
  return true;
}

// The built-in presets, as preset text.
struct BuiltIn {
  const char* id;
  const char* text;
};
// The audio keys are left out, so Complete supplies them: aac at 192000 for mp4, opus at 128000
// for webm, both 48000 Hz stereo. The order matters too: an item started without a preset takes
// the first offered one of its format, which for H.264 is 2160p30 when that is available.
const BuiltIn kBuiltIns[] = {
    {"3B6E1A52-7C04-4F6B-9D21-5A0E8C1F2160",
     "name = H.264 MP4 2160p30\ncontainer = mp4\nvideo-codec = h264\nwidth = 3840\nheight = 2160\n"
     "frame-rate = 30\nvideo-bit-rate = 40000000\n"},
    {"3B6E1A52-7C04-4F6B-9D21-5A0E8C1F1080",
     "name = H.264 MP4 1080p30\ncontainer = mp4\nvideo-codec = h264\nwidth = 1920\nheight = 1080\n"
     "frame-rate = 30\nvideo-bit-rate = 12000000\n"},
    {"3B6E1A52-7C04-4F6B-9D21-5A0E8C1F0720",
     "name = H.264 MP4 720p30\ncontainer = mp4\nvideo-codec = h264\nwidth = 1280\nheight = 720\n"
     "frame-rate = 30\nvideo-bit-rate = 6000000\n"},
    {"3B6E1A52-7C04-4F6B-9D21-5A0E8C2F1080",
     "name = VP9 WebM 1080p30\ncontainer = webm\nvideo-codec = vp9\nwidth = 1920\nheight = 1080\n"
     "frame-rate = 30\nvideo-bit-rate = 8000000\n"},
};

}  // namespace

bool ParsePresetText(const std::string& text, EncoderPreset& out, std::string& why) {
  if (text.size() > kMaxPresetFileBytes) {
    why = "preset text of " + std::to_string(text.size()) + " bytes, over " + std::to_string(kMaxPresetFileBytes);
    return false;
  }
  // Values collect in a local preset, so a failure on a later line leaves the caller's `out`
  // untouched.
  EncoderPreset p;
  std::map<std::string, bool> seen;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    // Blank and comment lines count as well, so the number in a message is the line's place in the
    // text.
    ++number;
    const std::string at = "line " + std::to_string(number) + ": ";
    if (line.size() > kMaxLineBytes) {
      why = at + "longer than " + std::to_string(kMaxLineBytes) + " bytes";
      return false;
    }
    const std::string trimmed = Trim(line);
    // A "#" further along is part of the value: "width = 1920 # wide" is refused as a number.
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // Splitting at the first "=" lets a value contain more of them: "name = a=b" gives the name
    // "a=b".
    const size_t eq = trimmed.find('=');
    if (eq == std::string::npos) {
      why = at + "no \"=\"";
      return false;
    }
    const std::string key = Trim(trimmed.substr(0, eq));
    const std::string value = Trim(trimmed.substr(eq + 1));
    const Key* k = nullptr;
    for (const Key& candidate : kKeys) {
      if (key == candidate.name) k = &candidate;
    }
    if (!k) {
      why = at + "unknown key \"" + key.substr(0, 64) + "\"";
      return false;
    }
    // Looking up a new key adds it as false, which reads as not yet seen; the required-key check
    // below relies on the same behaviour.
    if (seen[key]) {
      why = at + key + " given twice";
      return false;
    }
    seen[key] = true;
    if (!k->read(value, p)) {
      why = at + key + ": \"" + value.substr(0, 64) + "\" is not " + k->allowed;
      return false;
    }
  }
  for (const Key& k : kKeys) {
    if (k.required && !seen[k.name]) {
      why = std::string(k.name) + " missing";
      return false;
    }
  }
  if (!Complete(p, why)) return false;
  out = p;
  return true;
}

// The audio settings are written out even where they came from defaults, so the text keeps its
// meaning if the defaults change. An empty name is left out, because the reader refuses an empty
// value.
std::string WritePresetText(const EncoderPreset& p) {
  std::ostringstream o;
  if (!p.name.empty()) o << "name = " << tovcore::UTF16to8(p.name) << "\n";
  o << "container = " << p.container << "\nvideo-codec = " << p.videoCodec << "\nwidth = " << p.width
    << "\nheight = " << p.height << "\nframe-rate = " << p.frameRate.numerator();
  // A whole rate is written as "30", others as a fraction such as "30000/1001"; the frame-rate
  // reader takes both.
  if (p.frameRate.denominator() != 1) o << "/" << p.frameRate.denominator();
  o << "\nvideo-bit-rate = " << p.videoBitRate << "\naudio-codec = " << p.audioCodec
    << "\naudio-bit-rate = " << p.audioBitRate << "\naudio-sample-rate = " << p.audioSampleRate
    << "\naudio-channels = " << p.audioChannels << "\n";
  return o.str();
}

bool ReadPresetFile(const std::string& path, EncoderPreset& out, std::string& why) {
  // Opened without waiting (a FIFO named as a preset never blocks), then
  // checked on what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = path + ": not a regular file";
  } else if (uint64_t(st.st_size) > kMaxPresetFileBytes) {
    why = path + ": over " + std::to_string(kMaxPresetFileBytes) + " bytes";
  } else {
    // One byte more than allowed is asked for, so a file that grows after fstat comes out as 65537
    // bytes and is refused by ParsePresetText instead of being cut off.
    text.resize(kMaxPresetFileBytes + 1);
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, &text[got], text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    text.resize(got);
    // The test below takes any text in `why` as a failure, so what the caller left in it has to
    // go.
    why.clear();
  }
  ::close(fd);
  if (!why.empty()) return false;
  if (!ParsePresetText(text, out, why)) {
    why = path + ": " + why;
    return false;
  }
  // A file without a name key is named after the last part of its path, extension included:
  // "/presets/web.txt" gives "web.txt".
  if (out.name.empty()) {
    const size_t slash = path.find_last_of('/');
    out.name = tovcore::UTF8to16(path.substr(slash == std::string::npos ? 0 : slash + 1).substr(0, kMaxNameBytes));
  }
  return true;
}

const std::vector<FormatEntry>& Formats() {
  static const std::vector<FormatEntry> formats = {
      {u"H.264 MP4", {FourCC("avc1"), FourCC("mp4 ")}, "h264", "mp4", 1},
      {u"VP9 WebM", {FourCC("vp09"), FourCC("webm")}, "vp9", "webm", 2},
  };
  return formats;
}

// Codec and container must both match. A preset that came through Complete finds its entry; one
// with empty or mismatched fields gets a default EncoderType.
corvane::EncoderType FormatOf(const EncoderPreset& preset) {
  for (const FormatEntry& f : Formats()) {
    if (preset.videoCodec == f.videoCodec && preset.container == f.container) return f.type;
  }
  return corvane::EncoderType();
}

const std::vector<EncoderPreset>& BuiltInPresets() {
  static const std::vector<EncoderPreset> presets = [] {
    std::vector<EncoderPreset> out;
    for (const BuiltIn& b : kBuiltIns) {
      EncoderPreset p;
      std::string why;
      // The table is ours: a preset that does not read is a fault of this file.
      if (!ParsePresetText(b.text, p, why)) throw std::logic_error("built-in preset: " + why);
      // The id is set after parsing because ParsePresetText assigns the whole preset, and would
      // overwrite an id set earlier with an empty one.
      tovcore::utility::Guid::Parse(b.id, std::strlen(b.id), &p.id);
      out.push_back(p);
    }
    return out;
  }();
  return presets;
}

}  // namespace vxencoder
