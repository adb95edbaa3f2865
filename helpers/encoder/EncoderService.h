// The encoder program's messages: the formats and presets it offers, the
// encoder groups (one per exported project) and their output items, each
// item's settings (preset or preset file, range, output option), starting,
// state queries and cancels, and the reports of the items' jobs, which wait
// in a bounded queue for the engine's standing NextEvents request.
//
// An item's job runs on one of the "Encoder job" threads: it is handed the
// item's settings and the engine's link server, and reports progress until
// it ends (main gives the job that pulls the source and writes the file).
//
// Owned by main. Message handlers run on the message layer's handler
// threads, jobs on their workers; mMutex guards the tables, the queue and
// the waiting NextEvents request, and is never held while a job runs or an
// answer is sent.
#pragma once
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "corvane/EncoderProtocol.h"
#include "encoder/EncoderPresets.h"
#include "tovcore/Threads.h"
#include "tovmarshal/MessageRegistrar.h"
#include "tovmarshal/Responder.h"

namespace vxencoder {

// What a job is handed.
struct JobSpec {
  tovcore::utility::Guid item;
  std::u16string project;  // the source to pull, on the engine's link server
  bool hasSource = false;
  corvane::SourceInfo source;
  // The engine's link server as the engine named it when it started the
  // item ("127.0.0.1:<port>"; empty when it named none).
  std::string linkServer;
  std::string outputPath;  // absolute; its folder exists
  // The file the job writes: a temporary one beside the output, renamed
  // over it only when the job is done (TemporaryOutputPath).
  std::string writePath;
  EncoderPreset preset;
  bool hasRange = false;
  corvane::RationalTime in{0, 1}, out{0, 1};
  uint32_t outputOption = 0;
};

// A job's end: the item's state (done, or why it stopped) and, when done,
// the files written.
struct JobOutcome {
  corvane::OutputItemState state = corvane::kOutputItemState_Failed;
  std::vector<std::u16string> files;
};

// Runs one job, writing its output to `spec.writePath`; reports progress in
// [0, 1]; returns when done, failed or when `cancelled` becomes true.
using JobRunner = boost::function<JobOutcome(const JobSpec& spec, const boost::function<void(double)>& progress,
                                             const std::atomic<bool>& cancelled)>;

// The temporary file of an item's output (beside it, hidden): the encoder
// link's rule, which also removes it when the program goes mid-job.
using corvane::encoderprotocol::TemporaryOutputPath;
// Ends the output of a job that wrote `spec.writePath`: a job that is done
// and kept (not cancelled) has its file renamed over the output, replacing
// a file of that name, and names the output as its file; a rename that
// fails makes the item's output unwritable. Any other end removes the
// temporary file: no half-written file stays under the output's name, and
// a file there stays as it was.
JobOutcome FinishOutput(const JobSpec& spec, JobOutcome outcome, bool keep);

class EncoderService {
 public:
  static constexpr size_t kMaxGroups = 256;
  static constexpr size_t kMaxItems = 1024;
  // Reports kept for the engine; when full, the oldest progress report goes.
  static constexpr size_t kMaxQueuedEvents = 4096;

  // `available` tells whether a preset's codecs can be encoded here;
  // formats and presets that cannot are not offered.
  EncoderService(tovmarshal::MessageRegistrar& registrar, const boost::function<bool(const EncoderPreset&)>& available,
                 const JobRunner& runner);
  ~EncoderService();
  EncoderService(const EncoderService&) = delete;
  EncoderService& operator=(const EncoderService&) = delete;

 private:
  struct Group {
    std::u16string project;
    int64_t host = 0;
    bool hasSource = false;
    corvane::SourceInfo source;
  };
  struct Item {
    int64_t group = 0;
    corvane::EncoderType type;
    std::string outputPath;
    bool hasPreset = false;
    EncoderPreset preset;
    bool hasRange = false;
    corvane::RationalTime in{0, 1}, out{0, 1};
    uint32_t outputOption = 0;
    // Set with the output option, the last of an item's settings: only a
    // configured item is started, so that one export's start does not
    // start an item another export is still configuring.
    bool configured = false;
    corvane::OutputItemState state = corvane::kOutputItemState_Waiting;
    boost::shared_ptr<std::atomic<bool>> cancelled = boost::make_shared<std::atomic<bool>>(false);
  };

  void GetFormats(tovmarshal::Responder& r, const tovmarshal::Params& p);
  void GetPresets(tovmarshal::Responder& r, const tovmarshal::Params& p);
  void CreateGroup(tovmarshal::Responder& r, const tovmarshal::Params& p);
  void CreateOutputItem(tovmarshal::Responder& r, const tovmarshal::Params& p);
  void SetPreset(tovmarshal::Responder& r, const tovmarshal::Params& p);
  void SetPresetFile(tovmarshal::Responder& r, const tovmarshal::Params& p);
  void SetRange(tovmarshal::Responder& r, const tovmarshal::Params& p);
  void SetOutputOption(tovmarshal::Responder& r, const tovmarshal::Params& p);
  void StartEncoding(tovmarshal::Responder& r, const tovmarshal::Params& p);
  void QueryItemState(tovmarshal::Responder& r, const tovmarshal::Params& p);
  void CancelItem(tovmarshal::Responder& r, const tovmarshal::Params& p);
  void NextEvents(tovmarshal::Responder& r, const tovmarshal::Params& p);

  // The presets offered for a format.
  corvane::PresetMap PresetsOf(const corvane::EncoderType& type) const;
  // Changes an item that has not started; answers the request.
  void Change(tovmarshal::Responder& r, const tovcore::utility::Guid& id,
              const boost::function<bool(Item&, std::string& why)>& change);
  void RunJob(const JobSpec& spec, const boost::shared_ptr<std::atomic<bool>>& cancelled);
  void Queue(const corvane::encoderprotocol::Event& event);

  tovmarshal::MessageRegistrar& mRegistrar;
  std::vector<EncoderPreset> mPresets;  // the built-in ones that can be encoded
  JobRunner mRunner;
  std::mutex mMutex;
  std::map<int64_t, Group> mGroups;
  std::map<tovcore::utility::Guid, Item> mItems;
  int64_t mNextGroup = 1;
  std::deque<corvane::encoderprotocol::Event> mEvents;
  boost::shared_ptr<tovmarshal::Responder> mWaiting;  // the standing NextEvents, if any
  tovcore::threads::AsyncThreadedExecutorPtr mJobs;
};

}  // namespace vxencoder
