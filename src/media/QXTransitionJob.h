// One music analysis of a clip's sound: the analysis engine fed block by
// block from a media-link audio renderer, then asked for transition times at
// a pace. A finished job stays with its clip, so that a later request with
// another pace only recalculates.
//
// Shared by the clip and every callback of the job. The block fields are
// written by one step of the job at a time (each step starts the next);
// mCalcMutex makes each calculation one step, since recalculations of a
// finished job may come from several requests; mCancelled is atomic.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <vistarix/VistaroTypes.h>

#include "media/QXClip.h"
#include "music/TamuSync.h"
#include "tovcore/Threads.h"

namespace Vistarix {

class QXClip::QXTransitionJob {
 public:
  // Initialises the engine for the rate and the length (which must be
  // positive), then derives the block sizes from it. Throws what the engine
  // throws for a rate it cannot analyse.
  QXTransitionJob(std::string pace, int channels, long long sampleRate, long long totalSamples);

  // The engine's transition times and weights for a pace: false for an
  // unknown pace name. Sets mPace and mParams to what it was asked with.
  bool CalculateTransitions(const std::string& pace, const std::vector<float>& params, std::vector<float>& times,
                            std::vector<float>& weights);
  // The same with the job's own pace and parameters; the result stays in
  // mTimes and mWeights.
  bool CalculateTransitions();
  // A copy of the last calculation's times and weights.
  void GetResult(std::vector<float>& times, std::vector<float>& weights);

  // The thread every job's blocks are analysed and calculated on ("Tamu
  // Analysis Thread"), one for the process: an hour of music takes seconds to
  // analyse, and the media-link threads serve other clips and players
  // meanwhile.
  static tovcore::threads::AsyncThreadedExecutorPtr AnalysisExecutor();

  int32_t mHopSamples = 0;      // samples per analysis frame
  int32_t mRequestMargin = 0;   // samples asked for beyond each block
  int32_t mBlockSamples = 0;    // 1024 analysis frames
  int32_t mRequestSamples = 0;  // per block request
  std::atomic<bool> mCancelled{false};
  int32_t mChannels = 0;
  int64_t mTotalSamples = 0;
  int64_t mSampleRate = 0;
  int64_t mSamplesDone = 0;
  int32_t mBlockIndex = 0;
  int32_t mRequestIndex = 0;  // the block the next request asks for
  std::vector<float> mMonoBlock;
  TamuSync mTamuSync;
  std::vector<float> mTimes, mWeights;
  std::string mPace;
  std::vector<float> mParams;
  // The registration of the request that started the job.
  _QXGUID mRequestGuid{};

 private:
  std::mutex mCalcMutex;
};

}  // namespace Vistarix
