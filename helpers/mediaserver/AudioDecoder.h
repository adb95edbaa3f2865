// The audio side of one renderer: its own demuxer and decoder of the file,
// resampled to interleaved 32-bit floats at the renderer's rate and channel
// count. Sequential requests continue where the last one ended; any other
// time seeks. One thread at a time (the renderer's worker).
#pragma once
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswresample/swresample.h>
}

#include "mediaserver/MediaFile.h"
#include "tovcore/Guid.h"

namespace vxmediaserver {

class AudioDecoder {
 public:
  ~AudioDecoder();
  bool Open(const std::string& path, uint32_t rate, uint32_t channels, uint32_t requestSize, std::string& why);
  // Renders the request size of sample frames from `time` into a block
  // published under `request`. 0, or the render's failure status.
  int32_t Render(const corvane::RationalTime& time, const tovcore::utility::Guid& request);

 private:
  void Seek(int64_t sample);
  // Decodes one more frame into the queue; false at the end.
  bool DecodeMore();
  void Append(const AVFrame* frame);

  MediaFile mFile;
  AVStream* mStream = nullptr;
  AVCodecContext* mCodec = nullptr;
  AVPacket* mPacket = nullptr;
  AVFrame* mFrame = nullptr;
  SwrContext* mResampler = nullptr;
  uint32_t mRate = 0, mChannels = 0, mRequestSize = 0;
  bool mEnd = false;
  // Converted samples, interleaved; the first unread one is sample
  // mQueueStart of the output (at mRate).
  std::vector<float> mQueue;
  size_t mQueueRead = 0;
  int64_t mQueueStart = -1;  // -1: not known yet (just seeked)
  int64_t mNextSample = -1;  // where the last request ended
};

}  // namespace vxmediaserver
