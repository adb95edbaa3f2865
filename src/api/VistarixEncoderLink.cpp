// The encoder application's link: linked on the first request for the
// export formats, version 7 required, its format list handed to the host as
// a block of records; presets per format on request.
#include <cstring>

#include "base/KroffPlatformUtils.h"
#include "base/QXNotify.h"
#include "api/Vistarix.h"
#include "link/RenderSession.h"
#include "tovcore/Trace.h"
#include "vistarix/VistaroSessionTypes.h"

namespace Vistarix {
namespace {

// The version is compared for equality in EncoderServerStatus, so an encoder answering 8 is
// refused just like one answering 6.
constexpr int kRequiredEncoderVersion = 7;

// Reads an ID the way MakeFormatID packs it: data1 against the second code, data2 and data3 as the
// high and low halves of the first. data4 is not compared, so an ID that differs only there still
// matches.
bool Matches(const corvane::EncoderType& type, const _QXGUID& id) {
  return type.mSecondCode == id.data1 && type.mFirstCode == ((uint32_t(id.data2) << 16) | id.data3);
}

void PresetFailure(QXNotifyProc proc, void* refCon) {
  Vistarix::CallNotifyProcNoBinding(proc, nullptr, 0, refCon, kQXFailure);
}

}  // namespace

// The first code is split across two 16-bit fields: 0x12345678 gives data2 0x1234 and data3
// 0x5678. Matches joins them again, so a change to this packing has to be made in both places.
_QXGUID MakeFormatID(const corvane::EncoderType& type) {
  _QXGUID id;
  id.data1 = type.mSecondCode;
  id.data2 = uint16_t(type.mFirstCode >> 16);
  id.data3 = uint16_t(type.mFirstCode & 0xFFFF);
  std::memset(id.data4, 0xFB, sizeof id.data4);
  return id;
}

// Without a current session the request is dropped and proc is not called.
void Vistarix::GetZULFormatNames(QXNotifyProc proc, void* refCon) {
  if (Ptr s = Current()) s->DoGetZULFormatNames(proc, refCon);
}

void Vistarix::DoGetZULFormatNames(QXNotifyProc proc, void* refCon) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mFormatListNotify.proc = proc;
    mFormatListNotify.refCon = refCon;
    // Once the list exists the host has it; an attempt under way answers
    // the latest callback.
    if (mFormatBlock || mZULLinkInFlight || mEnded) return;
    // Set under the same lock as the test above, so two requests at once cannot both start an
    // attempt. The lock is released before CreateZULLink, because its steps take mMutex again and
    // a std::mutex cannot be locked twice by one thread.
    mZULLinkInFlight = true;
  }
  CreateZULLink();
}

// Lets a later DoGetZULFormatNames start afresh. The failure paths call this before they notify,
// so a host that asks again on hearing of the failure is not turned away by the flag.
void Vistarix::EndZULLinkAttempt() {
  std::lock_guard<std::mutex> lock(mMutex);
  mZULLinkInFlight = false;
}

// The encoder link first needs a file server, which GetSourceServerRef may hand over at once or
// only after connecting. The callback holds a weak pointer, so a pending request does not keep the
// session alive and does nothing once it is gone.
void Vistarix::CreateZULLink() {
  ShowMessage("Creating ZULServer");
  boost::weak_ptr<Vistarix> weak = weak_from_this();
  try {
    GetSourceServerRef([weak](corvane::ConnectionStatus status, boost::shared_ptr<corvane::FileServer> server) {
      if (Ptr s = weak.lock()) s->CreateHeadlessZULLink(status, server);
    });
  } catch (...) {
    ShowMessage("Creating ZULServer - Failed");
    EndZULLinkAttempt();
    VistaroNotify(kQXZULLinkFailed);
  }
}

// The file server is only a precondition here: it is tested, then not used. CreateLink reports its
// outcome to EncoderServerStatus, while the catch covers an exception raised by the asking itself.
void Vistarix::CreateHeadlessZULLink(corvane::ConnectionStatus status, boost::shared_ptr<corvane::FileServer> server) {
  if (status != corvane::kConnectionStatus_OK || !server) {
    EndZULLinkAttempt();
    return VistaroNotify(kQXZULLinkFailed);
  }
  ShowMessage("Creating Headless ZULServer");
  boost::weak_ptr<Vistarix> weak = weak_from_this();
  try {
    mZULServer.CreateLink(
        [weak](corvane::ConnectionStatus st, boost::shared_ptr<corvane::EncoderServer> encoder) {
          if (Ptr s = weak.lock()) s->EncoderServerStatus(st, encoder);
        },
        corvane::kServerConnection_Headless, GetCVMSFolderPath());
  } catch (...) {
    ShowMessage("Creating ZULServer - Failed");
    EndZULLinkAttempt();
    VistaroNotify(kQXZULLinkFailed);
  }
}

void Vistarix::EncoderServerStatus(corvane::ConnectionStatus status, boost::shared_ptr<corvane::EncoderServer> server) {
  if (status == corvane::kConnectionStatus_Offline || !server) {
    ShowMessage("Creating ZULServer - Server OFFLINE!");
    // The host hears which program could not be started and where it was
    // looked for: an install without the bundle's helpers shows here.
    const std::string why = corvane::ZULServer::LastFailure();
    if (!why.empty()) ShowMessage("Creating ZULServer - " + why);
    EndZULLinkAttempt();
    return VistaroNotify(kQXZULLinkFailed);
  }
  if (server->GetVersionNumber() != kRequiredEncoderVersion) {
    ShowMessage("Creating ZULServer - Failed Bad Version Number");
    EndZULLinkAttempt();
    return VistaroNotify(kQXZULWrongVersion);
  }
  ShowMessage("Creating ZULServer - Succeeded");
  bool install;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEnded) return;
    // The handlers are set only when the server differs from the recorded one. The same server
    // announced again keeps its handlers, but its formats are still read anew.
    install = mEncoderServer != server;
    mEncoderServer = server;
  }
  if (install) {
    server->SetErrorHandler(&RenderSession::ZULError);
    server->SetProgressHandler(&RenderSession::ZULProgress);
    server->SetFinishedHandler(&RenderSession::ZULFinished);
  }
  GetZULInfoFromServer(server);
}

// Answers through the callback stored by DoGetZULFormatNames, not through the session's general
// one in mNotify.
void Vistarix::AnswerFormatList(QXStatusEnum status, void* data, unsigned long dataSize) {
  NotifyHost(&Vistarix::mFormatListNotify, data, dataSize, status);
}

void Vistarix::GetZULInfoFromServer(boost::shared_ptr<corvane::EncoderServer> server) {
  // The map and the block are built here and published together once
  // complete; the block's name pointers point into the map's keys, which
  // moving the map into the session does not move.
  std::map<std::u16string, corvane::EncoderInfo> formats;
  try {
    server->GetEncoderInfo(formats);
  } catch (const std::exception& e) {
    TOV_TRACE("Vistarix", 1, "the encoder's formats cannot be read: " << e.what());
    EndZULLinkAttempt();
    return AnswerFormatList(kQXFailure, nullptr, 0);
  } catch (...) {
    EndZULLinkAttempt();
    return AnswerFormatList(kQXFailure, nullptr, 0);
  }
  const size_t n = formats.size();
  // One allocation holds the count and the records behind it. With no formats it is only the part
  // before records, with a count of 0, and is still published as a valid answer.
  std::vector<uint8_t> storage(offsetof(QXZULFormatBlock, records) + n * sizeof(QXZULFormatRecord), 0);
  auto* block = reinterpret_cast<QXZULFormatBlock*>(storage.data());
  block->count = uint32_t(n);
  size_t i = 0;
  // The map is walked in key order, so record indexes follow the sorted names; GetZULFormatName
  // relies on the same numbering.
  for (const auto& f : formats) {
    QXZULFormatRecord& r = block->records[i++];
    r.name = reinterpret_cast<const uint16_t*>(f.first.c_str());
    r.firstCode = f.second.mType.mFirstCode;
    r.secondCode = f.second.mType.mSecondCode;
    r.formatID = MakeFormatID(f.second.mType);
    r.userData = f.second.mUserData;
  }
  uint8_t* published;
  unsigned long size = (unsigned long)storage.size();
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mZULLinkInFlight = false;
    if (mEnded) return;
    mFormatMap.swap(formats);
    // Swapping vectors exchanges their buffers without copying, so the block keeps its address.
    // Map, storage and block pointer change under one lock, and readers cannot see a block whose
    // names belong to another map.
    mFormatBlockStorage.swap(storage);
    mFormatBlock = mFormatBlockStorage.data();
    published = mFormatBlock;
  }
  AnswerFormatList(kQXZULFormatNames, published, size);
}

// The result points into the session's map and the lock is released on return, so it must not be
// kept beyond the life of that map.
const corvane::EncoderType* Vistarix::GetEncoderType(_QXGUID formatID) {
  Ptr s = Current();
  if (!s) return nullptr;
  std::lock_guard<std::mutex> lock(s->mMutex);
  if (!s->mFormatBlock) return nullptr;
  for (const auto& f : s->mFormatMap) {
    if (Matches(f.second.mType, formatID)) return &f.second.mType;
  }
  return nullptr;
}

// An unknown format, a list not yet read and an encoder not yet linked all give the same
// kQXFailure. The answer goes to the proc passed here, and the callback captures no session.
void Vistarix::GetZULPresetNames(_QXGUID formatID, QXNotifyProc proc, void* refCon) {
  const corvane::EncoderType* found = GetEncoderType(formatID);
  boost::shared_ptr<corvane::EncoderServer> server = GetZULLinkedServer();
  if (!found || !server) return PresetFailure(proc, refCon);
  const corvane::EncoderType type = *found;
  try {
    server->RequestPresets(
        [proc, refCon](int status, std::map<tovcore::utility::Guid, corvane::PresetInfo> presets) {
          PresetListStatus(proc, refCon, status, presets);
        },
        type.mFirstCode, type.mSecondCode);
  } catch (...) {
    PresetFailure(proc, refCon);
  }
}

// Builds the same kind of block as the format list, but in local storage with names pointing into
// presets. Both are gone when this returns, so a host that needs them longer has to copy them.
void Vistarix::PresetListStatus(QXNotifyProc proc, void* refCon, int status,
                                std::map<tovcore::utility::Guid, corvane::PresetInfo> presets) {
  if (status != 0) return PresetFailure(proc, refCon);
  const size_t n = presets.size();
  std::vector<uint8_t> storage(offsetof(QXZULPresetBlock, records) + n * sizeof(QXZULPresetRecord), 0);
  auto* block = reinterpret_cast<QXZULPresetBlock*>(storage.data());
  block->count = uint32_t(n);
  size_t i = 0;
  for (const auto& p : presets) {
    QXZULPresetRecord& r = block->records[i++];
    r.name = reinterpret_cast<const uint16_t*>(p.second.mName.c_str());
    std::memcpy(&r.presetID, &p.first, sizeof r.presetID);
  }
  CallNotifyProcNoBinding(proc, storage.data(), (unsigned long)storage.size(), refCon, kQXZULPresetNames);
}

const char16_t* Vistarix::GetZULFormatName(unsigned short index) {
  Ptr s = Current();
  if (!s) return nullptr;
  std::lock_guard<std::mutex> lock(s->mMutex);
  if (!s->mFormatBlock) return nullptr;
  const auto* block = reinterpret_cast<const QXZULFormatBlock*>(s->mFormatBlock);
  // With a count of 3, indexes 0 to 2 give a name and 3 gives null.
  if (index >= block->count) return nullptr;
  return reinterpret_cast<const char16_t*>(block->records[index].name);
}

// The server is recorded before its formats are read, so a server returned here does not mean that
// the list exists. The returned pointer keeps the server alive after the lock is released.
boost::shared_ptr<corvane::EncoderServer> Vistarix::GetZULLinkedServer() {
  Ptr s = Current();
  if (!s) return boost::shared_ptr<corvane::EncoderServer>();
  std::lock_guard<std::mutex> lock(s->mMutex);
  return s->mEncoderServer;
}

}  // namespace Vistarix
