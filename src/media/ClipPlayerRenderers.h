// The renderers one clip keeps for its player: the normal and the preview
// video renderer and the audio renderer a player pulls from, the render
// options each was asked with, the one-track sequence through which a clip
// without video plays, and the clip's two ready flags (which live in the
// clip's base, where the player reads them).
//
// Owned by its clip, one for each clip. Set up on the host's thread,
// answered on link threads, read by the player's threads and the sequence
// executor. mMutex guards the renderers, their options and the sequence;
// mReadyMutex makes each change of the ready flags one step, so that exactly
// one change sees both become set. Both are leaves: neither is held while
// the other is taken, while anyone is told, or while a renderer or sequence
// goes (what a call replaces is let go after the lock). Generations are
// atomic: an answer of an earlier set-up is dropped.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "corvane/MediaSource.h"
#include "corvane/RenderOptions.h"

namespace Vistarix {

class QXSequence;

class ClipPlayerRenderers {
 public:
  // `videoReady` and `audioReady` are the clip's flags, which outlive this.
  ClipPlayerRenderers(std::atomic<bool>& videoReady, std::atomic<bool>& audioReady)
      : mVideoReady(videoReady), mAudioReady(audioReady) {}
  ClipPlayerRenderers(const ClipPlayerRenderers&) = delete;
  ClipPlayerRenderers& operator=(const ClipPlayerRenderers&) = delete;

  // Which of the two video renderers an answer is for.
  enum class Video { kNormal, kPreview };

  // What a player is made over, copied in one step.
  struct Snapshot {
    corvane::AudioRendererPtr audio;
    corvane::AudioRenderOptions audioOptions;
    corvane::VideoRendererPtr preview, normal;
  };

  // ---- set-up ----
  // Lets all three renderers go; the generations stay.
  void ReleaseAll();
  // A new set-up of the video renderers: both go, and the set-up's
  // generation is answered.
  uint64_t BeginVideo();
  // A new set-up of the audio renderer: it goes, and the generation is answered.
  uint64_t BeginAudio();
  void SetVideoOptions(const corvane::VideoRenderOptions& normal, const corvane::VideoRenderOptions& preview);
  void SetAudioOptions(const corvane::AudioRenderOptions& options);
  bool IsCurrentVideo(uint64_t generation) const { return generation == mVideoGeneration; }
  bool IsCurrentAudio(uint64_t generation) const { return generation == mAudioGeneration; }
  // Stores a renderer of the set-up `generation`: false (nothing stored) when
  // a later set-up has begun. `both` tells whether both video renderers are
  // now there.
  bool StoreVideo(uint64_t generation, Video which, const corvane::VideoRendererPtr& renderer, bool& both);
  bool StoreAudio(uint64_t generation, const corvane::AudioRendererPtr& renderer);
  // Replaces the sound-only sequence and answers the one it replaced.
  boost::shared_ptr<QXSequence> ReplaceSoundOnlySequence(const boost::shared_ptr<QXSequence>& sequence);

  // ---- ready flags ----
  void ClearReady(bool video, bool audio);
  // Sets one flag: true only for the change that made both set.
  bool SetReady(bool audio);
  bool BothReady() const;
  bool VideoReady() const;
  bool AudioReady() const;

  // ---- reads ----
  corvane::VideoRendererPtr VideoRenderer() const;
  corvane::VideoRendererPtr PreviewRenderer() const;
  corvane::AudioRendererPtr AudioRenderer() const;
  corvane::VideoRenderOptions VideoOptions() const;
  corvane::VideoRenderOptions PreviewOptions() const;
  corvane::AudioRenderOptions AudioOptions() const;
  boost::shared_ptr<QXSequence> SoundOnlySequence() const;
  Snapshot ForPlayer() const;

 private:
  // ---- under mMutex ----
  mutable std::mutex mMutex;
  corvane::VideoRenderOptions mVideoOptions;
  corvane::VideoRenderOptions mPreviewOptions;
  corvane::VideoRendererPtr mVideo;
  corvane::VideoRendererPtr mPreview;
  corvane::AudioRenderOptions mAudioOptions;
  corvane::AudioRendererPtr mAudio;
  boost::shared_ptr<QXSequence> mSoundOnly;
  // ---- changed under mReadyMutex, read atomically ----
  mutable std::mutex mReadyMutex;
  std::atomic<bool>& mVideoReady;
  std::atomic<bool>& mAudioReady;
  // ---- any thread, atomic ----
  std::atomic<uint64_t> mVideoGeneration{0};
  std::atomic<uint64_t> mAudioGeneration{0};
};

}  // namespace Vistarix
