// One opened media file of the media server: its demuxer, the streams it
// plays and its description. Owned by whoever opened it; one thread at a time.
#pragma once
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "corvane/SourceInfo.h"

namespace vxmediaserver {

class MediaFile {
 public:
  // Opens `path` (a local file only: no other protocol is ever used). False
  // with a message when the file is missing or is not media.
  bool Open(const std::string& path, std::string& why);
  ~MediaFile();

  AVFormatContext* Context() const { return mContext; }
  int VideoStream() const { return mVideo; }
  int AudioStream() const { return mAudio; }
  const std::string& GetPath() const { return mPath; }

  corvane::SourceInfo Describe() const;
  // The container's tags as an RDF metadata packet (UTF-8).
  std::string MetadataText() const;

 private:
  std::string mPath;
  AVFormatContext* mContext = nullptr;
  int mVideo = -1;
  int mAudio = -1;
};

// The stream time of a rational time in seconds, for a stream.
int64_t StreamTimestamp(const AVStream* stream, const corvane::RationalTime& time);

}  // namespace vxmediaserver
