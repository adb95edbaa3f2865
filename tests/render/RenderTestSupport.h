// Shared pieces of the render session tests: clip records built from
// seconds, and planar buffers.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "model/ClipEntry.h"
#include "model/QXLayerPropertyUpdate.h"
#include "tovmediatypes/MediaTypes.h"

namespace rendertest {

constexpr int64_t kTPS = tovmediatypes::kTicksPerSecond;

// A clip record in milliseconds: placed at `start`, using [in, out) of its
// own time. Keys are added in clip-local milliseconds.
struct ClipRecord {
  std::unique_ptr<QXTrackClipInfo> info{new QXTrackClipInfo()};  // all zero
  ClipRecord(int64_t startMs, int64_t inMs, int64_t outMs) {
    info->startTime = {startMs, 1000};
    info->inTime = {inMs, 1000};
    info->outTime = {outMs, 1000};
  }
  // A key with the curve y values y1, y2 (between y0 = 0 and y3 = 1).
  ClipRecord& Key(QXKeyframeType type, int64_t ms, float value, bool linear = true, float y1 = 0.25f,
                  float y2 = 0.75f) {
    QXKeyframe& k = info->keyframes[info->keyframeCount++];
    k.type = type;
    k.time = {ms, 1000};
    k.value[0] = value;
    k.linear = linear;
    k.c1x = 0.25f;
    k.c2x = 0.75f;
    k.c1y = y1;
    k.c2y = y2;
    return *this;
  }
  ClipRecord& Volume(int64_t ms, float value, bool linear = true, float y1 = 0.25f, float y2 = 0.75f) {
    return Key(kQXKeyframeVolume, ms, value, linear, y1, y2);
  }
};

inline Vistarix::QXLayerProperties LayerDefaults(const char* name, float width = 640, float height = 360) {
  Vistarix::QXLayerProperties p;
  Vistarix::QXLayerPropertyUpdate::GetDefaultProperties(p, width, height);
  p.mName = name;
  return p;
}

// An entry without a clip of the given kind.
inline boost::shared_ptr<Vistarix::ClipEntry> Entry(const ClipRecord& r, uint32_t kind, const char* name = "layer") {
  return Vistarix::ClipEntry::Create(boost::shared_ptr<Vistarix::QXBaseSequence>(), r.info.get(), LayerDefaults(name),
                                     kind);
}

// Planar buffers of `channels` x `count` floats, each filled with `value`.
struct Planar {
  Planar(int channels, int64_t count, float value = 0.0f)
      : data(size_t(channels), std::vector<float>(size_t(count), value)) {
    for (auto& d : data) pointers.push_back(d.data());
  }
  float** get() { return pointers.data(); }
  std::vector<std::vector<float>> data;
  std::vector<float*> pointers;
};

}  // namespace rendertest
