// The clip's transition job: the clip's sound fetched from a media-link audio
// renderer block by block, summed to mono and fed to the music analysis on
// one, two or four processor-bound tasks, then one calculation at the
// requested pace, answered to the host as transition records (status 31).
// The first block request and every recalculation run on the main thread
// (a thread of the engine's own, so a host need not pump anything); each
// block is analysed on the job's analysis thread, which then requests the
// next one, or, when a silent block is asked for again or the job has gone
// slow, leaves that to the main thread's queue once the wait is over: no
// link thread waits or analyses.
#include "media/QXTransitionJob.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/KroffTypes.h"
#include "base/SessionServices.h"
#include "model/QXCallbackManager.h"
#include "model/QXSequence.h"
#include "music/TamuTransitions.h"
#include "tovcore/Threads.h"
#include "tovcore/Trace.h"
#include <vistarix/VistaroRequestTypes.h>

namespace Vistarix {

namespace {

using tovcore::utility::Guid;
using Rational = boost::rational<long long>;

constexpr int kFramesPerBlock = 1024;
// Re-requests of a silent block before the first audible one.
constexpr int kMaxRetries = 11;
constexpr int kRetryWaitMs = 500;
constexpr int kSlowWaitMs = 1000;
// Seconds between the transitions of the fallback.
constexpr int kFallbackStep = 3;
constexpr size_t kMaxPaceLength = 64;

const _QXTime64 kZeroTime{0, 1};

const char* const kOneAtATime =
    "GetClipTransitions - One call to GetClipTransitions can be active at a time, or Tamusync turned off in "
    "KroffClip!";

// The main thread when one is registered, else the sequence executor: the step must run somewhere, or its request would
// never be answered. A delay (scaled by the core clock) is waited for by the
// queue, not by a thread.
void PostToMainThread(const tovcore::threads::Task& task, int delayMs = 0) {
  if (tovcore::threads::GetMainThreadEventLoop() && tovcore::threads::AsyncCallFromMainThread(task, delayMs)) return;
  if (delayMs <= 0) return QXBaseSequence::CallOnExecutorAsync(task);
  QXBaseSequence::GetSequenceExecutor()->Post(task, delayMs);
}

bool SameGuid(const _QXGUID& a, const _QXGUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// ---- the job ----

QXClip::QXTransitionJob::QXTransitionJob(std::string pace, int channels, long long sampleRate, long long totalSamples)
    : mChannels(channels), mTotalSamples(totalSamples), mSampleRate(sampleRate), mPace(std::move(pace)) {
  mTamuSync.InitForThreading(int(sampleRate));
  mTamuSync.SetAudioDurationInSamples(int(totalSamples));
  mHopSamples = mTamuSync.hopMultiplier * mTamuSync.frameLength;
  mRequestMargin = mTamuSync.priorFftSize;
  mBlockSamples = mHopSamples * kFramesPerBlock;
  mRequestSamples = mBlockSamples + mRequestMargin;
}

bool QXClip::QXTransitionJob::CalculateTransitions(const std::string& pace, const std::vector<float>& params,
                                                   std::vector<float>& times, std::vector<float>& weights) {
  std::lock_guard<std::mutex> lock(mCalcMutex);
  mPace = pace;
  mParams = params;
  mTimes.clear();
  mWeights.clear();
  bool ok = false;
  try {
    ok = mTamuSync.ProcessRequest(mPace, mParams, mTimes, mWeights);
  } catch (const std::exception& e) {
    TOV_TRACE("QXClip", 1, "QXTransitionJob::CalculateTransitions: " << e.what());
  }
  // The chroma spectra of this pace's grid are made again by the next
  // calculation: the finished job does not keep them.
  std::vector<std::vector<float>>().swap(mTamuSync.chromaSpectra);
  times = mTimes;
  weights = mWeights;
  return ok;
}

bool QXClip::QXTransitionJob::CalculateTransitions() {
  std::vector<float> times, weights;
  std::string pace;
  std::vector<float> params;
  {
    std::lock_guard<std::mutex> lock(mCalcMutex);
    pace = mPace;
    params = mParams;
  }
  return CalculateTransitions(pace, params, times, weights);
}

tovcore::threads::AsyncThreadedExecutorPtr QXClip::QXTransitionJob::AnalysisExecutor() {
  static std::mutex sMutex;
  static tovcore::threads::AsyncThreadedExecutorPtr* sExecutor = nullptr;  // kept for the life of the process
  std::lock_guard<std::mutex> lock(sMutex);
  if (!sExecutor)
    sExecutor = new tovcore::threads::AsyncThreadedExecutorPtr(
        tovcore::threads::CreateAsyncThreadedExecutor("Tamu Analysis Thread", 1, 0));
  return *sExecutor;
}

void QXClip::QXTransitionJob::GetResult(std::vector<float>& times, std::vector<float>& weights) {
  std::lock_guard<std::mutex> lock(mCalcMutex);
  times = mTimes;
  weights = mWeights;
}

// ---- requests ----

void QXClip::GetClipTransitions(QXTransitionParams params, QXNotifyProc notify, void* refCon, _QXGUID* id) {
  const _QXGUID key = QXCallbackManager::Instance().RegisterProc(notify, refCon, false, nullptr);
  if (!params.pace) {
    TOV_TRACE("QXClip", 1, "QXClip::GetClipTransitions: a request without a pace name is refused");
    return AnswerTransitions(key, kQXFailure, {}, {});
  }
  const std::string pace(params.pace, strnlen(params.pace, kMaxPaceLength));
  std::vector<float> values;
  if (params.params && params.parameterCount > 0)
    values.assign(params.params,
                  params.params + std::min<int32_t>(params.parameterCount, QX_MAX_TRANSITION_PARAMETERS));

  boost::shared_ptr<QXTransitionJob> finished;
  bool running;
  {
    std::lock_guard<std::mutex> lock(mTransitionMutex);
    mTransitionPace = pace;
    mTransitionParams = values;
    finished = mTransitionJob;
    running = mTransitionJobRunning;
    if (!finished && !running) {
      mTransitionJobRunning = true;
      mTransitionRequestGuid = key;
    }
  }
  if (finished) {
    if (id) *id = key;
    // Each request is recalculated with its own pace and parameters, in the
    // order they came.
    const boost::shared_ptr<QXClip> self = shared_from_this();
    return PostToMainThread(
        [self, finished, key, pace, values] { self->RecalculateTransitions(finished, key, pace, values); });
  }
  if (running) {
    DisplayMessage(std::string(kOneAtATime));
    return AnswerTransitions(key, kQXFailure, {}, {});
  }
  if (id) *id = key;
  SetupTransitionAudioRenderOptions(key);
}

void QXClip::SetupTransitionAudioRenderOptions(_QXGUID request) {
  std::string pace;
  std::vector<float> params;
  {
    std::lock_guard<std::mutex> lock(mTransitionMutex);
    mTransitionAudioRenderer.reset();
    pace = mTransitionPace;
    params = mTransitionParams;
  }
  const corvane::SourcePtr source = GetSource();
  if (!source || !source->HasAudio()) {
    NotifyAudioRendererReady();
    TOV_TRACE("QXClip", 2, "QXClip::SetupTransitionAudioRenderOptions: the clip has no sound to analyse");
    return EndTransitionJob(request, kQXFailure);
  }
  try {
    corvane::AudioRenderOptions options;
    options.SetSampleRate(source->GetAudioSampleRate());
    options.SetAudioChannelLayout(source->GetAudioChannelLayout());
    options.SetRenderQuality(tovmediatypes::kRenderQuality_High);
    const int64_t ticks = GetAudioSampleRate().GetTicks();
    const int channels = int(options.GetAudioChannelLayout().size());
    const Rational duration = GetDuration();
    if (ticks <= 0 || channels <= 0 || duration <= 0)
      throw corvane::LinkError("no sample rate, channels or duration to analyse");
    const int64_t rate = tovmediatypes::kTicksPerSecond / ticks;
    // In 128 bits: a duration with a large numerator must not wrap. The
    // analysis counts samples in an int.
    const __int128 total = __int128(duration.numerator()) * rate / duration.denominator();
    if (rate <= 0 || total <= 0) throw corvane::LinkError("no samples to analyse");
    const int64_t samples = int64_t(std::min<__int128>(total, std::numeric_limits<int32_t>::max()));
    const boost::shared_ptr<QXTransitionJob> job(new QXTransitionJob(pace, channels, rate, samples));
    job->mParams = params;
    job->mRequestGuid = request;
    {
      std::lock_guard<std::mutex> lock(mTransitionMutex);
      mTransitionAudioOptions = options;
      mRunningTransitionJob = job;
    }
    const boost::shared_ptr<QXClip> self = shared_from_this();
    source->GetAudioRenderer(
        [self, job](corvane::ConnectionStatus status, const corvane::AudioRendererPtr& renderer) {
          self->TransitionRendererOpenedAudio(job, status, renderer);
        },
        options, Rational(0, 1), uint32_t(job->mRequestSamples));
  } catch (const std::exception& e) {
    TOV_TRACE("QXClip", 1, "QXClip::SetupTransitionAudioRenderOptions: " << e.what());
    EndTransitionJob(request, kQXFailure);
  }
}

void QXClip::TransitionRendererOpenedAudio(const boost::shared_ptr<QXTransitionJob>& job,
                                           corvane::ConnectionStatus status,
                                           const corvane::AudioRendererPtr& renderer) {
  if (job->mCancelled) return EndTransitionJob(job->mRequestGuid, kQXSuccess);
  if (status == corvane::kConnectionStatus_Offline || !renderer) {
    DisplayMessage(std::string("TransitionRendererOpenedAudio - Source OFFLINE!"));
    PlayNotify(kQXOffline, kZeroTime);
    return EndTransitionJob(job->mRequestGuid, kQXOffline);
  }
  {
    std::lock_guard<std::mutex> lock(mTransitionMutex);
    mTransitionAudioRenderer = renderer;
    mTransitionRetries = 0;
    mTransitionAudibleBlocks = 0;
    mTransitionSlow = false;
  }
  const boost::shared_ptr<QXClip> self = shared_from_this();
  PostToMainThread([self, job] { self->ProcessTransitionJob(job); });
}

void QXClip::ProcessTransitionJob(const boost::shared_ptr<QXTransitionJob>& job) { RequestTransitionBlock(job); }

void QXClip::RequestTransitionBlock(const boost::shared_ptr<QXTransitionJob>& job) {
  // A request the host cancelled (its registration is gone) ends the job.
  if (job->mCancelled || !QXCallbackManager::Instance().GUIDExists(job->mRequestGuid))
    return EndTransitionJob(job->mRequestGuid, kQXSuccess);
  corvane::AudioRendererPtr renderer;
  {
    std::lock_guard<std::mutex> lock(mTransitionMutex);
    renderer = mTransitionAudioRenderer;
  }
  if (!renderer) return EndTransitionJob(job->mRequestGuid, kQXFailure);
  const Rational time(int64_t(job->mRequestIndex) * job->mBlockSamples, job->mSampleRate);
  const boost::shared_ptr<QXClip> self = shared_from_this();
  try {
    renderer->RenderAudioAtTime([self, job](const Guid& guid, processcoordination::BinaryReferencePtr data,
                                            int32_t status) { self->OnAudioFrameRendered(job, guid, data, status); },
                                Guid::CreateUnique(), time);
  } catch (const corvane::LinkError& e) {
    TOV_TRACE("QXClip", 1, "QXClip::RequestTransitionBlock: " << e.what());
    EndTransitionJob(job->mRequestGuid, kQXFailure);
  }
}

void QXClip::RequestTransitionBlockLater(const boost::shared_ptr<QXTransitionJob>& job, int delayMs) {
  // The wait is the queue's: the link thread this answer came on goes on
  // serving the answers of other clips and players meanwhile.
  job->mRequestIndex = job->mBlockIndex;
  const boost::shared_ptr<QXClip> self = shared_from_this();
  PostToMainThread([self, job] { self->RequestTransitionBlock(job); }, delayMs);
}

void QXClip::OnAudioFrameRendered(const boost::shared_ptr<QXTransitionJob>& job, const Guid& /*guid*/,
                                  processcoordination::BinaryReferencePtr data, int32_t status) {
  // The block stays mapped by its reference until the analysis has read it;
  // only one block of a job is ever in flight.
  const boost::shared_ptr<QXClip> self = shared_from_this();
  QXTransitionJob::AnalysisExecutor()->Post(
      [self, job, data, status] { self->AnalyseTransitionBlock(job, data, status); });
}

void QXClip::AnalyseTransitionBlock(const boost::shared_ptr<QXTransitionJob>& job,
                                    processcoordination::BinaryReferencePtr data, int32_t status) {
  if (job->mCancelled || !QXCallbackManager::Instance().GUIDExists(job->mRequestGuid))
    return EndTransitionJob(job->mRequestGuid, kQXSuccess);
  void* base = (status == 0 && data) ? data->MapIntoCurrentProcess() : nullptr;
  if (!base) {
    TOV_TRACE("QXClip", 1, "QXClip::OnAudioFrameRendered: the block failed (" << status << ")");
    return EndTransitionJob(job->mRequestGuid, kQXFailure);
  }
  const size_t channels = size_t(job->mChannels);
  const size_t hop = size_t(job->mHopSamples);
  // No more frames than were asked for, whatever the block's size says.
  const size_t frames = std::min<uint64_t>(data->Size() / (4 * channels), uint64_t(job->mRequestSamples));
  const float* samples = static_cast<const float*>(base);
  // Every analysis window of the block lies inside the mono buffer.
  const size_t windows = (kFramesPerBlock - 1) * hop + size_t(job->mTamuSync.WindowSamples());
  job->mMonoBlock.assign(std::max(frames, windows), 0.0f);
  for (size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
    job->mMonoBlock[i] = sum;
  }
  // Whether the block's last analysis frame holds any sound: the magnitudes
  // of its interleaved samples, as floats.
  float tail = 0.0f;
  if (hop <= frames)
    for (size_t k = (frames - hop) * channels; k < frames * channels; ++k) tail += std::fabs(samples[k]);
  data->UnmapFromCurrentProcess(base);

  const bool audible = tail > 0.0f;
  const bool last = job->mSamplesDone + job->mBlockSamples >= job->mTotalSamples;
  bool retry = false, slow;
  {
    std::lock_guard<std::mutex> lock(mTransitionMutex);
    if (audible) ++mTransitionAudibleBlocks;
    if (mTransitionRetries < kMaxRetries && mTransitionAudibleBlocks <= 0 && !last) {
      ++mTransitionRetries;
      retry = true;
    } else {
      // The waits throttle a renderer that has produced no sound yet. Once
      // one block was heard, a silent one is a pause in the music, not a
      // renderer that lags: waiting a second before each later block made a
      // piece with one digital silence take a second a block.
      mTransitionSlow = mTransitionAudibleBlocks <= 0 && !last;
    }
    slow = mTransitionSlow;
  }
  if (retry) {
    // The renderer has produced no sound yet: the same block again, later.
    TOV_TRACE("QXClip", 6, "QXClip::OnAudioFrameRendered: block " << job->mBlockIndex << " is silent, asked again");
    return RequestTransitionBlockLater(job, kRetryWaitMs);
  }
  // The block's own samples; the margin belongs to the next block.
  job->mSamplesDone = std::min(job->mTotalSamples, job->mSamplesDone + job->mBlockSamples);
  const bool more = job->mSamplesDone < job->mTotalSamples;
  // The next block is asked for before this one is analysed, so that the
  // media server decodes it meanwhile; its answer waits on this thread's
  // queue behind this block. Only one block is ever asked for ahead.
  if (more && !slow) {
    job->mRequestIndex = job->mBlockIndex + 1;
    RequestTransitionBlock(job);
  }
  ProcessTransitions(job);
  if (more) {
    if (slow) {
      TOV_TRACE("QXClip", 6, "QXClip::OnAudioFrameRendered: slow, block " << job->mBlockIndex << " asked later");
      RequestTransitionBlockLater(job, kSlowWaitMs);
    }
    return;
  }
  FinishTransitionJob(job);
}

void QXClip::ProcessTransitions(const boost::shared_ptr<QXTransitionJob>& job) {
  const int p = tovcore::threads::CPUCount();
  const int tasks = p < 2 ? 1 : (p < 4 ? 2 : 4);
  const int frames = kFramesPerBlock / tasks;
  const boost::shared_ptr<QXClip> self = shared_from_this();
  tovcore::threads::ExecuteCPUBoundTaskOnAllProcessors(
      [self, job, frames](int task) { self->TransitionCalculationInternalWorkUnit(task, job, frames); }, tasks);
  job->mMonoBlock.clear();
  ++job->mBlockIndex;
}

void QXClip::TransitionCalculationInternalWorkUnit(int task, const boost::shared_ptr<QXTransitionJob>& job,
                                                   int frames) {
  const int first = task * frames;
  for (int k = first; k < first + frames; ++k)
    job->mTamuSync.AddSTFTBin(job->mBlockIndex * kFramesPerBlock + k,
                              job->mMonoBlock.data() + size_t(k) * size_t(job->mHopSamples), job->mHopSamples);
}

void QXClip::FinishTransitionJob(const boost::shared_ptr<QXTransitionJob>& job) {
  // The block buffer is not needed again: a finished job keeps only what a
  // recalculation reads.
  std::vector<float>().swap(job->mMonoBlock);
  if (!job->CalculateTransitions()) return EndTransitionJob(job->mRequestGuid, kQXFailure);
  std::vector<float> times, weights;
  job->GetResult(times, weights);
  if (times.size() < 3) {
    // Too few for a slide show: one transition every three seconds, then
    // the end of the clip.
    const double d = boost::rational_cast<double>(GetDuration());
    times.clear();
    for (int t = 0; t < d; t += kFallbackStep) times.push_back(float(t));
    times.push_back(float(d));
    weights.assign(times.size(), 0.0f);
  }
  {
    std::lock_guard<std::mutex> lock(mTransitionMutex);
    if (job->mCancelled) return;
    mTransitionJob = job;
    if (mTransitionJobRunning && SameGuid(mTransitionRequestGuid, job->mRequestGuid)) {
      mTransitionJobRunning = false;
      mRunningTransitionJob.reset();
    }
  }
  AnswerTransitions(job->mRequestGuid, kQXTransitions, times, weights);
}

void QXClip::RecalculateTransitions(const boost::shared_ptr<QXTransitionJob>& job, const _QXGUID& request,
                                    const std::string& pace, const std::vector<float>& params) {
  std::vector<float> times, weights;
  if (!job->CalculateTransitions(pace, params, times, weights)) return AnswerTransitions(request, kQXFailure, {}, {});
  AnswerTransitions(request, kQXTransitions, times, weights);
}

void QXClip::EndTransitionJob(const _QXGUID& request, QXStatusEnum status) {
  boost::shared_ptr<QXTransitionJob> job;
  corvane::AudioRendererPtr renderer;
  {
    std::lock_guard<std::mutex> lock(mTransitionMutex);
    if (mTransitionJobRunning && SameGuid(mTransitionRequestGuid, request)) {
      mTransitionJobRunning = false;
      job.swap(mRunningTransitionJob);
      renderer.swap(mTransitionAudioRenderer);
    }
  }
  if (status != kQXSuccess) AnswerTransitions(request, status, {}, {});
}

void QXClip::AnswerTransitions(const _QXGUID& request, QXStatusEnum status, const std::vector<float>& times,
                               const std::vector<float>& weights) {
  std::vector<TamuTransitionStruct> records;
  if (status == kQXTransitions) Tamu_ConvertToTransitions(times, weights, records);
  CallNotifyAndUnregisterProc(records.empty() ? nullptr : records.data(),
                              (unsigned long)(records.size() * sizeof(TamuTransitionStruct)), Rational(0, 1),
                              ConvertGUID(request), status, 0.0);
}

// ---- closing ----

void QXClip::UnReference() {
  _QXGUID request{};
  boost::shared_ptr<QXTransitionJob> running, finished;
  bool wasRunning;
  {
    std::lock_guard<std::mutex> lock(mTransitionMutex);
    wasRunning = mTransitionJobRunning;
    request = mTransitionRequestGuid;
    running = mRunningTransitionJob;
    finished.swap(mTransitionJob);
  }
  if (running) running->mCancelled = true;
  if (wasRunning) EndTransitionJob(request, kQXCancelled);
  // The sound-only sequence holds the clip through its clip entry: the
  // host's close breaks that circle.
  boost::shared_ptr<QXSequence> sequence;
  {
    std::lock_guard<std::mutex> lock(sVideoRendererOpenedMutex);
    sequence.swap(mSoundOnlySequence);
  }
  if (sequence) sequence->UnReference();
  // The host hears no more progress of a clip it has closed.
  ListenToProgress(nullptr, nullptr);
}

}  // namespace Vistarix
