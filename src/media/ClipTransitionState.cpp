/*
 * Steps one clip's transition job through its life under a single mutex. Request claims the
 * running slot if no job is finished or running, BeginSetup and SetRunningJob prepare the job, and
 * RendererOpened resets the counts that CountBlock uses. Finish and End free the slot only for the
 * GUID that claimed it, so a late result cannot end a newer request.
 */
#include "media/ClipTransitionState.h"

#include <cstring>

#include "media/QXTransitionJob.h"

namespace Vistarix {

namespace {

bool SameGuid(const _QXGUID& a, const _QXGUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

void QXClip::TransitionState::Request(const _QXGUID& request, const std::string& pace, const std::vector<float>& params,
                                      JobPtr& finished, bool& running) {
  std::lock_guard<std::mutex> lock(mMutex);
  mPace = pace;
  mParams = params;
  finished = mJob;
  running = mJobRunning;
  if (!finished && !running) {
    mJobRunning = true;
    mRequestGuid = request;
  }
}

void QXClip::TransitionState::BeginSetup(std::string& pace, std::vector<float>& params) {
  // Declared before the lock and so destroyed after the unlock: the old renderer's teardown runs
  // outside mMutex.
  corvane::AudioRendererPtr old;
  std::lock_guard<std::mutex> lock(mMutex);
  old.swap(mAudioRenderer);
  pace = mPace;
  params = mParams;
}

void QXClip::TransitionState::SetRunningJob(const JobPtr& job, const corvane::AudioRenderOptions& options) {
  std::lock_guard<std::mutex> lock(mMutex);
  mAudioOptions = options;
  mRunningJob = job;
}

void QXClip::TransitionState::RendererOpened(const corvane::AudioRendererPtr& renderer) {
  std::lock_guard<std::mutex> lock(mMutex);
  mAudioRenderer = renderer;
  mRetries = 0;
  mAudibleBlocks = 0;
  mSlow = false;
}

corvane::AudioRendererPtr QXClip::TransitionState::Renderer() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mAudioRenderer;
}

bool QXClip::TransitionState::CountBlock(bool audible, bool last, int maxRetries, bool& slow) {
  bool retry = false;
  std::lock_guard<std::mutex> lock(mMutex);
  if (audible) ++mAudibleBlocks;
  // With maxRetries 2 and silence from the start, blocks one and two are asked for again and the
  // third sets mSlow. An audible block rules out further retries until RendererOpened, so the next
  // silent block, unless it is the last, sets mSlow at once.
  if (mRetries < maxRetries && mAudibleBlocks <= 0 && !last) {
    ++mRetries;
    retry = true;
  } else if (!audible && !last) {
    mSlow = true;
  }
  slow = mSlow;
  return retry;
}

bool QXClip::TransitionState::Finish(const JobPtr& job) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (job->mCancelled) return false;
  mJob = job;
  if (mJobRunning && SameGuid(mRequestGuid, job->mRequestGuid)) {
    mJobRunning = false;
    mRunningJob.reset();
  }
  return true;
}

bool QXClip::TransitionState::End(const _QXGUID& request, JobPtr& job, corvane::AudioRendererPtr& renderer) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mJobRunning || !SameGuid(mRequestGuid, request)) return false;
  mJobRunning = false;
  job.swap(mRunningJob);
  renderer.swap(mAudioRenderer);
  return true;
}

bool QXClip::TransitionState::Close(_QXGUID& request, JobPtr& running, JobPtr& finished) {
  std::lock_guard<std::mutex> lock(mMutex);
  request = mRequestGuid;
  running = mRunningJob;
  finished.swap(mJob);
  return mJobRunning;
}

}  // namespace Vistarix
