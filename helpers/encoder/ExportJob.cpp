#include "encoder/ExportJob.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "corvane/ProcessCoordination.h"
#include "encoder/LinkSource.h"
#include "encoder/MediaWriter.h"
#include "tovcore/Clock.h"
#include "tovcore/Serialization.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"

namespace vxencoder {
namespace {

namespace ser = tovcore::serialization;
using tovcore::utility::Guid;
using Outcome = LinkSource::Outcome;

// The most frames one job encodes: a day at the highest preset rate.
constexpr int64_t kMaxFrames = kMaxSourceSeconds * 240;
// The slowest an export may go: its frames and audio must all be in within
// one answer's limit plus this many times the exported duration. Each
// answer has its own limit too; this one bounds a job whose answers each
// come late but in time.
constexpr int64_t kSlowestExport = 20;

// ceil(a x b) and round(a x b) of two non-negative rationals, without the
// overflow of multiplying them as rationals.
int64_t CeilProduct(const Rational& a, const Rational& b) {
  const __int128 n = __int128(a.numerator()) * b.numerator(), d = __int128(a.denominator()) * b.denominator();
  return int64_t((n + d - 1) / d);
}
int64_t RoundProduct(const Rational& a, long long b) {
  const __int128 n = __int128(a.numerator()) * b, d = a.denominator();
  return int64_t((2 * n + d) / (2 * d));
}

// Whether the folder of `output` can take the file, checked before anything
// is asked of the engine: a folder that refuses writes (permissions, a
// read-only file system) or has no space left is named with the reason.
bool WritableFolder(const std::string& output, std::string& why) {
  const size_t slash = output.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : output.substr(0, std::max<size_t>(slash, 1));
  int error = 0;
  struct stat st;
  struct statvfs fs;
  if (::stat(folder.c_str(), &st) != 0)
    error = errno;
  else if (!S_ISDIR(st.st_mode))
    error = ENOTDIR;
  else if (::access(folder.c_str(), W_OK | X_OK) != 0)
    error = errno;
  else if (::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY))
    error = EROFS;
  else if (::statvfs(folder.c_str(), &fs) == 0 && (::geteuid() == 0 ? fs.f_bfree : fs.f_bavail) == 0)
    error = ENOSPC;
  if (error == 0) return true;
  why = "the output folder " + folder.substr(0, 256) + " cannot be written: " + std::strerror(error);
  return false;
}

template <class... T>
ser::JSONValuePtr Params(const T&... values) {
  ser::JSONValuePtr array = ser::NewArray();
  (ser::AppendToArray(*array, values), ...);
  return array;
}
ser::JSONValuePtr J(const Guid& g) { return ser::JSONConvert<Guid>::ToJSON(g); }
ser::JSONValuePtr J(const Rational& r) { return ser::JSONConvert<Rational>::ToJSON(r); }

// The frame objects kept by the jobs that run now. One for all of them:
// the engine serves two exports of one document from one renderer, so an
// object one job hands back may be named next to another job. It goes
// with the last job, and its objects with it.
std::shared_ptr<processcoordination::BinaryDataReceiver> FrameReceiver() {
  struct Current {
    std::mutex mutex;
    std::weak_ptr<processcoordination::BinaryDataReceiver> receiver;
  };
  static auto* current = new Current;
  std::lock_guard<std::mutex> lock(current->mutex);
  std::shared_ptr<processcoordination::BinaryDataReceiver> receiver = current->receiver.lock();
  if (!receiver) {
    receiver = std::make_shared<processcoordination::BinaryDataReceiver>();
    current->receiver = receiver;
  }
  return receiver;
}

// A request in flight: its answer's context and the GUID its block is under.
struct InFlight {
  int64_t context = 0;
  Guid request;
};

// A block opened under its request GUID and mapped for reading: an audio
// block as it comes, a frame through the job's receiver, which keeps the
// objects the engine writes again.
class MappedBlock {
 public:
  bool Open(const Guid& request, std::string& why, processcoordination::BinaryDataReceiver* receiver = nullptr) {
    int32_t code = 0;
    std::string reason;
    mBlock = receiver ? receiver->OpenCompleted(request, &mKept, &code, &reason)
                      : processcoordination::OpenCompletedBinaryData(request, &code, &reason);
    if (!mBlock) {
      why = code == -6  ? "the engine cancelled it"
            : code != 0 ? "the engine could not make it (" + std::to_string(code) + ")"
                        : "no block under its request: " + reason;
      return false;
    }
    mData = static_cast<const uint8_t*>(mBlock->MapIntoCurrentProcess());
    if (!mData) {
      why = "its block cannot be mapped";
      return false;
    }
    return true;
  }
  ~MappedBlock() {
    if (mBlock && mData) mBlock->UnmapFromCurrentProcess(const_cast<uint8_t*>(mData));
  }
  const uint8_t* Data() const { return mData; }
  uint64_t Size() const { return mBlock ? mBlock->Size() : 0; }
  // Its object is kept to be named again: handed back once the block goes.
  bool Kept() const { return mKept; }

 private:
  processcoordination::BinaryReferencePtr mBlock;
  const uint8_t* mData = nullptr;
  bool mKept = false;
};

class Job {
 public:
  Job(const JobSpec& spec, const boost::function<void(double)>& progress, const std::atomic<bool>& cancelled)
      : mSpec(spec), mProgress(progress), mCancelled(cancelled) {}

  JobOutcome Run() {
    JobOutcome outcome;
    const bool done = Open() && Encode();
    CancelInFlight();
    if (!mAudioSession.IsNull()) mLink.Notify("DisposeAudioRenderingSession", Params(J(mAudioSession)));
    if (done && mWriter->Finish(mWhy)) {
      outcome.state = corvane::kOutputItemState_Done;
      return outcome;
    }
    if (done)
      Stop(mWriter->WriteFailed() ? corvane::kOutputItemState_OutputUnwritable : corvane::kOutputItemState_Failed,
           mWhy);
    outcome.state = mCancelled ? corvane::kOutputItemState_Cancelled : mState;
    TOV_TRACE("vistarix-encoder", 2,
              "item " << mSpec.item.ToUTF8String() << " stopped (" << outcome.state << "): " << mWhy);
    // The user hears why the movie was not made (the engine hears only the state).
    if (!mCancelled)
      std::fprintf(stderr, "vistarix-encoder: %s was not written: %s\n", mSpec.outputPath.substr(0, 1024).c_str(),
                   mWhy.c_str());
    // No partial file stays: the writer closes it, then it goes.
    mWriter.reset();
    ::unlink(mSpec.writePath.c_str());
    return outcome;
  }

 private:
  bool Stop(corvane::OutputItemState state, const std::string& why) {
    mState = state;
    mWhy = why;
    return false;
  }
  // What an unanswered request means for the job.
  bool Unanswered(Outcome outcome, const std::string& what, const std::string& why) {
    switch (outcome) {
      case Outcome::kCancelled:
        return Stop(corvane::kOutputItemState_Cancelled, "cancelled");
      case Outcome::kGone:
        return Stop(corvane::kOutputItemState_SourceUnavailable, what + ": the engine has gone");
      case Outcome::kNotServed:
        return Stop(corvane::kOutputItemState_SourceUnavailable, what + ": the engine does not serve it (" + why + ")");
      default:
        return Stop(corvane::kOutputItemState_Failed, what + ": " + why);
    }
  }
  ser::JSONValuePtr Project() const { return ser::NewString(tovcore::UTF16to8(mSpec.project)); }

  bool Open() {
    const EncoderPreset& p = mSpec.preset;
    if (p.width <= 0 || p.height <= 0 || p.frameRate <= 0)
      return Stop(corvane::kOutputItemState_Failed, "the item has no preset");
    std::string why;
    if (!WritableFolder(mSpec.outputPath, why)) return Stop(corvane::kOutputItemState_OutputUnwritable, why);
    if (!mLink.Connect(mSpec.linkServer, why)) return Stop(corvane::kOutputItemState_SourceUnavailable, why);

    // The source: by its GUID when the engine described it, else by the project alone.
    const int64_t asked = mSpec.hasSource ? mLink.Send("GetSource", Params(Project(), J(mSpec.source.mID)))
                                          : mLink.Send("OpenFile", Params(Project()));
    ser::JSONValuePtr result;
    const Outcome outcome = mLink.Wait(asked, mCancelled, &result, &why);
    if (outcome == Outcome::kRefused || outcome == Outcome::kNotServed)
      return Stop(corvane::kOutputItemState_SourceUnavailable, "the engine does not render the source: " + why);
    if (outcome != Outcome::kAnswered) return Unanswered(outcome, "the source", why);
    try {
      mSource = ReadSourceAnswer(*result);
    } catch (const std::exception& e) {
      return Stop(corvane::kOutputItemState_Failed, std::string("the source's description: ") + e.what());
    }
    if (mSpec.hasSource && !(mSource.id == mSpec.source.mID))
      return Stop(corvane::kOutputItemState_Failed, "the engine described another source");

    // The range: the item's, within the source.
    mIn = mSpec.hasRange ? mSpec.in : Rational(0);
    Rational out = mSpec.hasRange ? mSpec.out : mSource.duration;
    if (out > mSource.duration) out = mSource.duration;
    if (!(mIn < out) || mIn < 0) return Stop(corvane::kOutputItemState_Failed, "the range to export is empty");
    mFrames = CeilProduct(out - mIn, p.frameRate);
    if (mFrames > kMaxFrames) return Stop(corvane::kOutputItemState_Failed, "too many frames to export");

    mWriter.reset(new MediaWriter);
    if (!mWriter->Open(mSpec.writePath, p, why)) {
      return Stop(
          mWriter->WriteFailed() ? corvane::kOutputItemState_OutputUnwritable : corvane::kOutputItemState_Failed, why);
    }
    if (!mWriter->HasAudio()) return true;
    mChannels = size_t(p.audioChannels);
    mAudioSamples = RoundProduct(out - mIn, p.audioSampleRate);
    if (!mSource.hasAudio) {
      mSilence.assign(size_t(kAudioBlockFrames) * mChannels, 0.0f);
      return true;
    }
    const int64_t session =
        mLink.Send("CreateAudioRenderingSession",
                   Params(Project(), J(mSource.id), AudioOptionsToJSON(p.audioSampleRate, mChannels), J(mIn),
                          ser::NewUInt(uint64_t(kAudioBlockFrames) * mChannels)));
    const Outcome opened = mLink.Wait(session, mCancelled, &result, &why);
    if (opened != Outcome::kAnswered) return Unanswered(opened, "the audio", why);
    try {
      mAudioSession = ReadAudioSessionAnswer(*result);
    } catch (const std::exception& e) {
      return Stop(corvane::kOutputItemState_Failed, std::string("the audio session: ") + e.what());
    }
    return true;
  }

  bool Encode() {
    const Rational frameDuration = 1 / mSpec.preset.frameRate;
    const double seconds = double(mFrames) * boost::rational_cast<double>(frameDuration);
    const int64_t allowedMs =
        LinkSource::kAnswerTimeoutMs + int64_t(std::min(seconds, double(kMaxSourceSeconds)) * 1000.0 * kSlowestExport);
    mLink.SetDeadline(std::chrono::steady_clock::now() + tovcore::clock::ScaledDelay(allowedMs),
                      "the export made too little progress: not done " + std::to_string(allowedMs / 1000) +
                          " s after its first frame was asked for");
    int64_t percent = -1;
    for (int64_t written = 0; written < mFrames; ++written) {
      while (mVideo.size() < kFramesInFlight && mNextFrame < mFrames) {
        const Guid request = Guid::CreateUnique();
        const Rational time = mIn + Rational(mNextFrame++) * frameDuration;
        mVideo.push_back(
            {mLink.Send("RenderVideo", Params(Project(), J(mSource.id), J(request), J(time), VideoOptionsToJSON())),
             request});
      }
      RequestAudio();
      if (!WriteFrame(written)) return false;
      // The audio that belongs with the frames written so far.
      const Rational shown = Rational(written + 1) * frameDuration;
      if (!WriteAudio(std::min(mAudioSamples, RoundProduct(shown, mSpec.preset.audioSampleRate)))) return false;
      const int64_t now = (written + 1) * 100 / mFrames;
      if (now != percent && mProgress) mProgress(double(written + 1) / double(mFrames));
      percent = now;
    }
    return WriteAudio(mAudioSamples);
  }

  bool WriteFrame(int64_t index) {
    // A request stays in flight (and is cancelled at the end) until it is answered.
    const InFlight next = mVideo.front();
    std::string why;
    const Outcome outcome = mLink.Wait(next.context, mCancelled, nullptr, &why);
    const std::string what = "frame " + std::to_string(index);
    if (outcome != Outcome::kAnswered) return Unanswered(outcome, what, why);
    mVideo.pop_front();
    bool kept = false;
    {
      MappedBlock block;
      FrameView frame;
      if (!block.Open(next.request, why, mReceiver.get()) || !ReadFrameBlock(block.Data(), block.Size(), frame, why))
        return Stop(corvane::kOutputItemState_Failed, what + ": " + why);
      kept = block.Kept();
      // The writer has read every pixel it needs when this returns.
      if (!mWriter->WriteVideoFrame(frame.pixels, frame.width, frame.height, frame.rowBytes, why))
        return Stop(
            mWriter->WriteFailed() ? corvane::kOutputItemState_OutputUnwritable : corvane::kOutputItemState_Failed,
            what + ": " + why);
    }
    // Nothing reads the block any more: the engine may write it again.
    if (kept) mLink.HandBackFrame(next.request);
    return true;
  }

  void RequestAudio() {
    if (mAudioSession.IsNull()) return;
    while (mAudio.size() < kAudioBlocksInFlight && mAudioRequested < mAudioSamples) {
      const Guid request = Guid::CreateUnique();
      mAudio.push_back({mLink.Send("RenderAudio", Params(J(mAudioSession), J(request))), request});
      mAudioRequested += kAudioBlockFrames;
    }
  }

  // Writes audio until `until` sample frames are written.
  bool WriteAudio(int64_t until) {
    std::string why;
    while (mAudioWritten < until) {
      const int64_t frames = std::min<int64_t>(kAudioBlockFrames, mAudioSamples - mAudioWritten);
      if (mAudioSession.IsNull()) {
        if (!mWriter->WriteAudio(mSilence.data(), frames, why)) return Stop(WriterState(), "silence: " + why);
        mAudioWritten += frames;
        continue;
      }
      RequestAudio();
      const InFlight next = mAudio.front();
      const std::string what = "audio at sample " + std::to_string(mAudioWritten);
      const Outcome outcome = mLink.Wait(next.context, mCancelled, nullptr, &why);
      if (outcome != Outcome::kAnswered) return Unanswered(outcome, what, why);
      mAudio.pop_front();
      MappedBlock block;
      if (!block.Open(next.request, why)) return Stop(corvane::kOutputItemState_Failed, what + ": " + why);
      const uint64_t expected = uint64_t(kAudioBlockFrames) * mChannels * sizeof(float);
      if (block.Size() != expected)
        return Stop(corvane::kOutputItemState_Failed,
                    what + ": a block of " + std::to_string(block.Size()) + " bytes, not " + std::to_string(expected));
      if (!mWriter->WriteAudio(reinterpret_cast<const float*>(block.Data()), frames, why))
        return Stop(WriterState(), what + ": " + why);
      mAudioWritten += frames;
    }
    return true;
  }

  corvane::OutputItemState WriterState() const {
    return mWriter->WriteFailed() ? corvane::kOutputItemState_OutputUnwritable : corvane::kOutputItemState_Failed;
  }

  // The engine stops working on what this job no longer waits for.
  void CancelInFlight() {
    for (const InFlight& f : mVideo) {
      mLink.Forget(f.context);
      mLink.Notify("CancelVideoRender", Params(J(f.request)));
    }
    for (const InFlight& f : mAudio) {
      mLink.Forget(f.context);
      mLink.Notify("CancelAudioRender", Params(J(mAudioSession), J(f.request)));
    }
    mVideo.clear();
    mAudio.clear();
  }

  const JobSpec& mSpec;
  const boost::function<void(double)>& mProgress;
  const std::atomic<bool>& mCancelled;
  // The frame objects the engine writes again, kept open and mapped.
  const std::shared_ptr<processcoordination::BinaryDataReceiver> mReceiver = FrameReceiver();
  LinkSource mLink;
  SourceDescription mSource;
  std::unique_ptr<MediaWriter> mWriter;
  Rational mIn{0};
  int64_t mFrames = 0;
  int64_t mNextFrame = 0;
  std::deque<InFlight> mVideo;
  Guid mAudioSession;
  size_t mChannels = 0;
  int64_t mAudioSamples = 0;  // sample frames of the range
  int64_t mAudioRequested = 0;
  int64_t mAudioWritten = 0;
  std::deque<InFlight> mAudio;
  std::vector<float> mSilence;  // for a source without audio
  corvane::OutputItemState mState = corvane::kOutputItemState_Failed;
  std::string mWhy;
};

}  // namespace

JobOutcome RunExportJob(const JobSpec& spec, const boost::function<void(double)>& progress,
                        const std::atomic<bool>& cancelled) {
  return Job(spec, progress, cancelled).Run();
}

}  // namespace vxencoder
