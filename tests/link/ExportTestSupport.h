// Shared pieces of the export frame and audio tests (and the export
// benchmark): the parameters of an export session, a clip that gives a
// sequence its frame size, and solid-colour stills.
//
// Include it first: the model's headers and the test clip declare the
// drawing parameters as the model does, before the display's declaration
// is seen.
#pragma once
#include "model/QXLayer.h"
#include "model/QXSequence.h"
#include "model/TestSequence.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/KroffTypes.h"
#include "corvane/ProcessCoordination.h"
#include "link/RenderSession.h"
#include "model/QXFrameHeader.h"
#include "model/QXStillFrame.h"

namespace exporttest {

// The parameters of an export session with a fresh GUID; the media are the caller's.
inline Vistarix::RenderSessionParams ExportSessionParams() {
  Vistarix::RenderSessionParams params;
  QXSourceInfo& s = params.mSource;
  s.id = Vistarix::ConvertGUID(tovcore::utility::Guid::CreateUnique());
  s.duration = s.currentTime = s.workInPoint = s.workOutPoint = s.startTime = {0, 1};
  s.frameRate = {1, 30};
  s.audioSampleRate = {1, 48000};
  s.pixelAspectRatio = {1, 1};
  return params;
}

inline Vistarix::RenderSession::Ptr MakeExportSession(const Vistarix::RenderSessionParams& params,
                                                      QXRenderFrameRequestProc request = nullptr,
                                                      QXRenderCancelFrameRequestProc cancel = nullptr,
                                                      void* refCon = nullptr) {
  return Vistarix::RenderSession::Make(Vistarix::HostLinkServerPtr(), params, nullptr, nullptr, nullptr, request,
                                       cancel, refCon);
}

// A video clip of a fixed size: what gives a sequence its frame size.
class SizedClip : public TestSequence {
 public:
  SizedClip(int32_t width, int32_t height)
      : TestSequence(nullptr, nullptr, Vistarix::kQXClipKind), mWidth(width), mHeight(height) {
    mSourceInfo.hasVideo = 1;
  }
  int32_t GetWidth() override { return mWidth; }
  int32_t GetHeight() override { return mHeight; }

 private:
  const int32_t mWidth, mHeight;
};

// A still of w x h pixels; `fill(x, y, bgra)` gives each pixel (y from the top).
template <class Fill>
Vistarix::QXStillFramePtr MakeStill(int w, int h, const Fill& fill) {
  const uint32_t total = uint32_t(tovmediatypes::VideoFrameHeader::kSize + size_t(w) * h * 4);
  auto* buffer = static_cast<uint8_t*>(std::calloc(1, total));
  Vistarix::WriteBGRAFrameHeader(*reinterpret_cast<tovmediatypes::VideoFrameHeader*>(buffer), total, w, h, 1, 1, 4 * w);
  uint8_t* p = buffer + tovmediatypes::VideoFrameHeader::kSize;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x, p += 4) fill(x, y, p);
  return boost::make_shared<Vistarix::QXStillFrame>(buffer, tovcore::utility::Guid::CreateUnique());
}

// What lies in shared memory under a request, as the encoder finds it
// from its own process, by the request GUID alone: nothing (code -100), a
// generation error's code, or 0 and the block's bytes. Opening it unlinks
// its name (and its forward's).
struct PublishedBlock {
  int code = -100;
  std::vector<uint8_t> bytes;
};
inline PublishedBlock TakePublished(const tovcore::utility::Guid& request) {
  PublishedBlock out;
  if (!std::filesystem::exists("/dev/shm" + processcoordination::SharedObjectName(request))) return out;
  int32_t error = 0;
  const processcoordination::BinaryReferencePtr block =
      processcoordination::OpenCompletedBinaryData(request, &error, nullptr);
  out.code = block ? 0 : error;
  if (block) {
    const auto* base = static_cast<const uint8_t*>(block->MapIntoCurrentProcess());
    out.bytes.assign(base, base + block->Size());
    block->UnmapFromCurrentProcess(const_cast<uint8_t*>(base));
  }
  return out;
}

}  // namespace exporttest
