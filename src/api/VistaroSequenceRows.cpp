// The dispatcher's rows of clips and sequences, and the registry of the ones
// handed to the host (sSequenceMap): a clip or sequence made by a row is
// owned by the registry until the host closes or frees it, and every row
// that acts on one finds it there by its handle and pins it for the call.
//
// Any host thread: the registry and its handle index each have a mutex of
// their own, taken one at a time and only around map changes and look-ups;
// objects are released after the locks are let go.
#include <map>
#include <mutex>

#include "api/VistaroDispatchRows.h"
#include "base/RawPointerAbstractor.h"
#include "media/QXClip.h"
#include "model/QXSequence.h"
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
bool FindClip(void* handle, DispatchObject& out) { return Find(handle, out, kQXClipKind); }
bool FindSequence(void* handle, DispatchObject& out) { return Find(handle, out, kQXSequenceKind); }

[[maybe_unused]] const bool sResolversInstalled = [] {
  InstallSequenceResolvers();
  return true;
}();

// A new sequence owned by the registry, with the host's callback.
boost::shared_ptr<QXSequence> NewSequence(QXNotifyProc notify, void* refCon) {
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

QXSequence* AsSequence(const DispatchObject& target) {
  return static_cast<QXSequence*>(static_cast<QXBaseSequence*>(target.owner));
}

// kQXCloseClip and kQXFreeSequence: the registry lets go; the object goes
// when the dispatcher's pin does, unless a player or posted work holds it.
void Close(const DispatchObject& target) {
  QXBaseSequence* object = static_cast<QXBaseSequence*>(target.owner);
  object->UnReference();
  Unregister(object);
}
}  // namespace

void InstallSequenceResolvers() {
  SetDispatchResolver(DispatchHandle::kClipOrSequence, &FindClipOrSequence);
  SetDispatchResolver(DispatchHandle::kClip, &FindClip);
  SetDispatchResolver(DispatchHandle::kSequence, &FindSequence);
}

size_t RegisteredSequenceCount() { return sSequenceMap.Size(); }

namespace rows {

uintptr_t OpenClip(const DispatchObject&, void* p1, void*, QXNotifyProc notify, void* refCon) {
  const char16_t* text = static_cast<const char16_t*>(p1);
  const File file(text ? std::u16string(text, tovcore::u16strnlen(text, kMaxPathUnits)) : std::u16string());
  const std::u16string extension = file.GetExtension(true);
  if (extension != u".tamu" && extension != u".json") return OpenMediaClip(file, notify, refCon);
  TOV_TRACE("Vistarix", 6, "kQXOpenClip:Sequence");
  const boost::shared_ptr<QXSequence> sequence = NewSequence(notify, refCon);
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

uintptr_t ProvideLayerTreeDefinition(const DispatchObject& target, void* p1, void* p2, QXNotifyProc, void*) {
  AsSequence(target)->ProvideSegmentDefinition(static_cast<const char*>(p1), uint32_t(reinterpret_cast<uintptr_t>(p2)));
  return 0;
}

uintptr_t OpenTamuFileFromMemory(const DispatchObject&, void* p1, void* p2, QXNotifyProc notify, void* refCon) {
  const boost::shared_ptr<QXSequence> sequence = NewSequence(notify, refCon);
  sequence->CreateSequenceFromMemory(static_cast<const char*>(p1), uint32_t(reinterpret_cast<uintptr_t>(p2)));
  return reinterpret_cast<uintptr_t>(sequence->GetBindingHeader());
}

uintptr_t ExecuteTamuCommand(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  // The answer is a constant text; the length in p2 is not used.
  return reinterpret_cast<uintptr_t>(AsSequence(target)->ExecuteTamuCommand(static_cast<const char*>(p1)));
}

}  // namespace rows
}  // namespace Vistarix
