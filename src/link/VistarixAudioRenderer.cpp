#include "link/VistarixAudioRenderer.h"

#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/SessionServices.h"
#include "corvane/ProcessCoordination.h"
#include "link/PublishedBlocks.h"
#include "link/RenderSession.h"
#include "link/ServerImpl.h"
#include "media/QXClip.h"
#include "model/QXSequence.h"
#include "render/RenderSpanRequest.h"
#include "render/SequenceRenderSession.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"
#include "tovplayer/Frames.h"

namespace Vistarix {

struct AudioRenderer::State {
  mutable std::recursive_mutex mSessionsMutex;  // guards mSessions and mMaker
  std::map<Guid, AudioRenderingSessionPtr> mSessions;
  SessionMaker mMaker;
  mutable std::recursive_mutex mRequestsMutex;  // guards mRequests and every session's mPosition
  std::map<Guid, AudioRenderRequestPtr> mRequests;

  AudioRenderingSessionPtr FindSession(const Guid& session) const {
    std::lock_guard<std::recursive_mutex> lock(mSessionsMutex);
    const auto it = mSessions.find(session);
    return it == mSessions.end() ? AudioRenderingSessionPtr() : it->second;
  }
  bool IsPending(const Guid& request, const AudioRenderRequest* r) const {
    std::lock_guard<std::recursive_mutex> lock(mRequestsMutex);
    const auto it = mRequests.find(request);
    return it != mRequests.end() && it->second.get() == r;
  }
};

// One pending block of a sequence session, with buffers of its own: a
// request mixes into nothing another request touches.
struct AudioRenderRequest {
  std::recursive_mutex mMutex;  // held while a track is mixed and the block finished
  tovcore::utility::Guid mSessionGuid;
  PublishedBlocksPtr mPublished;  // the export's
  tovmarshal::Responder mResponder;
  tovcore::utility::Guid mRequestGuid;
  boost::shared_ptr<SequenceRenderSession> mRenderSession;
  boost::shared_ptr<std::mutex> mMixMutex;  // the session's
  processcoordination::WritableBinaryReferencePtr mBlock;
  tovplayer::ScopedAudioBuffer mTrackBuffer;
  tovplayer::ScopedAudioBuffer mMixBuffer;
  uint64_t mChannels = 0;
  uint64_t mSamples = 0;
  uint64_t mNextTrack = 0;
  uint64_t mTrackCount = 0;
  int64_t mStartSample = 0;
  // The handler that stored the request; a completion after it went
  // finishes nothing.
  std::weak_ptr<AudioRenderer::State> mHandler;
};

namespace {

using Guid = tovcore::utility::Guid;

// The live handlers' states, weakly, for ending an export's sessions at
// whichever handler holds them.
struct LiveHandlers {
  std::mutex mMutex;
  std::vector<std::weak_ptr<AudioRenderer::State>> mStates;

  void Add(const std::shared_ptr<AudioRenderer::State>& state) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::weak_ptr<AudioRenderer::State>> kept;
    for (const auto& w : mStates)
      if (!w.expired()) kept.push_back(w);
    kept.push_back(state);
    mStates.swap(kept);
  }
  std::vector<std::shared_ptr<AudioRenderer::State>> Copy() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::shared_ptr<AudioRenderer::State>> out;
    for (const auto& w : mStates)
      if (auto s = w.lock()) out.push_back(s);
    return out;
  }
};
LiveHandlers& Live() {
  static auto* live = new LiveHandlers;
  return *live;
}

std::u16string Text(const std::string& s) { return tovcore::UTF8to16(s); }

void Finish(const std::shared_ptr<AudioRenderer::State>& state, const Guid& request, QXStatusEnum status);

// Asks the render session for track `track` of the block.
void RequestTrack(const AudioRenderRequestPtr& r, uint64_t track);

void DoFrameReady(const AudioRenderRequestPtr& r, bool mediaFailed) {
  std::lock_guard<std::recursive_mutex> lock(r->mMutex);
  const std::shared_ptr<AudioRenderer::State> state = r->mHandler.lock();
  // Cancelled or finished meanwhile, or the handler is gone: the rest of
  // the tracks is not mixed.
  if (!state || !state->IsPending(r->mRequestGuid, r.get())) return;
  // A clip's sound the media link failed: the block fails rather than
  // passing silence off as the sequence's sound.
  if (mediaFailed) {
    TOV_TRACE("Vistarix", 1, "AudioRenderer: the media link failed a clip of block " << r->mRequestGuid.ToUTF8String());
    Finish(state, r->mRequestGuid, kQXFailure);
    return;
  }
  const uint64_t t = r->mNextTrack++;
  {
    std::lock_guard<std::mutex> mixing(*r->mMixMutex);
    r->mRenderSession->MixBuffer(int(t), r->mStartSample, int64_t(r->mSamples), r->mMixBuffer.GetBuffers(),
                                 r->mTrackBuffer.GetBuffers());
  }
  if (r->mNextTrack < r->mTrackCount) {
    const tovcore::threads::AsyncThreadedExecutorPtr executor = GetSessionExecutor();
    if (!executor) {
      Finish(state, r->mRequestGuid, kQXFailure);
      return;
    }
    const AudioRenderRequestPtr keep = r;
    const uint64_t next = r->mNextTrack;
    executor->Post([keep, next] { RequestTrack(keep, next); });
    return;
  }
  auto* out = static_cast<float*>(r->mBlock->MapIntoCurrentProcess());
  if (!out) {
    Finish(state, r->mRequestGuid, kQXFailure);
    return;
  }
  float** mix = r->mMixBuffer.GetBuffers();
  for (uint64_t s = 0; s < r->mSamples; ++s)
    for (uint64_t c = 0; c < r->mChannels; ++c) *out++ = mix[c][s];
  r->mBlock->UnmapFromCurrentProcess(out - r->mSamples * r->mChannels);
  Finish(state, r->mRequestGuid, kQXSuccess);
}

void RequestTrack(const AudioRenderRequestPtr& r, uint64_t track) {
  RenderSpanRequest span;
  {
    std::lock_guard<std::recursive_mutex> lock(r->mMutex);
    r->mTrackBuffer.Clear();
    span.mAllTracks = false;
    span.mTrackIndex = int32_t(track);
    span.mSlot = 0;
    span.mBuffers = r->mTrackBuffer.GetBuffers();
    span.mStartSample = r->mStartSample;
    span.mEndSample = r->mStartSample + int64_t(r->mSamples);
    span.mGuid = r->mRequestGuid;
  }
  const AudioRenderRequestPtr keep = r;
  span.mCallback = [keep](RenderSpanRequest& done, QXRenderStatus) { DoFrameReady(keep, done.mMediaFailed); };
  r->mRenderSession->RequestSpanData(span);
}

// The first task of a block (session executor): its shared block and
// buffers, then its first track; a sequence without tracks publishes
// silence at once.
void StartAudioFrameRender(const AudioRenderRequestPtr& r) {
  const std::shared_ptr<AudioRenderer::State> state = r->mHandler.lock();
  if (!state || !state->IsPending(r->mRequestGuid, r.get())) return;
  {
    std::lock_guard<std::recursive_mutex> lock(r->mMutex);
    processcoordination::WritableBinaryReferencePtr block;
    // Made under the request GUID, where the encoder opens it.
    if (!processcoordination::GetWritableBinaryData(r->mSamples * r->mChannels * 4, block, &r->mRequestGuid) ||
        !block) {
      TOV_TRACE("Vistarix", 1, "AudioRenderer: no shared block for " << r->mRequestGuid.ToUTF8String());
      Finish(state, r->mRequestGuid, kQXFailure);
      return;
    }
    r->mBlock = block;
    try {
      r->mTrackBuffer.Reset(int64_t(r->mSamples), int64_t(r->mChannels));
      r->mMixBuffer.Reset(int64_t(r->mSamples), int64_t(r->mChannels));
    } catch (const std::bad_alloc&) {
      Finish(state, r->mRequestGuid, kQXFailure);
      return;
    }
    if (r->mTrackCount == 0) {
      // The block is zero-filled: silence.
      Finish(state, r->mRequestGuid, kQXSuccess);
      return;
    }
  }
  RequestTrack(r, 0);
}

void Finish(const std::shared_ptr<AudioRenderer::State>& state, const Guid& request, QXStatusEnum status) {
  AudioRenderRequestPtr pending;
  {
    std::lock_guard<std::recursive_mutex> lock(state->mRequestsMutex);
    const auto it = state->mRequests.find(request);
    if (it == state->mRequests.end()) return;
    pending = it->second;
    state->mRequests.erase(it);
  }
  processcoordination::WritableBinaryReferencePtr block;
  {
    // A track still mixing holds the request's mutex: the block is not
    // taken from under it.
    std::lock_guard<std::recursive_mutex> lock(pending->mMutex);
    block.swap(pending->mBlock);
  }
  if (status == kQXSuccess && block) {
    processcoordination::PutCompletedBinaryData(request, block, false);
  } else {
    // The unfinished block holds the request's name: it goes first, so
    // that the error can take the name.
    block.reset();
    processcoordination::PutBinaryDataGenerationError(request, status == kQXCancelled ? -6 : -1);
  }
  // After the publication: an export released meanwhile unlinks it at once.
  if (pending->mPublished) pending->mPublished->Record(request);
  pending->mResponder.SendSimpleOK();
}

// The end of a clip request at the remote renderer, which has published
// what it made under the request: the request leaves the session's
// flight, its block is recorded with the export, and {} answers it.
void ClipRenderDone(const AudioRenderingSessionPtr& session, const std::shared_ptr<AudioRenderer::State>& state,
                    tovmarshal::Responder responder, const Guid& request) {
  {
    std::lock_guard<std::recursive_mutex> lock(state->mRequestsMutex);
    session->mInFlight.erase(request);
  }
  if (session->mPublished) session->mPublished->Record(request);
  responder.SendSimpleOK();
}

// The default: the sequence's audio render session at clip render options
// made from the requested ones. Its tracks are ready before it is returned
// (the status callback would be called before this returns), so the
// session can be answered at once.
boost::shared_ptr<SequenceRenderSession> DefaultSessionMaker(const boost::shared_ptr<QXSequence>& sequence,
                                                             const corvane::AudioRenderOptions& options,
                                                             uint32_t count) {
  return sequence->CreateAudioRenderSession(QXSequence::RenderStatusCallback(), sequence->GetRenderOptions(options),
                                            true, count);
}

// Stores a new audio session unless its export has ended (closed by a
// cancel or a free) since it was asked for. Under the sessions mutex, which
// EndExportSessions takes after the export is closed: a session stored
// here is either refused or seen and ended there.
bool Store(AudioRenderer::State& state, const RenderSession::Ptr& owner, const Guid& guid,
           const AudioRenderingSessionPtr& session) {
  std::lock_guard<std::recursive_mutex> lock(state.mSessionsMutex);
  if (!owner || !owner->IsOpen() || session->mPublished->IsReleased()) return false;
  state.mSessions[guid] = session;
  return true;
}

}  // namespace

std::string CheckAudioSessionRequest(const corvane::AudioRenderOptions& options,
                                     const boost::rational<long long>& startTime, uint32_t sampleCount,
                                     int64_t* sampleRate, int64_t* position) {
  const uint64_t channels = options.GetAudioChannelLayout().size();
  if (channels == 0 || channels > AudioRenderer::kMaxChannels)
    return "channel count " + std::to_string(channels) + " out of range";
  const int64_t ticks = options.GetSampleRate().GetTicks();
  if (options.GetSampleRate().IsUnset() || ticks <= 0 || ticks > tovmediatypes::kTicksPerSecond)
    return "sample duration " + std::to_string(ticks) + " ticks out of range";
  const uint64_t samples = sampleCount / channels;
  if (samples == 0) return "sample count " + std::to_string(sampleCount) + " gives no sample per channel";
  if (samples * channels * 4 > AudioRenderer::kMaxBlockBytes)
    return "sample count " + std::to_string(sampleCount) + " over the block limit";
  const int64_t rate = tovmediatypes::kTicksPerSecond / ticks;
  if (startTime < 0) return "negative start time";
  const __int128 p = __int128(rate) * startTime.numerator() / startTime.denominator();
  // Room for the position to grow block by block for as long as any export lasts.
  if (p > __int128(std::numeric_limits<int64_t>::max() / 2)) return "start time out of range";
  *sampleRate = rate;
  *position = int64_t(p);
  return std::string();
}

AudioRenderer::AudioRenderer(const corvane::server::ServingGatePtr& gate)
    : corvane::server::AudioRenderer(gate), mState(std::make_shared<State>()) {
  mState->mMaker = &DefaultSessionMaker;
  Live().Add(mState);
}

AudioRenderer::~AudioRenderer() = default;

void AudioRenderer::SetSessionMaker(const SessionMaker& maker) {
  std::lock_guard<std::recursive_mutex> lock(mState->mSessionsMutex);
  mState->mMaker = maker ? maker : SessionMaker(&DefaultSessionMaker);
}

void AudioRenderer::CreateAudioRenderingSession(tovmarshal::Responder& responder,
                                                const tovcore::filesupport::File& file, const Guid& renderSessionGuid,
                                                const corvane::AudioRenderOptions& options,
                                                const boost::rational<long long>& startTime,
                                                const uint32_t& sampleCount) {
  // The export is found as the encoder names it: its project file and its GUID.
  const RenderSession::Ptr renderSession = ServerImpl::GetRequestedSession(file, renderSessionGuid);
  if (!renderSession) {
    responder.SendError(-1, Text("There is no render session with ID of " + renderSessionGuid.ToUTF8String()));
    return;
  }
  QXBaseSequence* media = renderSession->GetAudioSequence();
  const std::u16string noAudio = Text("No audio for source " + renderSessionGuid.ToUTF8String());
  if (!media) {
    responder.SendError(-1, noAudio);
    return;
  }
  auto session = boost::make_shared<AudioRenderingSession>();
  session->mExportSession = renderSessionGuid;
  session->mPublished = renderSession->GetPublishedBlocks();
  session->mOptions = options;
  int64_t rate = 0, position = 0;
  const std::string why = CheckAudioSessionRequest(options, startTime, sampleCount, &rate, &position);
  if (!why.empty()) {
    TOV_TRACE("Vistarix", 2, "AudioRenderer::CreateAudioRenderingSession: " << why);
    responder.SendError(-1, Text("Invalid audio render options: " + why));
    return;
  }
  session->mSampleRate = rate;
  session->mPosition = position;
  session->mChannels = options.GetAudioChannelLayout().size();
  session->mSamplesPerRequest = sampleCount / session->mChannels;
  const Guid sessionGuid = Guid::CreateUnique();

  if (auto* clip = dynamic_cast<QXClip*>(media)) {
    const corvane::SourcePtr source = clip->GetSource();
    if (!source) {
      responder.SendError(-1, noAudio);
      return;
    }
    const std::weak_ptr<State> weak = mState;
    tovmarshal::Responder answer = responder;
    // The link counts a block in sample frames (samples of every channel
    // at one time), so the block of `sampleCount` floats is asked as that
    // many frames.
    const boost::weak_ptr<RenderSession> owner = renderSession;
    source->GetAudioRenderer(
        [weak, answer, session, sessionGuid, noAudio, owner](corvane::ConnectionStatus,
                                                             corvane::AudioRendererPtr renderer) {
          tovmarshal::Responder r = answer;
          const std::shared_ptr<State> state = weak.lock();
          if (!renderer || !state) {
            r.SendError(-1, noAudio);
            return;
          }
          session->mRemoteRenderer = renderer;
          if (!Store(*state, owner.lock(), sessionGuid, session)) {
            r.SendError(-1, noAudio);
            return;
          }
          r.SendResult(sessionGuid.ToUTF8String());
        },
        options, startTime, session->mSamplesPerRequest);
    return;
  }

  const boost::shared_ptr<QXSequence> sequence = renderSession->GetAudioSequencePtr();
  SessionMaker maker;
  {
    std::lock_guard<std::recursive_mutex> lock(mState->mSessionsMutex);
    maker = mState->mMaker;
  }
  session->mRenderSession =
      sequence ? maker(sequence, options, sampleCount) : boost::shared_ptr<SequenceRenderSession>();
  if (!session->mRenderSession) {
    responder.SendError(-1, noAudio);
    return;
  }
  session->mTrackCount = int64_t(session->mRenderSession->GetTrackCount());
  if (!Store(*mState, renderSession, sessionGuid, session)) {
    responder.SendError(-1, noAudio);
    return;
  }
  responder.SendResult(sessionGuid.ToUTF8String());
}

void AudioRenderer::RenderAudio(tovmarshal::Responder& responder, const Guid& sessionGuid, const Guid& request) {
  const AudioRenderingSessionPtr session = mState->FindSession(sessionGuid);
  if (!session) {
    responder.SendError(-1, Text("There is no audio rendering session with ID of " + sessionGuid.ToUTF8String()));
    return;
  }
  const std::u16string ended = Text("There is no audio rendering session with ID of " + sessionGuid.ToUTF8String());
  if (session->mRemoteRenderer) {
    {
      std::lock_guard<std::recursive_mutex> lock(mState->mRequestsMutex);
      if (session->mEnded) {
        responder.SendError(-1, ended);
        return;
      }
      // The same request twice would be published twice under one name.
      if (!session->mInFlight.insert(request).second) {
        responder.SendSimpleOK();
        return;
      }
    }
    const tovcore::threads::AsyncThreadedExecutorPtr executor = GetSessionExecutor();
    const std::shared_ptr<State> state = mState;
    tovmarshal::Responder answer = responder;
    if (!executor) {
      processcoordination::PutBinaryDataGenerationError(request, -1);
      ClipRenderDone(session, state, answer, request);
      return;
    }
    executor->Post([session, state, answer, request] {
      {
        // Ended or cancelled before its turn: nothing is asked.
        std::lock_guard<std::recursive_mutex> lock(state->mRequestsMutex);
        if (!session->mInFlight.count(request)) return;
      }
      try {
        session->mRemoteRenderer->RenderAudio(
            [session, state, answer](const Guid& guid, processcoordination::BinaryReferencePtr, int32_t) {
              ClipRenderDone(session, state, answer, guid);
            },
            request);
      } catch (const std::exception& e) {
        TOV_TRACE("Vistarix", 2, "AudioRenderer::RenderAudio: " << e.what());
        processcoordination::PutBinaryDataGenerationError(request, -1);
        ClipRenderDone(session, state, answer, request);
      }
    });
    return;
  }
  auto r = boost::make_shared<AudioRenderRequest>();
  {
    std::lock_guard<std::recursive_mutex> lock(mState->mRequestsMutex);
    if (session->mEnded) {
      responder.SendError(-1, ended);
      return;
    }
    if (mState->mRequests.count(request)) {
      responder.SendSimpleOK();
      return;
    }
    r->mSessionGuid = sessionGuid;
    r->mPublished = session->mPublished;
    r->mResponder = responder;
    r->mRequestGuid = request;
    r->mRenderSession = session->mRenderSession;
    r->mMixMutex = session->mMixMutex;
    r->mChannels = session->mChannels;
    r->mSamples = session->mSamplesPerRequest;
    r->mTrackCount = uint64_t(session->mTrackCount);
    r->mHandler = mState;
    // The span is taken in the order requests arrive, so pipelined requests
    // get consecutive blocks whatever order their work runs in.
    r->mStartSample = session->mPosition;
    session->mPosition += int64_t(session->mSamplesPerRequest);
    mState->mRequests[request] = r;
  }
  const tovcore::threads::AsyncThreadedExecutorPtr executor = GetSessionExecutor();
  if (!executor) {
    FinishRender(request, session, kQXFailure);
    return;
  }
  executor->Post([r] { StartAudioFrameRender(r); });
}

void AudioRenderer::RenderAudioAtTime(tovmarshal::Responder& responder, const Guid& sessionGuid, const Guid& request,
                                      const boost::rational<long long>& time) {
  const AudioRenderingSessionPtr session = mState->FindSession(sessionGuid);
  if (!session) {
    responder.SendError(-1, Text("There is no audio rendering session with ID of " + sessionGuid.ToUTF8String()));
    return;
  }
  if (!session->mRemoteRenderer) {
    responder.SendSimpleOK();
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mState->mRequestsMutex);
    if (session->mEnded) {
      responder.SendError(-1, Text("There is no audio rendering session with ID of " + sessionGuid.ToUTF8String()));
      return;
    }
    if (!session->mInFlight.insert(request).second) {
      responder.SendSimpleOK();
      return;
    }
  }
  const std::shared_ptr<State> state = mState;
  tovmarshal::Responder answer = responder;
  session->mRemoteRenderer->RenderAudioAtTime(
      [answer, session, state](const Guid& guid, processcoordination::BinaryReferencePtr data, int32_t status) {
        tovmarshal::Responder r = answer;
        // The remote block is mapped privately here: hand the peer a copy,
        // made under the request GUID.
        processcoordination::WritableBinaryReferencePtr block;
        void* from = status == 0 && data ? data->MapIntoCurrentProcess() : nullptr;
        if (from && processcoordination::GetWritableBinaryData(data->Size(), block, &guid) && block) {
          void* to = block->MapIntoCurrentProcess();
          if (to) {
            std::memcpy(to, from, size_t(data->Size()));
            block->UnmapFromCurrentProcess(to);
          }
          data->UnmapFromCurrentProcess(from);
          if (to) {
            processcoordination::PutCompletedBinaryData(guid, block, false);
            ClipRenderDone(session, state, r, guid);
            return;
          }
        } else if (from) {
          data->UnmapFromCurrentProcess(from);
        }
        block.reset();
        processcoordination::PutBinaryDataGenerationError(guid, status == -6 ? -6 : -1);
        ClipRenderDone(session, state, r, guid);
      },
      request, time);
}

void AudioRenderer::CancelAudioRender(const Guid& sessionGuid, const Guid& request) {
  const AudioRenderingSessionPtr session = mState->FindSession(sessionGuid);
  if (!session) return;
  if (session->mRemoteRenderer) {
    {
      // The remote renderer may never answer a cancelled request.
      std::lock_guard<std::recursive_mutex> lock(mState->mRequestsMutex);
      session->mInFlight.erase(request);
    }
    session->mRemoteRenderer->CancelAudioRender(request);
  } else {
    FinishRender(request, session, kQXCancelled);
  }
}

void AudioRenderer::EndExportSessions(const PublishedBlocksPtr& published) {
  if (!published) return;
  for (const std::shared_ptr<State>& state : Live().Copy()) {
    std::vector<AudioRenderingSessionPtr> ended;
    {
      std::lock_guard<std::recursive_mutex> lock(state->mSessionsMutex);
      for (auto it = state->mSessions.begin(); it != state->mSessions.end();) {
        if (it->second->mPublished == published) {
          ended.push_back(it->second);
          it = state->mSessions.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::vector<std::pair<corvane::AudioRendererPtr, Guid>> remote;
    std::vector<Guid> pending;
    {
      std::lock_guard<std::recursive_mutex> lock(state->mRequestsMutex);
      for (const AudioRenderingSessionPtr& s : ended) {
        s->mEnded = true;
        for (const Guid& g : s->mInFlight) remote.emplace_back(s->mRemoteRenderer, g);
        s->mInFlight.clear();
      }
      for (const auto& r : state->mRequests)
        if (r.second->mPublished == published) pending.push_back(r.first);
    }
    for (const auto& r : remote) {
      try {
        r.first->CancelAudioRender(r.second);
      } catch (const std::exception& e) {
        TOV_TRACE("Vistarix", 2, "AudioRenderer::EndExportSessions: " << e.what());
      }
    }
    for (const Guid& g : pending) Finish(state, g, kQXCancelled);
  }
}

void AudioRenderer::DisposeAudioRenderingSession(const Guid& sessionGuid) {
  AudioRenderingSessionPtr gone;  // released after the lock
  std::lock_guard<std::recursive_mutex> lock(mState->mSessionsMutex);
  const auto it = mState->mSessions.find(sessionGuid);
  if (it == mState->mSessions.end()) return;
  gone = it->second;
  mState->mSessions.erase(it);
}

void AudioRenderer::FinishRender(const Guid& request, const AudioRenderingSessionPtr&, QXStatusEnum status) {
  Finish(mState, request, status);
}

AudioRenderRequestPtr AudioRenderer::PullRequest(const Guid& request) {
  std::lock_guard<std::recursive_mutex> lock(mState->mRequestsMutex);
  const auto it = mState->mRequests.find(request);
  if (it == mState->mRequests.end()) return AudioRenderRequestPtr();
  AudioRenderRequestPtr r = it->second;
  mState->mRequests.erase(it);
  return r;
}

size_t AudioRenderer::PendingCount() const {
  std::lock_guard<std::recursive_mutex> lock(mState->mRequestsMutex);
  return mState->mRequests.size();
}

size_t AudioRenderer::SessionCount() const {
  std::lock_guard<std::recursive_mutex> lock(mState->mSessionsMutex);
  return mState->mSessions.size();
}

}  // namespace Vistarix
