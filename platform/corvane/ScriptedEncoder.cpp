// The scripted encoder: formats and presets from the test control's
// script (or a built-in pair), groups and output items kept in the test
// control's encoder log, the script's faults, and a job per started item
// that reports on a link thread.
#include <atomic>

#include <boost/make_shared.hpp>

#include "corvane/EncoderBackend.h"
#include "corvane/LinkState.h"

namespace corvane {
namespace {

using testcontrol::EncoderLog;
using testcontrol::EncoderScript;
using testcontrol::Outcome;
using tovcore::utility::Guid;

// Packs four characters with the first in the highest byte: "avc1" becomes 0x61766331. The array
// type admits just four characters and the terminator, and the uint8_t casts keep a negative char
// from spreading its sign bits over the other bytes.
constexpr uint32_t FourCC(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
         uint32_t(uint8_t(c[3]));
}

// Builds the same id for the same number on every call. The built-in preset map is rebuilt for
// each lookup, so a client's id from an earlier answer matches later only because of this. Just
// the low 16 bits of n are kept.
Guid PresetID(uint32_t n) {
  Guid g;
  g.data1 = 0x50524553u;  // "PRES"
  g.data2 = 0x0001;
  g.data3 = uint16_t(n);
  return g;
}

// The formats and presets the encoder offers when the script names none.
std::map<std::u16string, EncoderInfo> BuiltInFormats() {
  std::map<std::u16string, EncoderInfo> formats;
  formats[u"H.264 MP4"] = EncoderInfo{{FourCC("avc1"), FourCC("mp4 ")}, 0, 1};
  formats[u"PNG Sequence"] = EncoderInfo{{FourCC("png "), FourCC("seq ")}, 0, 2};
  return formats;
}

// Gives an empty map for a format name it does not know and for "PNG Sequence", which is offered
// without presets.
PresetMap BuiltInPresets(const std::u16string& format) {
  PresetMap presets;
  if (format == u"H.264 MP4") {
    presets[PresetID(1)] = PresetInfo{u"1080p High Quality"};
    presets[PresetID(2)] = PresetInfo{u"720p Web"};
  }
  return presets;
}

// The presets of the format with that type; false when no format has it.
// Under StateMutex().
bool PresetsOfLocked(const EncoderType& type, PresetMap& out) {
  // Formats are searched in name order, and the first with the type wins. When nothing matches,
  // out is left as the caller passed it.
  const auto& script = detail::ScriptLocked();
  const bool builtIn = script.encoderFormats.empty();
  const auto formats = builtIn ? BuiltInFormats() : script.encoderFormats;
  for (const auto& f : formats) {
    if (!(f.second.mType == type)) continue;
    // Presets scripted under the format's name win, even for a built-in format. The built-in
    // presets step in only when the format list is built in too; a scripted format without
    // scripted presets gets an empty map and still counts as found.
    auto it = script.presets.find(f.first);
    out = it != script.presets.end() ? it->second : (builtIn ? BuiltInPresets(f.first) : PresetMap());
    return true;
  }
  return false;
}

// The pointer leads into the shared log, so use it only while StateMutex() is held: CreateItem
// appends to the same container from other calls. Null when no item has the id.
EncoderLog::Item* FindItemLocked(const Guid& id) {
  for (auto& item : detail::EncoderLogLocked().items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// Writes the denominator even for whole numbers: five seconds reads "5/1".
std::string TimeText(const RationalTime& t) {
  return std::to_string(t.numerator()) + "/" + std::to_string(t.denominator());
}

// The states an item does not leave again through a cancel. Waiting and encoding are not among
// them.
bool Ended(unsigned state) {
  return state == kOutputItemState_Done || state == kOutputItemState_Cancelled || state == kOutputItemState_Failed ||
         state == kOutputItemState_Stopped;
}

// Must be owned by a boost::shared_ptr, since groups, items and jobs are made with
// shared_from_this(). Groups and items are given a strong pointer to the encoder, while queued job
// tasks hold a weak one. Item states and settings live in the encoder log under StateMutex(), not
// in this object, so two encoders work on the same log.
class ScriptedEncoder : public detail::EncoderBackend, public boost::enable_shared_from_this<ScriptedEncoder> {
 public:
  explicit ScriptedEncoder(int version) : mVersion(version) {}

  int Version() const override { return mVersion; }

  // Adds to the caller's map without clearing it, and insert keeps an entry already there under
  // the same name. The script is copied under the lock, so the merge runs without it.
  void GetFormats(std::map<std::u16string, EncoderInfo>& formats) override {
    std::map<std::u16string, EncoderInfo> scripted;
    {
      std::lock_guard<std::mutex> lock(detail::StateMutex());
      if (detail::ScriptLocked().encoderInfoThrows) throw LinkError("the encoder's formats cannot be read");
      scripted = detail::ScriptLocked().encoderFormats;
    }
    if (scripted.empty()) scripted = BuiltInFormats();
    formats.insert(scripted.begin(), scripted.end());
  }

  // Status 0 comes with the presets of the type, status 1 with an empty map when no format has it.
  // A scripted throw leaves before anything is posted, so the callback then never runs. The answer
  // is posted with the encoder gate, after the lock is released.
  void RequestPresets(const EncoderServer::PresetCallback& callback, const EncoderType& type) override {
    PresetMap presets;
    int status;
    {
      std::lock_guard<std::mutex> lock(detail::StateMutex());
      if (detail::ScriptLocked().presetRequestThrows) throw LinkError("the presets cannot be requested");
      status = PresetsOfLocked(type, presets) ? 0 : 1;
    }
    detail::PostAnswer(testcontrol::EncoderGate(), [callback, status, presets] { callback(status, presets); });
  }

  // All checks that throw come before the log entry, so a request refused in the call leaves no
  // group behind. An outcome without a server is still logged, but its callback gets a null group.
  void CreateGroup(const EncoderServer::GroupCallback& callback, const tovcore::filesupport::File& project,
                   const SourceInfo* source, PointProduct host) override {
    Outcome outcome;
    EncoderGroupPtr group;
    {
      std::lock_guard<std::mutex> lock(detail::StateMutex());
      CheckPresentLocked();
      const EncoderScript& script = detail::ScriptLocked().encoderJob;
      // Raised as a std::runtime_error and not as a LinkError, to exercise callers with an
      // exception of another kind.
      if (script.groupCallThrowsOther) throw std::runtime_error("scripted failure that is no link error");
      outcome = script.group;
      if (outcome == Outcome::kThrow) throw LinkError("scripted: the group cannot be requested");
      EncoderLog& log = detail::EncoderLogLocked();
      EncoderLog::Group g;
      // The size is read before the push, so ids count up from 1: with two groups logged, the next
      // is 3.
      g.id = int64_t(log.groups.size()) + 1;
      g.project = project.GetFullPath();
      g.withSource = source != nullptr;
      if (source) g.source = *source;
      g.host = host;
      log.groups.push_back(g);
      if (detail::OutcomeHasServer(outcome)) group.reset(new EncoderGroup(shared_from_this(), g.id));
    }
    const ConnectionStatus status = detail::OutcomeStatus(outcome);
    detail::PostOnLinkThread(-1, [callback, status, group] { callback(status, group); });
  }

  // The item is logged, and its id made, before the client hears of it. An item object is handed
  // out only when the scripted outcome has a server and the encoder knows the type; otherwise the
  // callback gets null and the log stays unchanged.
  void CreateItem(const EncoderGroup::OutputItemCallback& callback, int64_t group, const EncoderType& type,
                  const tovcore::filesupport::File& output) override {
    EncoderOutputItemPtr item;
    ConnectionStatus status;
    bool hold;
    {
      std::lock_guard<std::mutex> lock(detail::StateMutex());
      CheckPresentLocked();
      const EncoderScript& script = detail::ScriptLocked().encoderJob;
      if (script.item == Outcome::kThrow) throw LinkError("scripted: the output item cannot be requested");
      hold = script.holdItems;
      // The scripted outcome sets the status first; an unknown format replaces it with offline
      // below, whatever the script says.
      status = detail::OutcomeStatus(script.item);
      PresetMap presets;
      const bool known = PresetsOfLocked(type, presets);
      if (detail::OutcomeHasServer(script.item) && known) {
        EncoderLog::Item logged;
        logged.id = Guid::CreateUnique();
        logged.group = group;
        logged.type = type;
        logged.output = output.GetFullPath();
        detail::EncoderLogLocked().items.push_back(logged);
        // The presets found now travel with the item, while SetPreset looks them up again in the
        // script at the time of its call.
        item.reset(new EncoderOutputItem(shared_from_this(), logged.id, type, presets));
      } else if (!known) {
        status = kConnectionStatus_Offline;  // a format the encoder does not have
      }
    }
    tovcore::threads::Task answer = [callback, status, item] { callback(status, item); };
    // A held answer is parked until ReleaseHeldOutputItems posts it; the item is already in the
    // log by then. The mutex is taken a second time here, which works because the block above has
    // released it: a std::mutex cannot be locked twice by one thread.
    if (hold) {
      std::lock_guard<std::mutex> lock(detail::StateMutex());
      detail::HeldOutputItemsLocked().push_back(answer);
      return;
    }
    detail::PostOnLinkThread(-1, answer);
  }

  // Accepts just the presets that the item's own type offers at this moment. A refused preset
  // throws before the log is touched, so the settings list holds accepted settings in call order.
  void SetPreset(const Guid& item, const Guid& preset) override {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    EncoderLog::Item& logged = SettableLocked(item);
    PresetMap presets;
    PresetsOfLocked(logged.type, presets);
    if (!presets.count(preset)) throw LinkError("scripted: the preset " + preset.ToUTF8String() + " is not offered");
    logged.settings.push_back("preset " + preset.ToUTF8String());
  }
  // The file is noted by its path and not opened or checked here.
  void SetPresetFile(const Guid& item, const tovcore::filesupport::File& file) override {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    SettableLocked(item).settings.push_back("presetfile " + file.GetFullPathUTF8());
  }
  // Logged as one line of text: kind 1 from 0 to five seconds gives "range 1 0/1 5/1". The order
  // of in and out is not compared.
  void SetRange(const Guid& item, uint32_t kind, const RationalTime& in, const RationalTime& out) override {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    SettableLocked(item).settings.push_back("range " + std::to_string(kind) + " " + TimeText(in) + " " + TimeText(out));
  }
  void SetOutputOption(const Guid& item, uint32_t option) override {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    SettableLocked(item).settings.push_back("option " + std::to_string(option));
  }

  // Starts each waiting item in the log, whichever group it belongs to. Items that are encoding or
  // have ended are passed over, so a second call does not restart them. When the script does not
  // run jobs on start, the items stay in the encoding state until RunEncoderJob drives them.
  void StartEncoding() override {
    std::vector<Guid> started;
    bool run;
    {
      std::lock_guard<std::mutex> lock(detail::StateMutex());
      CheckPresentLocked();
      if (detail::ScriptLocked().encoderJob.startThrows) throw LinkError("scripted: encoding cannot start");
      run = detail::ScriptLocked().encoderJob.runJobsOnStart;
      // Counted after the throwing checks and before the search, so a start that finds nothing
      // waiting counts, and a refused one does not.
      ++detail::EncoderLogLocked().starts;
      for (auto& item : detail::EncoderLogLocked().items) {
        if (item.state != kOutputItemState_Waiting) continue;
        item.state = kOutputItemState_Encoding;
        started.push_back(item.id);
      }
    }
    if (run) {
      // Jobs begin after the lock is released, because RunJob takes StateMutex() itself and would
      // deadlock inside it.
      for (const Guid& g : started) RunJob(g);
    }
  }

  // The cases are ordered by weight: a scripted throw, then a gone encoder or an outcome without a
  // server, then a scripted state of 0 or more, then the log. An id the log does not know answers
  // OK with the failed state. The query is counted even when it throws.
  void QueryItemState(const Guid& item, const EncoderServer::ItemStateCallback& callback) override {
    ConnectionStatus status = kConnectionStatus_OK;
    unsigned state = kOutputItemState_Failed;
    {
      std::lock_guard<std::mutex> lock(detail::StateMutex());
      ++detail::EncoderLogLocked().stateQueries;
      const EncoderScript& script = detail::ScriptLocked().encoderJob;
      if (script.stateQuery == Outcome::kThrow) throw LinkError("scripted: the state cannot be asked");
      if (mGone || !detail::OutcomeHasServer(script.stateQuery)) {
        status = kConnectionStatus_Offline;
      } else if (script.itemState >= 0) {
        state = unsigned(script.itemState);
      } else if (const EncoderLog::Item* logged = FindItemLocked(item)) {
        state = logged->state;
      }
    }
    detail::PostOnLinkThread(-1, [callback, status, state] { callback(status, state); });
  }

  void CancelItem(const Guid& item) override {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    CheckPresentLocked();
    if (detail::ScriptLocked().encoderJob.cancelThrows) throw LinkError("scripted: the item cannot be cancelled");
    // The request is logged before the item is looked up, so cancels of unknown or ended items
    // show up too.
    detail::EncoderLogLocked().cancels.push_back(item);
    if (EncoderLog::Item* logged = FindItemLocked(item)) {
      // An ended item keeps its state. For an encoding item the new state is what silences its
      // job, whose queued reports check for the encoding state before they go out.
      if (!Ended(logged->state)) logged->state = kOutputItemState_Cancelled;
    }
  }

  // The script's job of one item: its reports, one task each, on one link
  // thread in order. Reports of an item that has ended are dropped.
  void RunJob(const Guid& item) {
    // The job works from its own copy, so a script changed after this point does not alter a job
    // already queued.
    EncoderScript script;
    {
      std::lock_guard<std::mutex> lock(detail::StateMutex());
      script = detail::ScriptLocked().encoderJob;
    }
    // Queued tasks must not keep the encoder alive; once it is destroyed, lock() gives null and
    // they do nothing.
    boost::weak_ptr<ScriptedEncoder> weak = shared_from_this();
    static std::atomic<unsigned> nextThread{0};
    // Deals jobs out in turn: with three threads, successive jobs would get 0, 1, 2, 0. One job
    // stays on one thread, which keeps its reports in order, while reports of different jobs may
    // interleave.
    const int thread = int(nextThread++ % kLinkThreadCount);
    for (double fraction : script.progress) {
      detail::PostOnLinkThread(thread, [weak, item, fraction] {
        if (auto self = weak.lock()) {
          // Checked anew for each report, so a cancel between two progress tasks drops the rest.
          if (self->StillEncoding(item)) self->Report([&](EncoderServer& s) { s.ReportProgress(item, fraction); });
        }
      });
    }
    // A vanishing encoder ends the job here: the progress reports go first, and the scripted end
    // is not queued.
    if (script.vanish) {
      detail::PostOnLinkThread(thread, [weak] {
        if (auto self = weak.lock()) self->Vanish();
      });
      return;
    }
    // The item then stays in the encoding state after its last progress report, until a cancel or
    // a vanish changes it.
    if (script.end == EncoderScript::kNoEnd) return;
    detail::PostOnLinkThread(thread, [weak, item, script] {
      auto self = weak.lock();
      if (!self) return;
      std::u16string output;
      {
        std::lock_guard<std::mutex> lock(detail::StateMutex());
        EncoderLog::Item* logged = FindItemLocked(item);
        // Test and state change share one lock, so a cancel comes either wholly before, and this
        // report is dropped, or wholly after, and finds the item ended. Calling StillEncoding and
        // then locking again would leave a gap between the two.
        if (!logged || logged->state != kOutputItemState_Encoding) return;
        logged->state = script.end == EncoderScript::kFinish ? kOutputItemState_Done : kOutputItemState_Failed;
        output = logged->output;
      }
      if (script.end == EncoderScript::kFinish) {
        // Reported after the lock is released, with the state already updated, so a receiver that
        // calls back into the encoder can take StateMutex() and finds the item ended.
        self->Report([&](EncoderServer& s) { s.ReportFinished(item, std::vector<std::u16string>{output}); });
      } else {
        self->Report([&](EncoderServer& s) { s.ReportError(item, script.errorCode); });
      }
    });
  }

 private:
  template <class F>
  void Report(const F& f) {
    // The server pointer is held for the length of the call; without a server the report is
    // dropped.
    if (EncoderServerPtr server = Server()) f(*server);
  }

  bool StillEncoding(const Guid& item) {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    const EncoderLog::Item* logged = FindItemLocked(item);
    return !mGone && logged && logged->state == kOutputItemState_Encoding;
  }

  // The encoder has gone: each item it was encoding reports that it stopped.
  void Vanish() {
    // Covers every encoding item in the log, not just the one whose job vanished. The ids are
    // gathered under the lock and reported after it.
    std::vector<Guid> stopped;
    {
      std::lock_guard<std::mutex> lock(detail::StateMutex());
      // Several jobs of one script may each queue a vanish; the first does the work and the later
      // ones return here.
      if (mGone) return;
      mGone = true;
      for (auto& item : detail::EncoderLogLocked().items) {
        if (item.state != kOutputItemState_Encoding) continue;
        item.state = kOutputItemState_Failed;
        stopped.push_back(item.id);
      }
    }
    for (const Guid& g : stopped) Report([&](EncoderServer& s) { s.ReportError(g, kEncoderError_ItemStopped); });
  }

  // Under StateMutex().
  void CheckPresentLocked() const {
    if (mGone) throw LinkError("scripted: the encoder has gone");
  }
  // Gate for the setters: the encoder must be present, the script must allow settings, and the
  // item must exist and still be waiting. The reference points into the log and is good only while
  // the caller holds StateMutex().
  EncoderLog::Item& SettableLocked(const Guid& item) {
    CheckPresentLocked();
    if (detail::ScriptLocked().encoderJob.settingThrows) throw LinkError("scripted: the setting is refused");
    EncoderLog::Item* logged = FindItemLocked(item);
    if (!logged) throw LinkError("scripted: no output item " + item.ToUTF8String());
    if (logged->state != kOutputItemState_Waiting) throw LinkError("scripted: the output item has started");
    return *logged;
  }

  int mVersion;
  // Set by Vanish and not cleared again: from then on groups, items, settings, starts and cancels
  // throw, and state queries answer offline.
  bool mGone = false;  // under StateMutex()
};

// The scripted encoder made last, for RunEncoderJob. Under StateMutex().
boost::weak_ptr<ScriptedEncoder>& LastScriptedLocked() {
  // Allocated once and not deleted, so link threads still running at exit do not meet a destroyed
  // object. Being weak, it does not prolong the encoder's life.
  static auto* last = new boost::weak_ptr<ScriptedEncoder>;
  return *last;
}

}  // namespace

namespace detail {
// Each new encoder takes the place of the last one, so with two alive RunEncoderJob reaches the
// newer.
EncoderBackendPtr MakeScriptedEncoder(int version) {
  auto encoder = boost::make_shared<ScriptedEncoder>(version);
  std::lock_guard<std::mutex> lock(StateMutex());
  LastScriptedLocked() = encoder;
  return encoder;
}
}  // namespace detail

namespace testcontrol {

void ReleaseHeldOutputItems() {
  std::vector<tovcore::threads::Task> held;
  {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    // Swapping empties the shared list in one step, so each held answer is posted once and a
    // second call finds nothing to post.
    held.swap(detail::HeldOutputItemsLocked());
  }
  for (const auto& task : held) detail::PostOnLinkThread(-1, task);
}

// Does nothing when the last encoder has been destroyed. The item should have been started: for
// one that is not encoding, progress and end reports are dropped.
void RunEncoderJob(const Guid& item) {
  boost::shared_ptr<ScriptedEncoder> encoder;
  {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    encoder = LastScriptedLocked().lock();
  }
  if (encoder) encoder->RunJob(item);
}

}  // namespace testcontrol
}  // namespace corvane
