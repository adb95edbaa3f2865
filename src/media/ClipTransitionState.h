// What one clip keeps of its transition requests: the pace and parameters
// asked for last, the request whose job is under way, the job's audio
// renderer and its options, the counts of silent and audible blocks that
// decide on retries and on going slow, the job under way and the finished
// job that later requests recalculate.
//
// Owned by its clip (QXClip::mTransitions), one for each clip. Used on the
// host's thread, the main thread, link threads and the job's analysis
// thread. mMutex guards every field; it is a leaf: never held while the
// link, the analysis or the host is called, nor while a renderer or a job
// goes (what a call replaces is let go after the lock).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "media/QXClip.h"

namespace Vistarix {

class QXClip::TransitionState {
 public:
  using JobPtr = boost::shared_ptr<QXTransitionJob>;

  // A new request under `request`: records its pace and parameters and
  // answers the finished job and whether a job is under way; with neither,
  // the request's job is under way from now on.
  void Request(const _QXGUID& request, const std::string& pace, const std::vector<float>& params, JobPtr& finished,
               bool& running);
  // The job's set-up: the last renderer goes; the pace and parameters to
  // start with.
  void BeginSetup(std::string& pace, std::vector<float>& params);
  // The job made for the request and the options its renderer is asked with.
  void SetRunningJob(const JobPtr& job, const corvane::AudioRenderOptions& options);
  // The job's renderer has come: the block counts start again.
  void RendererOpened(const corvane::AudioRendererPtr& renderer);
  corvane::AudioRendererPtr Renderer() const;
  // Counts a block in: true when it is to be asked for again (silent, before
  // any audible block, fewer than `maxRetries` times and not the last);
  // `slow` tells whether the job has gone slow (a silent block after that).
  bool CountBlock(bool audible, bool last, int maxRetries, bool& slow);
  // The job's result is in: it becomes the finished job and, when it is
  // the running request's, that request is over. False (nothing changed)
  // for a cancelled job.
  bool Finish(const JobPtr& job);
  // Ends the request's job when it is the one under way: its job and
  // renderer come back to be let go. False when another request runs.
  bool End(const _QXGUID& request, JobPtr& job, corvane::AudioRendererPtr& renderer);
  // The clip closes: the finished job is taken out; `request` and `running`
  // tell the request and job under way. Answers whether one was.
  bool Close(_QXGUID& request, JobPtr& running, JobPtr& finished);

 private:
  mutable std::mutex mMutex;
  _QXGUID mRequestGuid{};
  std::string mPace;
  std::vector<float> mParams;
  corvane::AudioRenderOptions mAudioOptions;
  corvane::AudioRendererPtr mAudioRenderer;
  int32_t mRetries = 0;
  int32_t mAudibleBlocks = 0;
  bool mSlow = false;
  // A request's job is under way (from the request until it ends), and its
  // job once it exists; then the finished job.
  bool mJobRunning = false;
  JobPtr mRunningJob;
  JobPtr mJob;
};

}  // namespace Vistarix
