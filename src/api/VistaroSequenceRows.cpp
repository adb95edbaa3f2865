// The dispatcher's rows of clips and sequences, and the registry of the ones
// handed to the host (sSequenceMap): a clip or sequence made by a row is
// owned by the registry until the host closes or frees it, and every row
// that acts on one finds it there by its handle and pins it for the call.
//
// The tracks that kQXNewSequenceTrack hands out are found the same way,
// through a second index that holds them weakly: a track lives as long as
// its sequence holds it.
//
// Any host thread: the registry, its handle index and the track index each
// have a mutex of their own, taken one at a time and only around map changes
// and look-ups; objects are released after the locks are let go, and the
// last reference a close lets go of goes on the sequence executor.
#include <cstring>
#include <map>
#include <mutex>

#include "api/VistaroDispatchRows.h"
#include "base/KroffTypes.h"
#include "base/RawPointerAbstractor.h"
#include "documents/DocumentTree.h"
#include "media/QXClip.h"
#include "model/ClipEntry.h"
#include "model/QXLayerProperties.h"
#include "model/QXLayerPropertyUpdate.h"
#include "model/QXSequence.h"
#include "model/QXTrack.h"
#include "tovcore/File.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"

namespace Vistarix {

namespace {
using tovcore::filesupport::File;

// The objects the host holds, by address.
RawPointerAbstractor<QXBaseSequence> sSequenceMap;
// The handles of the registered objects: a handle the host passes is looked
// up here before anything is read through it, so a freed or foreign handle
// is refused without being touched.
std::mutex sHandleMutex;
std::map<const void*, QXBaseSequence*> sHandles;

// The longest path a host may pass, in UTF-16 units.
constexpr size_t kMaxPathUnits = 1 << 16;

void Register(const boost::shared_ptr<QXBaseSequence>& object) {
  sSequenceMap.Insert(object);
  std::lock_guard<std::mutex> lock(sHandleMutex);
  sHandles[object->GetBindingHeader()] = object.get();
}

void Unregister(QXBaseSequence* object) {
  {
    std::lock_guard<std::mutex> lock(sHandleMutex);
    sHandles.erase(object->GetBindingHeader());
  }
  sSequenceMap.Erase(object);
}

bool Find(void* handle, DispatchObject& out, int kind) {
  QXBaseSequence* object = nullptr;
  {
    std::lock_guard<std::mutex> lock(sHandleMutex);
    const auto it = sHandles.find(handle);
    if (it == sHandles.end()) return false;
    object = it->second;
  }
  const boost::shared_ptr<QXBaseSequence> pinned = sSequenceMap.Find(object);
  if (!pinned || (kind >= 0 && pinned->GetKind() != kind)) return false;
  out.owner = pinned.get();
  out.pin = pinned;
  return true;
}

bool FindClipOrSequence(void* handle, DispatchObject& out) { return Find(handle, out, -1); }
// A clip the host holds, or a hidden clip that waits for the host's media
// (the host knows its handle from the status-27 request).
bool FindClip(void* handle, DispatchObject& out) {
  if (Find(handle, out, kQXClipKind)) return true;
  const boost::shared_ptr<QXClip> waiting = QXClip::FindWaitingClip(handle);
  if (!waiting) return false;
  out.owner = static_cast<QXBaseSequence*>(waiting.get());
  out.pin = waiting;
  return true;
}
bool FindSequence(void* handle, DispatchObject& out) { return Find(handle, out, kQXSequenceKind); }

// The tracks handed to the host, by handle, held weakly.
std::mutex sTrackMutex;
std::map<const void*, boost::weak_ptr<QXTrack>> sTracks;

void RegisterTrack(const boost::shared_ptr<QXTrack>& track) {
  std::lock_guard<std::mutex> lock(sTrackMutex);
  // Tracks of sequences that have gone leave the index here.
  for (auto it = sTracks.begin(); it != sTracks.end();) it = it->second.expired() ? sTracks.erase(it) : std::next(it);
  sTracks[track->GetBindingHeader()] = track;
}

bool FindTrack(void* handle, DispatchObject& out) {
  boost::shared_ptr<QXTrack> track;
  {
    std::lock_guard<std::mutex> lock(sTrackMutex);
    const auto it = sTracks.find(handle);
    if (it == sTracks.end()) return false;
    track = it->second.lock();
    if (!track) sTracks.erase(it);
  }
  if (!track) return false;
  out.owner = track.get();
  out.pin = track;
  return true;
}

[[maybe_unused]] const bool sResolversInstalled = [] {
  InstallSequenceResolvers();
  return true;
}();

// A new sequence owned by the registry, with the host's callback.
boost::shared_ptr<QXSequence> NewRegisteredSequence(QXNotifyProc notify, void* refCon) {
  const boost::shared_ptr<QXSequence> sequence = QXSequence::Create(boost::rational<long long>(0, 1), notify, refCon);
  Register(sequence);
  return sequence;
}

// kQXOpenClip for a media file: a clip owned by the registry, then opened;
// its result reaches the host later through the clip's callback.
uintptr_t OpenMediaClip(const File& file, QXNotifyProc notify, void* refCon) {
  TOV_TRACE("Vistarix", 6, "kQXOpenClip:Clip");
  const boost::shared_ptr<QXClip> clip(new QXClip(notify, refCon));
  Register(clip);
  void* const handle = clip->GetBindingHeader();
  TOV_TRACE("Vistarix", 7, "kQXOpenClip:Clip, clip: " << handle);
  clip->OpenFile(file);
  return reinterpret_cast<uintptr_t>(handle);
}

QXBaseSequence* AsObject(const DispatchObject& target) { return static_cast<QXBaseSequence*>(target.owner); }
QXSequence* AsSequence(const DispatchObject& target) { return static_cast<QXSequence*>(AsObject(target)); }
QXClip* AsClip(const DispatchObject& target) { return static_cast<QXClip*>(AsObject(target)); }

// kQXCloseClip and kQXFreeSequence: the registry lets go. What may be the
// last reference, the dispatcher's pin, is let go on the sequence executor:
// the destructor waits for that executor, and the host may close from
// inside a callback on a thread that a queued sequence task waits for. Only
// the task's slot holds the object, so whichever copy of the task goes last,
// the object goes when the task runs.
void Close(const DispatchObject& target) {
  QXBaseSequence* object = AsObject(target);
  object->UnReference();
  Unregister(object);
  const boost::shared_ptr<boost::shared_ptr<void>> slot(new boost::shared_ptr<void>);
  slot->swap(target.pin);
  QXBaseSequence::CallOnExecutorAsync([slot] { slot->reset(); });
}

// A document text from the host: up to its first NUL, whatever length the
// host passed. Nothing is looked at past the largest document the readers
// take and one byte more, so a text without its NUL ends there and is
// refused as too large.
std::string DocumentText(const char* text) { return std::string(text, strnlen(text, kMaxDocumentBytes + 1)); }

uint32_t LengthOf(void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
}  // namespace

void InstallSequenceResolvers() {
  SetDispatchResolver(DispatchHandle::kClipOrSequence, &FindClipOrSequence);
  SetDispatchResolver(DispatchHandle::kClip, &FindClip);
  SetDispatchResolver(DispatchHandle::kSequence, &FindSequence);
  SetDispatchResolver(DispatchHandle::kTrack, &FindTrack);
}

size_t RegisteredSequenceCount() { return sSequenceMap.Size(); }

namespace rows {

uintptr_t OpenClip(const DispatchObject&, void* p1, void*, QXNotifyProc notify, void* refCon) {
  const char16_t* text = static_cast<const char16_t*>(p1);
  if (!text) return 0;
  const File file(std::u16string(text, tovcore::u16strnlen(text, kMaxPathUnits)));
  const std::u16string extension = file.GetExtension(true);
  if (extension != u".tamu" && extension != u".json") return OpenMediaClip(file, notify, refCon);
  TOV_TRACE("Vistarix", 6, "kQXOpenClip:Sequence");
  const boost::shared_ptr<QXSequence> sequence = NewRegisteredSequence(notify, refCon);
  void* const handle = sequence->GetBindingHeader();
  TOV_TRACE("Vistarix", 7, "kQXOpenClip:Sequence, clip: " << handle);
  // Registered before it is read: whatever the outcome, which reaches the
  // host through its callback, the host closes the handle.
  sequence->CreateSequenceFromFile(file);
  return reinterpret_cast<uintptr_t>(handle);
}

uintptr_t ListenToProgress(const DispatchObject& target, void*, void*, QXNotifyProc notify, void* refCon) {
  // The clip kind's resolver has refused a sequence already.
  static_cast<QXClip*>(static_cast<QXBaseSequence*>(target.owner))->ListenToProgress(notify, refCon);
  return 0;
}

uintptr_t GetSourceInfo(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  if (QXSourceInfo* info = static_cast<QXSourceInfo*>(p1))
    static_cast<QXBaseSequence*>(target.owner)->GetSourceInfo(*info);
  return 0;
}

uintptr_t CloseClip(const DispatchObject& target, void*, void*, QXNotifyProc, void*) {
  TOV_TRACE("Vistarix", 7, "kQXCloseClip, clip: " << target.handle);
  Close(target);
  return 0;
}

uintptr_t FreeSequence(const DispatchObject& target, void*, void*, QXNotifyProc, void*) {
  Close(target);
  return 0;
}

uintptr_t GetXMP(const DispatchObject& target, void* p1, void*, QXNotifyProc notify, void* refCon) {
  AsObject(target)->GetXMP(notify, refCon, static_cast<_QXGUID*>(p1));
  return 0;
}

uintptr_t GetClipFrameData(const DispatchObject& target, void* p1, void* p2, QXNotifyProc notify, void* refCon) {
  if (const auto* options = static_cast<const _QXGetFrameOptions*>(p1))
    AsObject(target)->GetClipFrameData(*options, static_cast<_QXGUID*>(p2), notify, refCon);
  return 0;
}

uintptr_t RenderVideo(const DispatchObject& target, void* p1, void*, QXNotifyProc notify, void* refCon) {
  if (const auto* request = static_cast<const QXVideoRenderRequestInfo*>(p1))
    AsObject(target)->RenderVideo(*request, notify, refCon);
  return 0;
}

uintptr_t CancelVideoRender(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  if (const auto* request = static_cast<const _QXGUID*>(p1)) AsObject(target)->CancelVideoRender(*request);
  return 0;
}

uintptr_t SetClipOutputOptions(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  AsObject(target)->SetOutputOptions(static_cast<const _QXOutputOptions*>(p1));
  return 0;
}

uintptr_t CancelClipOperation(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  const auto* request = static_cast<const _QXGUID*>(p1);
  if (!request) return 0;
  tovcore::utility::Guid guid = ConvertGUID(*request);
  AsObject(target)->CancelOperation(&guid);
  // A render of a clip's frame that is under way stops too, not only its answer.
  if (AsObject(target)->GetKind() == kQXClipKind) AsClip(target)->CancelFrameRender(*request);
  return 0;
}

uintptr_t FitClipToRect(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  AsObject(target)->FitClipToRect(static_cast<QXRect*>(p1));
  return 0;
}

uintptr_t NewSequence(const DispatchObject&, void* p1, void*, QXNotifyProc, void*) {
  boost::rational<long long> duration(0, 1);
  if (const auto* time = static_cast<const _QXTime64*>(p1)) {
    if (time->denominator == 0) {
      TOV_TRACE("Vistarix", 1, "kQXNewSequence: a duration with scale 0 is refused");
      return 0;
    }
    duration = ConvertTime(*time);
  }
  const boost::shared_ptr<QXSequence> sequence = QXSequence::Create(duration, nullptr, nullptr);
  Register(sequence);
  return reinterpret_cast<uintptr_t>(sequence->GetBindingHeader());
}

uintptr_t NewSequenceTrack(const DispatchObject& target, void*, void*, QXNotifyProc, void*) {
  // The sequence keeps the track; the host's handle finds it while it does.
  const boost::shared_ptr<QXTrack> track = AsSequence(target)->CreateNewTrack("0");
  if (!track) return 0;
  RegisterTrack(track);
  return reinterpret_cast<uintptr_t>(track->GetBindingHeader());
}

uintptr_t AddClip(const DispatchObject& target, void* p1, void* p2, QXNotifyProc, void*) {
  DispatchObject clip;
  if (!ResolveDispatchHandle(DispatchHandle::kClip, p1, clip)) {
    TOV_TRACE("Vistarix", 2, "kQXAddClip: no live clip for handle " << p1);
    return 0;
  }
  const auto* info = static_cast<const QXTrackClipInfo*>(p2);
  std::string why;
  if (!ClipEntry::ValidateTrackClipInfo(info, &why)) {
    TOV_TRACE("Vistarix", 1, "kQXAddClip: the clip record is refused: " << why);
    return 0;
  }
  QXLayerProperties properties;
  QXLayerPropertyUpdate::GetDefaultProperties(properties, 0, 0);
  // The clip plays its sound only.
  static_cast<QXTrack*>(target.owner)
      ->AddClipFromQXClip(AsClip(clip)->shared_from_this(), info, properties, kQXClipEntryAudio, false);
  return 0;
}

uintptr_t ProvideLayerTreeDefinition(const DispatchObject& target, void* p1, void* p2, QXNotifyProc, void*) {
  const char* text = static_cast<const char*>(p1);
  if (!text) return 0;
  // The host's length goes through; the reader does not use it.
  const std::string definition = DocumentText(text);
  AsSequence(target)->ProvideSegmentDefinition(definition.c_str(), LengthOf(p2));
  return 0;
}

uintptr_t ProvidePreparedMedia(const DispatchObject& target, void* p1, void* p2, QXNotifyProc, void*) {
  // The clip kind's resolver has refused anything but a clip; the frame is
  // copied before the wait ends, and the pin outlives both.
  QXClip* clip = static_cast<QXClip*>(static_cast<QXBaseSequence*>(target.owner));
  clip->CopyAsyncProvidedFrame(static_cast<const QXVideoFrameInfo*>(p1), p2);
  QXClip::EndWaitForProvidedMedia(clip);
  return 0;
}

uintptr_t OpenTamuFileFromMemory(const DispatchObject&, void* p1, void* p2, QXNotifyProc notify, void* refCon) {
  const char* text = static_cast<const char*>(p1);
  if (!text) return 0;
  const std::string document = DocumentText(text);
  const boost::shared_ptr<QXSequence> sequence = NewRegisteredSequence(notify, refCon);
  sequence->CreateSequenceFromMemory(document.c_str(), LengthOf(p2));
  return reinterpret_cast<uintptr_t>(sequence->GetBindingHeader());
}

uintptr_t ExecuteTamuCommand(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  // The answer is a constant text; the length in p2 is not used.
  if (!p1) return 0;
  return reinterpret_cast<uintptr_t>(AsSequence(target)->ExecuteTamuCommand(static_cast<const char*>(p1)));
}

uintptr_t GetClipPixelProperties(const DispatchObject& target, void* p1, void* p2, QXNotifyProc, void*) {
  const int32_t capacity = int32_t(LengthOf(p2));
  const int count =
      AsObject(target)->GetPixelProperties(static_cast<QXPixelProperties*>(p1), capacity < 0 ? 0 : capacity);
  return uintptr_t(intptr_t(count));
}

uintptr_t TamusyncTransitions(const DispatchObject& target, void* p1, void* p2, QXNotifyProc notify, void* refCon) {
  const auto* params = static_cast<const QXTransitionParams*>(p2);
  if (!params) return 0;
  AsClip(target)->GetClipTransitions(*params, notify, refCon, static_cast<_QXGUID*>(p1));
  return 0;
}

}  // namespace rows
}  // namespace Vistarix
