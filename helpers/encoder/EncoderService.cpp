/*
 * Answers the engine's encoder requests and runs the export jobs they start. A request creates a
 * group, then items in it; settings go into a waiting item through Change, and StartEncoding
 * copies each configured item into a JobSpec and posts it to the job threads. RunJob calls the
 * runner, puts the output in place or removes it, records the end state and hands events to Queue,
 * which answers a parked NextEvents or keeps them for the next one. Handlers and jobs share the
 * item table and the event queue under mMutex, while each item's atomic cancel flag is also read
 * without it.
 */
#include "encoder/EncoderService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <boost/make_shared.hpp>

#include "common/MessageHandlers.h"
#include "tovcore/Serialization.h"
#include "tovcore/UTF.h"

namespace vxencoder {
namespace {

namespace ser = tovcore::serialization;
namespace proto = corvane::encoderprotocol;
using tovcore::utility::Guid;

template <class T>
T Param(const tovmarshal::Params& params, size_t i) {
  return ser::JSONConvert<T>::FromJSON(ser::Deref(params.at(i)));
}

void Fail(tovmarshal::Responder& responder, int code, const std::string& why) {
  responder.SendError(code, tovcore::UTF8to16(why));
}

// A path the engine names: its UTF-8 form, bounded.
std::string PathParam(const tovmarshal::Params& params, size_t i) {
  const std::string& text = ser::AsString(ser::Deref(params.at(i)));
  // The size is in UTF-8 bytes. Handlers read their parameters before they lock or change a table,
  // so this throw leaves no half-made group or item behind.
  if (text.size() > proto::kMaxPathUnits) throw ser::JSONReadError("path too long");
  return text;
}

// An output file is written only where the engine named it: an absolute
// path whose folder exists and which is not itself a folder.
bool UsableOutputPath(const std::string& path, std::string& why) {
  // The empty test comes first because path[0] and back() need at least one character.
  if (path.empty() || path[0] != '/' || path.back() == '/') {
    why = "the output file \"" + path.substr(0, 256) + "\" is no absolute file path";
    return false;
  }
  // The lower bound of 1 keeps the root: "/a/b.mp4" gives "/a", and "/b.mp4" gives "/" rather than
  // an empty string.
  const std::string folder = path.substr(0, std::max<size_t>(path.find_last_of('/'), 1));
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = "the output file's folder " + folder.substr(0, 256) + " does not exist";
    return false;
  }
  // A stat that fails is fine here, since the output normally does not exist yet; an existing
  // ordinary file passes too and is replaced when the job is done.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    why = "the output file " + path.substr(0, 256) + " is a folder";
    return false;
  }
  return true;
}

void SendValue(tovmarshal::Responder& responder, const ser::JSONValuePtr& value) {
  ser::JSONValuePtr result = ser::NewObject();
  ser::AddToObject(*result, "value", value);
  responder.SendGeneralResult(result);
}

// Defined by exclusion, so any state other than these two counts as ended and can no longer be
// cancelled.
bool Ended(corvane::OutputItemState s) {
  return s != corvane::kOutputItemState_Waiting && s != corvane::kOutputItemState_Encoding;
}

}  // namespace

JobOutcome FinishOutput(const JobSpec& spec, JobOutcome outcome, bool keep) {
  if (keep && outcome.state == corvane::kOutputItemState_Done) {
    // The temporary file lies in the output's own folder, so the rename stays on one file system
    // and replaces an old output in one step; a reader sees the old file or the finished one.
    if (::rename(spec.writePath.c_str(), spec.outputPath.c_str()) == 0) {
      outcome.files = {tovcore::UTF8to16(spec.outputPath)};
      return outcome;
    }
    // Falls through to the removal below, so a failed rename does not leave the temporary file
    // behind.
    outcome.state = corvane::kOutputItemState_OutputUnwritable;
  }
  ::unlink(spec.writePath.c_str());
  // Whatever the runner listed is dropped, since its file has just been removed.
  outcome.files.clear();
  return outcome;
}

EncoderService::EncoderService(tovmarshal::MessageRegistrar& registrar,
                               const boost::function<bool(const EncoderPreset&)>& available, const JobRunner& runner)
    : mRegistrar(registrar), mRunner(runner) {
  for (const EncoderPreset& p : BuiltInPresets()) {
    // An empty `available` offers every built-in preset. The list is filled before the handlers
    // are registered and does not change afterwards, which is why they read mPresets without the
    // lock.
    if (!available || available(p)) mPresets.push_back(p);
  }
  // Created before registration, because StartEncoding posts to it.
  mJobs = tovcore::threads::CreateAsyncThreadedExecutor("Encoder job", 2, 3);
  using namespace vxhelper;
  // The number matches the parameters a handler reads unconditionally; StartEncoding has 0 because
  // its link server is optional. The lambdas hold `this`, so a request registered here must also
  // be in the destructor's list.
  RegisterRequest(registrar, proto::kGetFormats, 0, [this](auto& r, const auto& p) { GetFormats(r, p); });
  RegisterRequest(registrar, proto::kGetPresets, 2, [this](auto& r, const auto& p) { GetPresets(r, p); });
  RegisterRequest(registrar, proto::kCreateGroup, 3, [this](auto& r, const auto& p) { CreateGroup(r, p); });
  RegisterRequest(registrar, proto::kCreateOutputItem, 4, [this](auto& r, const auto& p) { CreateOutputItem(r, p); });
  RegisterRequest(registrar, proto::kSetPreset, 2, [this](auto& r, const auto& p) { SetPreset(r, p); });
  RegisterRequest(registrar, proto::kSetPresetFile, 2, [this](auto& r, const auto& p) { SetPresetFile(r, p); });
  RegisterRequest(registrar, proto::kSetRange, 4, [this](auto& r, const auto& p) { SetRange(r, p); });
  RegisterRequest(registrar, proto::kSetOutputOption, 2, [this](auto& r, const auto& p) { SetOutputOption(r, p); });
  RegisterRequest(registrar, proto::kStartEncoding, 0, [this](auto& r, const auto& p) { StartEncoding(r, p); });
  RegisterRequest(registrar, proto::kQueryItemState, 1, [this](auto& r, const auto& p) { QueryItemState(r, p); });
  RegisterRequest(registrar, proto::kCancelItem, 1, [this](auto& r, const auto& p) { CancelItem(r, p); });
  RegisterRequest(registrar, proto::kNextEvents, 0, [this](auto& r, const auto& p) { NextEvents(r, p); });
}

EncoderService::~EncoderService() {
  // Unregistering comes first, so that no new request starts a job after the cancel flags below
  // are set.
  for (const char* name : {proto::kGetFormats, proto::kGetPresets, proto::kCreateGroup, proto::kCreateOutputItem,
                           proto::kSetPreset, proto::kSetPresetFile, proto::kSetRange, proto::kSetOutputOption,
                           proto::kStartEncoding, proto::kQueryItemState, proto::kCancelItem, proto::kNextEvents})
    mRegistrar.UnRegister(name);
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // The flag alone is enough: a job still queued returns at once, and a running one has its
    // output discarded by RunJob.
    for (auto& item : mItems) *item.second.cancelled = true;
  }
  // Done after the lock is released, since a job that is ending takes mMutex in RunJob and could
  // not finish while it was held here.
  mJobs.reset();  // lets the running jobs see the cancel and end
}

// An empty result means the format is not offered, and GetFormats, GetPresets and CreateOutputItem
// all read it that way.
corvane::PresetMap EncoderService::PresetsOf(const corvane::EncoderType& type) const {
  corvane::PresetMap presets;
  for (const EncoderPreset& p : mPresets) {
    if (FormatOf(p) == type) presets[p.id] = corvane::PresetInfo{p.name};
  }
  return presets;
}

void EncoderService::GetFormats(tovmarshal::Responder& r, const tovmarshal::Params&) {
  std::map<std::u16string, corvane::EncoderInfo> formats;
  for (const FormatEntry& f : Formats()) {
    // A format goes with its last preset: if the VP9 preset is not available, "VP9 WebM" is not
    // listed.
    if (!PresetsOf(f.type).empty()) formats[f.name] = corvane::EncoderInfo{f.type, 0, f.userData};
  }
  SendValue(r, proto::FormatsToJSON(formats));
}

void EncoderService::GetPresets(tovmarshal::Responder& r, const tovmarshal::Params& p) {
  corvane::EncoderType type;
  type.mFirstCode = Param<uint32_t>(p, 0);
  type.mSecondCode = Param<uint32_t>(p, 1);
  corvane::PresetMap presets = PresetsOf(type);
  if (presets.empty()) return Fail(r, proto::kErrorUnknown, "no such export format");
  SendValue(r, proto::PresetsToJSON(presets));
}

void EncoderService::CreateGroup(tovmarshal::Responder& r, const tovmarshal::Params& p) {
  Group g;
  g.project = tovcore::UTF8to16(PathParam(p, 0));
  g.host = Param<int64_t>(p, 1);
  const boost::any& source = ser::Deref(p.at(2));
  // A null third parameter is a group without a source; hasSource then stays false and is passed
  // on so to the jobs.
  if (ser::KindOf(source) != ser::JSONKind::None) {
    g.source = proto::SourceFromJSON(source);
    g.hasSource = true;
  }
  if (g.project.empty()) return Fail(r, proto::kErrorRefused, "a group needs a project");
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mGroups.size() >= kMaxGroups) return Fail(r, proto::kErrorRefused, "too many encoder groups");
    id = mNextGroup++;
    mGroups[id] = g;
  }
  r.SendResult(id);
}

void EncoderService::CreateOutputItem(tovmarshal::Responder& r, const tovmarshal::Params& p) {
  const int64_t group = Param<int64_t>(p, 0);
  Item item;
  item.group = group;
  item.type.mFirstCode = Param<uint32_t>(p, 1);
  item.type.mSecondCode = Param<uint32_t>(p, 2);
  item.outputPath = PathParam(p, 3);
  std::string why;
  if (!UsableOutputPath(item.outputPath, why)) return Fail(r, proto::kErrorRefused, why);
  const corvane::PresetMap presets = PresetsOf(item.type);
  if (presets.empty()) return Fail(r, proto::kErrorUnknown, "no such export format");
  const Guid id = Guid::CreateUnique();
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Checked under the same lock that inserts the item, so an item in the table has a group;
    // StartEncoding depends on that.
    if (!mGroups.count(group)) return Fail(r, proto::kErrorUnknown, "no such encoder group");
    if (mItems.size() >= kMaxItems) return Fail(r, proto::kErrorRefused, "too many output items");
    mItems[id] = item;
  }
  ser::JSONValuePtr value = ser::NewObject();
  ser::AddToObjectGeneric(*value, "item", id);
  ser::AddToObject(*value, "presets", proto::PresetsToJSON(presets));
  SendValue(r, value);
}

// Finds the item, checks that it is still waiting and applies `change`, all under one lock, so a
// start cannot slip in between. `change` therefore must not take mMutex or do slow work, and
// should test its input before it touches the item, because a false return does not undo anything.
void EncoderService::Change(tovmarshal::Responder& r, const Guid& id,
                            const boost::function<bool(Item&, std::string& why)>& change) {
  std::string why;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mItems.find(id);
    if (it == mItems.end()) return Fail(r, proto::kErrorUnknown, "no such output item");
    // A started job works on its own copy of the settings, so a later change would be accepted
    // without having any effect.
    if (it->second.state != corvane::kOutputItemState_Waiting)
      return Fail(r, proto::kErrorRefused, "the output item has started");
    if (change(it->second, why)) return r.SendSimpleOK();
  }
  Fail(r, proto::kErrorRefused, why);
}

void EncoderService::SetPreset(tovmarshal::Responder& r, const tovmarshal::Params& p) {
  const Guid preset = Param<Guid>(p, 1);
  Change(r, Param<Guid>(p, 0), [this, preset](Item& item, std::string& why) {
    for (const EncoderPreset& candidate : mPresets) {
      // The format has to match as well as the GUID; otherwise an mp4 item could be given the webm
      // preset.
      if (candidate.id == preset && FormatOf(candidate) == item.type) {
        item.preset = candidate;
        item.hasPreset = true;
        return true;
      }
    }
    why = "the preset " + preset.ToUTF8String() + " is not offered for the item's format";
    return false;
  });
}

void EncoderService::SetPresetFile(tovmarshal::Responder& r, const tovmarshal::Params& p) {
  // Read before the lock: the file is outside input of any size up to the bound.
  EncoderPreset preset;
  std::string why;
  // The outcome is kept and judged inside Change, so an unknown or started item is reported ahead
  // of a bad file. The item stores the preset, not the path: later edits to the file do not reach
  // it.
  const bool read = ReadPresetFile(PathParam(p, 1), preset, why);
  Change(r, Param<Guid>(p, 0), [read, preset, why](Item& item, std::string& reason) {
    if (!read) {
      reason = why;
      return false;
    }
    if (!(FormatOf(preset) == item.type)) {
      reason = "the preset file is for another format than the item's";
      return false;
    }
    item.preset = preset;
    item.hasPreset = true;
    return true;
  });
}

void EncoderService::SetRange(tovmarshal::Responder& r, const tovmarshal::Params& p) {
  const uint32_t kind = Param<uint32_t>(p, 1);
  const corvane::RationalTime in = Param<corvane::RationalTime>(p, 2);
  const corvane::RationalTime out = Param<corvane::RationalTime>(p, 3);
  Change(r, Param<Guid>(p, 0), [kind, in, out](Item& item, std::string& why) {
    if (kind != corvane::kEncoderRange_InOut) {
      why = "range kind " + std::to_string(kind) + " is not known";
      return false;
    }
    // The start may be 0, and the end must lie after it: 0 to 5 passes, 5 to 5 is refused as
    // empty.
    if (in < 0 || !(in < out)) {
      why = "the range is empty or inverted";
      return false;
    }
    item.hasRange = true;
    item.in = in;
    item.out = out;
    return true;
  });
}

void EncoderService::SetOutputOption(tovmarshal::Responder& r, const tovmarshal::Params& p) {
  const uint32_t option = Param<uint32_t>(p, 1);
  Change(r, Param<Guid>(p, 0), [option](Item& item, std::string&) {
    item.outputOption = option;
    // From here on StartEncoding may pick the item up, so its preset and range have to be set
    // before this request.
    item.configured = true;
    return true;
  });
}

void EncoderService::StartEncoding(tovmarshal::Responder& r, const tovmarshal::Params& p) {
  // The engine's link server; an engine that names none leaves the jobs
  // without a source.
  const std::string linkServer = p.empty() ? std::string() : PathParam(p, 0);
  std::vector<Guid> started;
  std::vector<std::pair<JobSpec, boost::shared_ptr<std::atomic<bool>>>> jobs;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& entry : mItems) {
      Item& item = entry.second;
      // Ended and running items are passed over, so repeated starts are harmless; an unconfigured
      // item waits for a later start.
      if (item.state != corvane::kOutputItemState_Waiting || !item.configured) continue;
      // Set before the lock is released, so that a second StartEncoding cannot post the same item
      // twice and Change refuses it from now on.
      item.state = corvane::kOutputItemState_Encoding;
      JobSpec spec;
      spec.item = entry.first;
      // The group is there: CreateOutputItem checked it, and groups are not taken out of the
      // table.
      const Group& group = mGroups.at(item.group);
      spec.project = group.project;
      spec.hasSource = group.hasSource;
      spec.source = group.source;
      spec.linkServer = linkServer;
      spec.outputPath = item.outputPath;
      spec.writePath = TemporaryOutputPath(item.outputPath, entry.first);
      // An item given no preset is encoded with the first of its format.
      if (item.hasPreset) {
        spec.preset = item.preset;
      } else {
        // Finds a preset for every item, because CreateOutputItem refuses a format without one and
        // mPresets stays fixed.
        for (const EncoderPreset& p : mPresets) {
          if (FormatOf(p) == item.type) {
            spec.preset = p;
            break;
          }
        }
      }
      spec.hasRange = item.hasRange;
      spec.in = item.in;
      spec.out = item.out;
      spec.outputOption = item.outputOption;
      // The job gets the same flag object as the item, which is how CancelItem reaches it after
      // the settings were copied.
      jobs.emplace_back(spec, item.cancelled);
      started.push_back(entry.first);
    }
  }
  // Posted outside the lock, which the jobs need themselves. A quick job can thus report events
  // before the answer below is sent.
  for (const auto& job : jobs) {
    JobSpec spec = job.first;
    auto cancelled = job.second;
    mJobs->Post([this, spec, cancelled] { RunJob(spec, cancelled); });
  }
  SendValue(r, proto::ItemsToJSON(started));
}

void EncoderService::RunJob(const JobSpec& spec, const boost::shared_ptr<std::atomic<bool>>& cancelled) {
  // An item cancelled while its job was queued ends here; the runner has not been called, and
  // CancelItem has already set the state.
  if (*cancelled) return;
  JobOutcome outcome;
  try {
    outcome = mRunner(
        spec,
        [this, &spec, &cancelled](double fraction) {
          if (*cancelled) return;
          proto::Event e;
          e.kind = proto::Event::kProgress;
          e.item = spec.item;
          // Clamps to 0 to 1, so 1.2 is reported as 1; with the arguments in this order a NaN
          // becomes 0.
          e.fraction = std::min(1.0, std::max(0.0, fraction));
          Queue(e);
        },
        *cancelled);
  } catch (const std::exception&) {
    // A throwing runner counts as a failed job, and FinishOutput then removes what it had written.
    outcome.state = corvane::kOutputItemState_Failed;
  }
  {
    // Under the lock, so that a cancel comes either before the output is
    // put in place (and it is not) or after the item has ended.
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mItems.find(spec.item);
    // False once CancelItem has changed the state. FinishOutput is still called in that case, to
    // remove the temporary file.
    const bool current = it != mItems.end() && it->second.state == corvane::kOutputItemState_Encoding;
    outcome = FinishOutput(spec, outcome, current && !*cancelled);
    // A cancelled item reports nothing more.
    if (!current) return;
    // Stored after the rename, so a query that answers done means the output is already in place.
    it->second.state = outcome.state;
  }
  // Built and queued after the lock is gone, because Queue takes mMutex, which is not recursive.
  proto::Event e;
  e.item = spec.item;
  if (outcome.state == corvane::kOutputItemState_Done) {
    e.kind = proto::Event::kFinished;
    e.files = outcome.files;
  } else {
    e.kind = proto::Event::kError;
    // The code is the same for every unsuccessful end; QueryItemState tells a failed job from an
    // unwritable output.
    e.code = corvane::kEncoderError_ItemStopped;
  }
  Queue(e);
}

void EncoderService::QueryItemState(tovmarshal::Responder& r, const tovmarshal::Params& p) {
  const Guid id = Param<Guid>(p, 0);
  unsigned state;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mItems.find(id);
    if (it == mItems.end()) return Fail(r, proto::kErrorUnknown, "no such output item");
    state = it->second.state;
  }
  r.SendResult(state);
}

void EncoderService::CancelItem(tovmarshal::Responder& r, const tovmarshal::Params& p) {
  const Guid id = Param<Guid>(p, 0);
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mItems.find(id);
    // Unknown and ended items are left alone and still answered with OK, so a cancel may be
    // repeated or arrive late.
    if (it != mItems.end() && !Ended(it->second.state)) {
      // State and flag change together under the lock: the state keeps a waiting item from being
      // started and tells RunJob to report nothing, while the flag stops the runner.
      it->second.state = corvane::kOutputItemState_Cancelled;
      *it->second.cancelled = true;
    }
  }
  r.SendSimpleOK();
}

void EncoderService::NextEvents(tovmarshal::Responder& r, const tovmarshal::Params&) {
  boost::shared_ptr<tovmarshal::Responder> older;
  std::vector<proto::Event> events;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // One request can stand at a time. A newer one takes the place of the older, which is answered
    // below with an empty list so that it does not hang.
    older.swap(mWaiting);
    if (mEvents.empty()) {
      // The empty test and the parking share one lock; otherwise an event queued between them
      // would find no one waiting and stay until the next request.
      mWaiting = boost::make_shared<tovmarshal::Responder>(r);
    } else {
      const size_t n = std::min(mEvents.size(), proto::kMaxEvents);
      events.assign(mEvents.begin(), mEvents.begin() + long(n));
      mEvents.erase(mEvents.begin(), mEvents.begin() + long(n));
    }
  }
  if (older) SendValue(*older, proto::EventsToJSON({}));
  // An empty list here means the request was parked, and Queue will answer it.
  if (!events.empty()) SendValue(r, proto::EventsToJSON(events));
}

void EncoderService::Queue(const proto::Event& event) {
  boost::shared_ptr<tovmarshal::Responder> waiting;
  std::vector<proto::Event> events;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // When the queue is full, the oldest progress report makes room. If there is none, a new
    // progress report is dropped, while a finished or error event pushes out the oldest entry.
    if (mEvents.size() >= kMaxQueuedEvents) {
      auto oldest = std::find_if(mEvents.begin(), mEvents.end(),
                                 [](const proto::Event& e) { return e.kind == proto::Event::kProgress; });
      if (oldest == mEvents.end()) {
        if (event.kind == proto::Event::kProgress) return;
        oldest = mEvents.begin();
      }
      mEvents.erase(oldest);
    }
    mEvents.push_back(event);
    if (!mWaiting) return;
    // Taking the request out under the lock ensures it is answered once; another job that queues
    // meanwhile finds none and leaves its event for the next NextEvents.
    waiting.swap(mWaiting);
    // At most kMaxEvents go into one answer, and the rest keep their order for the next request.
    const size_t n = std::min(mEvents.size(), proto::kMaxEvents);
    events.assign(mEvents.begin(), mEvents.begin() + long(n));
    mEvents.erase(mEvents.begin(), mEvents.begin() + long(n));
  }
  SendValue(*waiting, proto::EventsToJSON(events));
}

}  // namespace vxencoder
