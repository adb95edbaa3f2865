/*
 * Answers the engine's requests to open media files, make renderers for them and render blocks of
 * video or audio. Handlers look up a source or renderer under mMutex, keep it alive through a
 * shared pointer and drop the lock before any decoding. A render is then posted to its renderer's
 * own worker, which decodes under the mutex in Work, takes the published block and sends the
 * answer. A renderer is given only its source's path, so it goes on working after the source is
 * closed. Sources and renderers draw their ids from one counter.
 */
#include "mediaserver/MediaServer.h"

#include <thread>

#include "common/MessageHandlers.h"
#include "corvane/MediaLink.h"
#include "corvane/MediaServerProtocol.h"
#include "corvane/ProcessCoordination.h"
#include "tovcore/Serialization.h"
#include "tovcore/UTF.h"

namespace vxmediaserver {
namespace {

namespace ser = tovcore::serialization;
namespace proto = corvane::mediaserverprotocol;

template <class T>
T Param(const tovmarshal::Params& params, size_t i) {
  return ser::JSONConvert<T>::FromJSON(ser::Deref(params.at(i)));
}

// Returns void so that a handler can refuse and leave in one statement, "return Fail(...)".
void Fail(tovmarshal::Responder& responder, int code, const std::string& why) {
  responder.SendError(code, tovcore::UTF8to16(why));
}

// A render refused or cancelled answers this status.
constexpr int kCancelledStatus = 2;

}  // namespace

// The flag has to be set before the executor goes, or the renders still queued would be decoded in
// full first. Queued tasks hold their own reference to Work, so the decoders last until the final
// task is gone.
MediaServer::Renderer::~Renderer() {
  // Renders still queued answer at once instead of decoding.
  work->closing = true;
  worker.reset();
}

MediaServer::MediaServer(tovmarshal::MessageRegistrar& registrar, int threads)
    : mRegistrar(registrar), mThreads(threads) {
  using namespace vxhelper;
  // The handlers capture this, so every name registered here must also be in the destructor's
  // list.
  RegisterRequest(registrar, proto::kOpenSource, 1, [this](auto& r, const auto& p) { OpenSource(r, p); });
  RegisterRequest(registrar, proto::kCreateVideoRenderer, 2,
                  [this](auto& r, const auto& p) { CreateVideoRenderer(r, p); });
  RegisterRequest(registrar, proto::kCreateAudioRenderer, 5,
                  [this](auto& r, const auto& p) { CreateAudioRenderer(r, p); });
  RegisterRequest(registrar, proto::kRender, 3, [this](auto& r, const auto& p) { Render(r, p); });
  RegisterRequest(registrar, proto::kRenderXMP, 3, [this](auto& r, const auto& p) { RenderXMP(r, p); });
  RegisterNotification(registrar, proto::kCancel, 2, [this](const auto& p) { Cancel(p); });
  RegisterNotification(registrar, proto::kCloseSource, 1, [this](const auto& p) {
    // Declared before the lock, hence destroyed after it is released: if this was the last
    // reference, the file is closed without holding up the other handlers.
    boost::shared_ptr<MediaFile> gone;
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mSources.find(Param<int64_t>(p, 0));
    if (it != mSources.end()) {
      gone = it->second;
      mSources.erase(it);
    }
  });
  RegisterNotification(registrar, proto::kReleaseRenderer, 1, [this](const auto& p) {
    boost::shared_ptr<Renderer> gone;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      auto it = mRenderers.find(Param<int64_t>(p, 0));
      if (it == mRenderers.end()) return;
      gone = it->second;
      mRenderers.erase(it);
    }
    // Joining under mMutex would block every lookup for as long as a render lasts. If a Render or
    // Cancel handler holds the same renderer just now, the last one to let go runs the destructor
    // instead.
    gone.reset();  // joins its worker outside the lock
  });
}

MediaServer::~MediaServer() {
  for (const char* name : {proto::kOpenSource, proto::kCreateVideoRenderer, proto::kCreateAudioRenderer, proto::kRender,
                           proto::kRenderXMP, proto::kCancel, proto::kCloseSource, proto::kReleaseRenderer})
    mRegistrar.UnRegister(name);
  // The renderers move to a local map so that their workers end without mMutex held, while the
  // table is already empty.
  std::map<int64_t, boost::shared_ptr<Renderer>> renderers;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    renderers.swap(mRenderers);
    mSources.clear();
  }
  renderers.clear();
}

// Returns a reference of the caller's own, so a source closed meanwhile stays usable until the
// caller is done; null for an unknown id.
boost::shared_ptr<MediaFile> MediaServer::FindSource(int64_t id) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mSources.find(id);
  return it == mSources.end() ? boost::shared_ptr<MediaFile>() : it->second;
}

// Returns 0 when the table is full, which is no valid id because mNextID starts at 1. The new
// renderer is then destroyed after the lock is released, since it was declared first.
int64_t MediaServer::AddRenderer(const boost::shared_ptr<Work>& work) {
  boost::shared_ptr<Renderer> r(new Renderer);
  r->work = work;
  r->worker = tovcore::threads::CreateAsyncThreadedExecutor("Media renderer", 1, 3);
  std::lock_guard<std::mutex> lock(mMutex);
  if (mRenderers.size() >= kMaxRenderers) return 0;
  const int64_t id = mNextID++;
  mRenderers[id] = r;
  return id;
}

void MediaServer::OpenSource(tovmarshal::Responder& responder, const tovmarshal::Params& params) {
  const std::string path = tovcore::UTF16to8(Param<std::u16string>(params, 0));
  boost::shared_ptr<MediaFile> file(new MediaFile);
  std::string why;
  // Opening may read a lot from disk, so it comes before the lock; the limit is checked only
  // afterwards, and a file over it is simply dropped.
  if (!file->Open(path, why)) return Fail(responder, corvane::kOpenCode_Failed, why);
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mSources.size() >= kMaxSources) return Fail(responder, corvane::kOpenCode_Failed, "too many open sources");
    id = mNextID++;
    mSources[id] = file;
  }
  ser::JSONValuePtr value = ser::NewObject();
  ser::AddToObject(*value, "source", ser::NewInt(id));
  ser::AddToObject(*value, "description", proto::DescriptionToJSON(file->Describe()));
  ser::JSONValuePtr result = ser::NewObject();
  ser::AddToObject(*result, "value", value);
  responder.SendGeneralResult(result);
}

void MediaServer::CreateVideoRenderer(tovmarshal::Responder& responder, const tovmarshal::Params& params) {
  boost::shared_ptr<MediaFile> source = FindSource(Param<int64_t>(params, 0));
  if (!source) return Fail(responder, 1, "no such source");
  const corvane::VideoRenderOptions options = proto::VideoOptionsFromJSON(ser::Deref(params[1]));
  boost::shared_ptr<Work> work(new Work);
  // The decoder gets the pool of the same Work, the one to which Render gives back the blocks the
  // engine returns.
  work->video.reset(new VideoDecoder(work->pool));
  std::string why;
  if (!work->video->Open(source->GetPath(), options, mThreads, why)) return Fail(responder, 1, why);
  const int64_t id = AddRenderer(work);
  if (!id) return Fail(responder, 1, "too many renderers");
  responder.SendResult(id);
}

void MediaServer::CreateAudioRenderer(tovmarshal::Responder& responder, const tovmarshal::Params& params) {
  boost::shared_ptr<MediaFile> source = FindSource(Param<int64_t>(params, 0));
  if (!source) return Fail(responder, 1, "no such source");
  const uint64_t rate = Param<uint64_t>(params, 1);
  const std::vector<uint32_t> layout = Param<std::vector<uint32_t>>(params, 2);
  const uint64_t requestSize = Param<uint64_t>(params, 4);
  // Example for the size limit: 1024 sample frames of stereo take 1024 x 2 x 4 = 8192 bytes. An
  // empty layout would mean zero channels for the resampler.
  if (rate < 1000 || rate > 768000 || layout.empty() || layout.size() > proto::kMaxChannels || requestSize == 0 ||
      requestSize * layout.size() * sizeof(float) > processcoordination::kMaxBinaryDataBytes)
    return Fail(responder, 1, "audio options out of range");
  boost::shared_ptr<Work> work(new Work);
  work->audio.reset(new AudioDecoder);
  std::string why;
  if (!work->audio->Open(source->GetPath(), uint32_t(rate), uint32_t(layout.size()), uint32_t(requestSize), why))
    return Fail(responder, 1, why);
  const int64_t id = AddRenderer(work);
  if (!id) return Fail(responder, 1, "too many renderers");
  responder.SendResult(id);
}

void MediaServer::Render(tovmarshal::Responder& responder, const tovmarshal::Params& params) {
  boost::shared_ptr<Renderer> renderer;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRenderers.find(Param<int64_t>(params, 0));
    if (it != mRenderers.end()) renderer = it->second;
  }
  if (!renderer) return Fail(responder, 1, "no such renderer");
  const tovcore::utility::Guid request = Param<tovcore::utility::Guid>(params, 1);
  const corvane::RationalTime time = Param<corvane::RationalTime>(params, 2);
  // Made under the engine's tag, so that the engine can remove it should
  // this server go before its answer.
  const tovcore::utility::Guid object = proto::TaggedBlock(mBlockTag, request);
  // The task holds Work and not the Renderer: otherwise the last reference could go on the worker
  // itself, and ~Renderer would then end the worker from its own thread.
  boost::shared_ptr<Work> work = renderer->work;
  // The engine's blocks of earlier answers it no longer holds: written
  // again from here on.
  if (params.size() > 3)
    for (const tovcore::utility::Guid& g : proto::ReturnedObjectsFromJSON(ser::Deref(params[3]))) work->pool.Return(g);
  tovmarshal::Responder answer = responder;
  // Raised before Post: if it came after, a quick worker could lower the count to -1 first.
  // Raising it also tells a decoder now working ahead that a render is waiting.
  ++work->queued;
  renderer->worker->Post([work, answer, request, object, time]() mutable {
    --work->queued;
    std::lock_guard<std::mutex> lock(work->mutex);
    // The erase takes the mark out as it tests it, so one Cancel stops one render. The marks are
    // the engine's request ids, not the tagged block names.
    if (work->closing || work->cancelled.erase(request)) return Fail(answer, kCancelledStatus, "cancelled");
    const int32_t status = work->video ? work->video->Render(time, object) : work->audio->Render(time, object);
    processcoordination::PublishedBinaryData published;
    // A render that reports 0 but whose block cannot be taken answers 1, so that a failure never
    // carries the success status.
    if (status != 0 || !processcoordination::TakePublishedBinaryData(object, published))
      return Fail(answer, status ? status : 1, "render failed");
    ser::JSONValuePtr result = ser::NewObject();
    ser::AddToObject(*result, "value",
                     proto::RenderAnswerToJSON({published.object.ToUTF8String(), published.size, published.reusable}));
    answer.SendGeneralResult(result);
    if (!work->video) return;
    // The answer leaves on the transport's thread, which the scheduler
    // tends to wake on this thread's processor: let it send the answer
    // before this thread takes the processor for the work ahead.
    std::this_thread::yield();
    // The task's lock is still held here, because working ahead uses the same decoder as a render.
    work->video->WorkAhead([&work] { return work->queued == 0 && !work->closing; });
  });
}

// A render still queued finds the mark and answers as cancelled; one already running finishes as
// usual. An unknown renderer is ignored, as a notification has no responder to report to.
void MediaServer::Cancel(const tovmarshal::Params& params) {
  boost::shared_ptr<Renderer> renderer;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRenderers.find(Param<int64_t>(params, 0));
    if (it != mRenderers.end()) renderer = it->second;
  }
  if (!renderer) return;
  const tovcore::utility::Guid request = Param<tovcore::utility::Guid>(params, 1);
  // Taken only after mMutex is released: this wait can last a whole render, and other handlers
  // need the table meanwhile.
  std::unique_lock<std::mutex> lock(renderer->work->mutex, std::try_to_lock);
  // While a render runs the mark waits for it; a cancelled set never
  // outgrows the renders queued.
  if (!lock.owns_lock()) lock.lock();
  // At 4096 marks a further one is dropped, and its render then runs normally.
  if (renderer->work->cancelled.size() < 4096) renderer->work->cancelled.insert(request);
}

// Answered on the handler's thread from the source's own demuxer, so no renderer is needed.
void MediaServer::RenderXMP(tovmarshal::Responder& responder, const tovmarshal::Params& params) {
  boost::shared_ptr<MediaFile> source = FindSource(Param<int64_t>(params, 0));
  if (!source) return Fail(responder, 1, "no such source");
  responder.SendResult(source->MetadataText());
}

}  // namespace vxmediaserver
