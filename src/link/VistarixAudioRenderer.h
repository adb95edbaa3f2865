// The link server's audio render handler: the encoder opens an audio
// rendering session on an export's audio media and pulls it block by block.
// For a sequence the handler renders each block itself, track by track
// through the sequence's audio render session, mixes the tracks with their
// keyframed gain into the request's own mix buffer, and publishes the mix
// as interleaved 32-bit floats (no header) under the request GUID before
// it answers {}. A clip's blocks come from the clip's remote renderer and
// are published the same way.
//
// An audio session ends with its export: deleting or cancelling the export
// ends its sessions and their requests (EndExportSessions).
//
// Blocks of a session are consecutive in the order their requests arrive:
// each request takes its span when it is stored, so overlapping requests
// (an encoder that pipelines) get consecutive, independent blocks.
//
// Its base registers the audio group's messages (the framework's default
// answers the Omnivia session). Owned by the link server. The sessions and pending requests live in a
// state that requests in flight hold weakly, so a track that completes
// after the handler went (or was replaced) finishes nothing. Threads: the
// message handlers on the message layer's threads; the blocks' first tracks
// and each next track on the session executor; a track's completion on
// whatever thread completes it. mSessionsMutex and mRequestsMutex
// (recursive) guard the two maps and are never held across a call to the
// render session or the media link; a request's own mutex is taken before
// mRequestsMutex, never after it. A session's mix mutex is taken under a
// request's own mutex and held only while one track is mixed.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>
#include <vistarix/VistaroTypes.h>

#include "corvane/MediaSource.h"
#include "corvane/RenderOptions.h"
#include "link/CorvaneServerHandlers.h"
#include "link/PublishedBlocks.h"
#include "tovcore/File.h"
#include "tovcore/Guid.h"
#include "tovmarshal/Responder.h"

namespace Vistarix {

class QXSequence;
class SequenceRenderSession;

// One audio rendering session: a clip proxy (mRemoteRenderer) or a sequence
// (mRenderSession). mPosition, mEnded and mInFlight are guarded by the
// handler's requests mutex.
struct AudioRenderingSession {
  tovcore::utility::Guid mExportSession;       // the render session whose audio this is
  PublishedBlocksPtr mPublished;               // that render session's record of published blocks
  bool mEnded = false;                         // its export was cancelled or deleted
  std::set<tovcore::utility::Guid> mInFlight;  // clip sessions: requests at the remote renderer
  corvane::AudioRendererPtr mRemoteRenderer;
  boost::shared_ptr<SequenceRenderSession> mRenderSession;
  corvane::AudioRenderOptions mOptions;
  int64_t mSampleRate = 0;  // samples a second
  int64_t mPosition = 0;    // next sample to render
  uint64_t mChannels = 0;
  uint64_t mSamplesPerRequest = 0;
  int64_t mTrackCount = 0;
  // Held while a block of the session is mixed: the track sessions' mixers
  // keep state from one mix to the next, and overlapping requests complete
  // on different threads.
  boost::shared_ptr<std::mutex> mMixMutex = boost::make_shared<std::mutex>();
};
using AudioRenderingSessionPtr = boost::shared_ptr<AudioRenderingSession>;

struct AudioRenderRequest;
using AudioRenderRequestPtr = boost::shared_ptr<AudioRenderRequest>;

class AudioRenderer : public corvane::server::AudioRenderer {
 public:
  using Guid = tovcore::utility::Guid;
  // Makes the audio render session of a sequence for the requested options
  // and block size (floats of all channels); empty when it cannot.
  using SessionMaker = boost::function<boost::shared_ptr<SequenceRenderSession>(
      const boost::shared_ptr<QXSequence>&, const corvane::AudioRenderOptions&, uint32_t sampleCount)>;

  // The largest block a peer may ask for, in bytes (about 11 s of 8 channels
  // at 48 kHz); larger ones are refused before anything is allocated.
  static constexpr uint64_t kMaxBlockBytes = uint64_t(16) << 20;
  static constexpr uint64_t kMaxChannels = 32;

  explicit AudioRenderer(const corvane::server::ServingGatePtr& gate = corvane::server::ServingGatePtr());
  // Drops the sessions and the pending requests (whose responders then
  // answer that they were not answered).
  ~AudioRenderer() override;
  AudioRenderer(const AudioRenderer&) = delete;
  AudioRenderer& operator=(const AudioRenderer&) = delete;

  // ---- the audio messages ----
  // Opens an audio session on the export of that project file and GUID.
  // Answers {"value": session GUID} once the session is stored, or error -1
  // ("There is no render session with ID of ...", "No audio for source
  // ...", or what is wrong with the options).
  void CreateAudioRenderingSession(tovmarshal::Responder& responder, const tovcore::filesupport::File& file,
                                   const Guid& renderSession, const corvane::AudioRenderOptions& options,
                                   const boost::rational<long long>& startTime, const uint32_t& sampleCount) override;
  // The session's next block, published under `request`, then {}; a
  // request already pending gets {} at once; an unknown session error -1.
  // A clip session asks its remote renderer for the block on the session
  // executor; the renderer publishes it, and {} answers whatever came.
  void RenderAudio(tovmarshal::Responder& responder, const Guid& session, const Guid& request) override;
  // A clip session's block at a time; a sequence session answers {}.
  void RenderAudioAtTime(tovmarshal::Responder& responder, const Guid& session, const Guid& request,
                         const boost::rational<long long>& time) override;
  // A pending request gets -6, then {}; the rest of its tracks is not mixed.
  void CancelAudioRender(const Guid& session, const Guid& request) override;
  void DisposeAudioRenderingSession(const Guid& session) override;
  // Finishes a pending request: 0 publishes its block, 2 publishes -6,
  // anything else -1; then answers {}. Nothing for a request not pending.
  virtual void FinishRender(const Guid& request, const AudioRenderingSessionPtr& session, QXStatusEnum status);

  AudioRenderRequestPtr PullRequest(const Guid& request);
  size_t PendingCount() const;
  size_t SessionCount() const;
  // Replaces how sequence sessions are made (the default asks the sequence).
  void SetSessionMaker(const SessionMaker& maker);

  // At every live handler, ends the audio sessions of the export that owns
  // `published`: they are forgotten (a later RenderAudio on them is
  // refused), their pending blocks are finished as cancelled and their
  // requests at a clip's remote renderer are cancelled there. Whatever they
  // published goes with the export's record.
  static void EndExportSessions(const PublishedBlocksPtr& published);

  struct State;

 private:
  std::shared_ptr<State> mState;
};

// Checks what a peer asks of a sequence session: a channel layout of 1 to
// kMaxChannels entries, a set positive sample duration, a sample count
// that gives at least one sample per channel and at most kMaxBlockBytes,
// and a start whose sample position fits. Empty when sound, else why not.
std::string CheckAudioSessionRequest(const corvane::AudioRenderOptions& options,
                                     const boost::rational<long long>& startTime, uint32_t sampleCount,
                                     int64_t* sampleRate, int64_t* position);

}  // namespace Vistarix
