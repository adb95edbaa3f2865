/*
 * Keeps a clip's player renderers in step with set-ups that are answered later on other threads. A
 * set-up begins by taking a new generation and dropping the old renderers; its answers carry that
 * generation back and are stored only while it is still the current one. The ready flags have a
 * separate lock and are not touched by storing or releasing a renderer.
 */
#include "media/ClipPlayerRenderers.h"

#include "model/QXSequence.h"

namespace Vistarix {

// ---- set-up ----

void ClipPlayerRenderers::ReleaseAll() {
  // The render options and the sound-only sequence are kept.
  corvane::VideoRendererPtr video, preview;
  corvane::AudioRendererPtr audio;
  std::lock_guard<std::mutex> lock(mMutex);
  video.swap(mVideo);
  preview.swap(mPreview);
  audio.swap(mAudio);
  // The lock is released before the renderers: they go last.
}

uint64_t ClipPlayerRenderers::BeginVideo() {
  // Raised before the renderers are removed. An earlier set-up's answer then either fails the
  // check in StoreVideo or was stored before the swap below, which removes it. Raising it
  // afterwards would let such an answer slip in between and stay.
  const uint64_t generation = ++mVideoGeneration;
  corvane::VideoRendererPtr video, preview;
  std::lock_guard<std::mutex> lock(mMutex);
  video.swap(mVideo);
  preview.swap(mPreview);
  return generation;
}

uint64_t ClipPlayerRenderers::BeginAudio() {
  // Audio counts separately, so a new audio set-up does not invalidate video answers still to
  // come.
  const uint64_t generation = ++mAudioGeneration;
  corvane::AudioRendererPtr audio;
  std::lock_guard<std::mutex> lock(mMutex);
  audio.swap(mAudio);
  return generation;
}

void ClipPlayerRenderers::SetVideoOptions(const corvane::VideoRenderOptions& normal,
                                          const corvane::VideoRenderOptions& preview) {
  std::lock_guard<std::mutex> lock(mMutex);
  mVideoOptions = normal;
  mPreviewOptions = preview;
}

void ClipPlayerRenderers::SetAudioOptions(const corvane::AudioRenderOptions& options) {
  std::lock_guard<std::mutex> lock(mMutex);
  mAudioOptions = options;
}

bool ClipPlayerRenderers::StoreVideo(uint64_t generation, Video which, const corvane::VideoRendererPtr& renderer,
                                     bool& both) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Compared under the lock, so the check and the store are one step. On false, `both` is left
  // unwritten.
  if (generation != mVideoGeneration) return false;
  (which == Video::kNormal ? mVideo : mPreview) = renderer;
  both = mVideo && mPreview;
  return true;
}

bool ClipPlayerRenderers::StoreAudio(uint64_t generation, const corvane::AudioRendererPtr& renderer) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (generation != mAudioGeneration) return false;
  mAudio = renderer;
  return true;
}

boost::shared_ptr<QXSequence> ClipPlayerRenderers::ReplaceSoundOnlySequence(
    const boost::shared_ptr<QXSequence>& sequence) {
  boost::shared_ptr<QXSequence> old = sequence;
  std::lock_guard<std::mutex> lock(mMutex);
  old.swap(mSoundOnly);
  return old;
}

// ---- ready flags ----

void ClipPlayerRenderers::ClearReady(bool video, bool audio) {
  std::lock_guard<std::mutex> lock(mReadyMutex);
  if (video) mVideoReady = false;
  if (audio) mAudioReady = false;
}

bool ClipPlayerRenderers::SetReady(bool audio) {
  std::lock_guard<std::mutex> lock(mReadyMutex);
  // Taken before the change to detect the transition: with video already ready, the first
  // SetReady(true) returns true and a repeated one returns false.
  const bool before = mVideoReady && mAudioReady;
  (audio ? mAudioReady : mVideoReady) = true;
  return !before && mVideoReady && mAudioReady;
}

bool ClipPlayerRenderers::BothReady() const {
  std::lock_guard<std::mutex> lock(mReadyMutex);
  return mVideoReady && mAudioReady;
}

bool ClipPlayerRenderers::VideoReady() const {
  std::lock_guard<std::mutex> lock(mReadyMutex);
  return mVideoReady;
}

bool ClipPlayerRenderers::AudioReady() const {
  std::lock_guard<std::mutex> lock(mReadyMutex);
  return mAudioReady;
}

// ---- reads ----

corvane::VideoRendererPtr ClipPlayerRenderers::VideoRenderer() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mVideo;
}

corvane::VideoRendererPtr ClipPlayerRenderers::PreviewRenderer() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPreview;
}

corvane::AudioRendererPtr ClipPlayerRenderers::AudioRenderer() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mAudio;
}

corvane::VideoRenderOptions ClipPlayerRenderers::VideoOptions() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mVideoOptions;
}

corvane::VideoRenderOptions ClipPlayerRenderers::PreviewOptions() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPreviewOptions;
}

corvane::AudioRenderOptions ClipPlayerRenderers::AudioOptions() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mAudioOptions;
}

boost::shared_ptr<QXSequence> ClipPlayerRenderers::SoundOnlySequence() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSoundOnly;
}

ClipPlayerRenderers::Snapshot ClipPlayerRenderers::ForPlayer() const {
  std::lock_guard<std::mutex> lock(mMutex);
  // The values follow the member order of Snapshot. Preview comes before normal, and as both have
  // the same type, swapping them would still compile.
  return Snapshot{mAudio, mAudioOptions, mPreview, mVideo};
}

}  // namespace Vistarix
