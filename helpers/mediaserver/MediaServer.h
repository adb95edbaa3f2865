// The media server's messages: the sources the engine opened and the
// renderers it made, each renderer with a worker thread of its own so that
// renderers decode side by side and a long decode holds up no other
// message. Owned by main; message handlers run on the message layer's
// handler threads, renders on the renderers' workers; mMutex guards the
// tables.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <boost/shared_ptr.hpp>

#include "mediaserver/AudioDecoder.h"
#include "mediaserver/MediaFile.h"
#include "mediaserver/VideoDecoder.h"
#include "corvane/ProcessCoordination.h"
#include "tovcore/Threads.h"
#include "corvane/MediaServerProtocol.h"
#include "tovmarshal/MessageRegistrar.h"
#include "tovmarshal/Responder.h"

namespace vxmediaserver {

class MediaServer {
 public:
  // Bounds of what the engine may keep open at once.
  static constexpr size_t kMaxSources = 1024;
  static constexpr size_t kMaxRenderers = 256;

  // `threads`: decoder threads of each video renderer (0: as many as the
  // decoder likes).
  MediaServer(tovmarshal::MessageRegistrar& registrar, int threads);
  ~MediaServer();
  // The tag every block is named after (MediaServerProtocol.h); set before
  // the engine is served. Until then a tag of the server's own.
  void SetBlockTag(const corvane::mediaserverprotocol::BlockTag& tag) { mBlockTag = tag; }

  // What one renderer decodes with; shared with its queued renders.
  struct Work {
    // The frame blocks the engine gives back; its own mutex. Outlives the
    // decoders that write into it.
    processcoordination::BinaryDataPool pool;
    std::mutex mutex;  // guards the decoders and `cancelled`
    std::unique_ptr<VideoDecoder> video;
    std::unique_ptr<AudioDecoder> audio;
    std::set<tovcore::utility::Guid> cancelled;
    std::atomic<bool> closing{false};
    // Renders posted to the worker and not started: while any waits, the
    // decoder does not work ahead.
    std::atomic<int> queued{0};
  };
  struct Renderer {
    boost::shared_ptr<Work> work;
    tovcore::threads::AsyncThreadedExecutorPtr worker;
    ~Renderer();
  };

 private:
  void OpenSource(tovmarshal::Responder& responder, const tovmarshal::Params& params);
  void CreateVideoRenderer(tovmarshal::Responder& responder, const tovmarshal::Params& params);
  void CreateAudioRenderer(tovmarshal::Responder& responder, const tovmarshal::Params& params);
  void Render(tovmarshal::Responder& responder, const tovmarshal::Params& params);
  void RenderXMP(tovmarshal::Responder& responder, const tovmarshal::Params& params);
  void Cancel(const tovmarshal::Params& params);
  boost::shared_ptr<MediaFile> FindSource(int64_t id);
  int64_t AddRenderer(const boost::shared_ptr<Work>& work);

  tovmarshal::MessageRegistrar& mRegistrar;
  int mThreads;
  std::mutex mMutex;
  std::map<int64_t, boost::shared_ptr<MediaFile>> mSources;
  std::map<int64_t, boost::shared_ptr<Renderer>> mRenderers;
  int64_t mNextID = 1;
  corvane::mediaserverprotocol::BlockTag mBlockTag = corvane::mediaserverprotocol::NewBlockTag();
};

}  // namespace vxmediaserver
