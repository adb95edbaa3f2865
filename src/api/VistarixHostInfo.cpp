// Host information: the host kind, the media-server folder and the host
// link server.
#include <mutex>

#include "api/Vistarix.h"
#include "link/ServerImpl.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"

namespace Vistarix {
namespace {

std::mutex sFolderMutex;
std::u16string* sCVMSFolderPath = nullptr;  // survives session ends

std::mutex sFactoryMutex;
HostServerFactory* sFactory = nullptr;

// The engine's own link server, on loopback at a port the system picks.
HostLinkServerPtr MakeLinkServer(const std::u16string& name, const SourceTypeMap& types) {
  return HostLinkServerPtr(new ServerImpl(name, types));
}

}  // namespace

void SetHostServerFactory(const HostServerFactory& factory) {
  std::lock_guard<std::mutex> lock(sFactoryMutex);
  if (!sFactory) sFactory = new HostServerFactory;
  *sFactory = factory;
}

HostServerFactory GetHostServerFactory() {
  std::lock_guard<std::mutex> lock(sFactoryMutex);
  if (sFactory && *sFactory) return *sFactory;
  return &MakeLinkServer;
}

void ShutDownHostServer(HostLinkServerPtr& server) {
  if (!server) return;
  try {
    server->Shutdown();
  } catch (...) {
    TOV_TRACE("Vistarix", 1, "a host link server raised while shutting down");
  }
  server.reset();
}

// Names are widened byte by byte (Latin-1), then compared whole.
corvane::PointProduct HostNameToPointProduct(const char* name) {
  if (!name) return 0;
  const std::u16string n = tovcore::ASCIIToUTF16(name);
  if (n == u"Bramblex") return 3;
  if (n == u"Solvane") return 4;
  return 0;
}

SourceTypeMap BuildSourceTypeMap(const QXSourceTypes* table) {
  SourceTypeMap map;
  if (!table) return map;
  uint64_t count = table->count;
  if (count > kMaxSourceTypePairs) {
    TOV_TRACE("Vistarix", 1, "source-type table of " << count << " pairs cut to " << kMaxSourceTypePairs);
    count = kMaxSourceTypePairs;
  }
  for (uint64_t i = 0; i < count; ++i) {
    const QXSourceTypePair& pair = table->pairs[i];
    if (!pair.key || !pair.value) continue;
    map[tovcore::ASCIIToUTF16(pair.key)] = tovcore::ASCIIToUTF16(pair.value);
  }
  return map;
}

void Vistarix::SetHostInfo(const QXHostInfo& info) {
  std::lock_guard<std::mutex> lock(mMutex);
  mHostKind = HostNameToPointProduct(info.applicationName);
}

corvane::PointProduct Vistarix::GetHostPointProduct() {
  Ptr s = Current();
  if (!s) return 0;
  std::lock_guard<std::mutex> lock(s->mMutex);
  return s->mHostKind;
}

void Vistarix::MakeHostServer(const char* name, const QXSourceTypes* table) {
  if (!name || !table || table->count == 0) return;
  const SourceTypeMap types = BuildSourceTypeMap(table);
  const std::u16string serverName = tovcore::ASCIIToUTF16(name);

  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEnded) return;
  }
  // The new server is built while the old one still serves: registrations
  // of one name stack by owner, so the new one answers once it is built,
  // and a build that fails withdraws only its own and leaves the old one
  // answering.
  HostLinkServerPtr server;
  bool failed = false;
  try {
    server = GetHostServerFactory()(serverName, types);
  } catch (const std::exception& e) {
    TOV_TRACE("Vistarix", 1, "the host link server could not be built, the previous one stays: " << e.what());
    failed = true;
  } catch (...) {
    TOV_TRACE("Vistarix", 1, "the host link server could not be built, the previous one stays");
    failed = true;
  }
  if (failed) {
    VistaroNotify(kQXFailure);
    return;
  }
  // The server it replaces, or this one when the session ended meanwhile,
  // is shut down rather than left serving.
  HostLinkServerPtr displaced;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEnded) {
      displaced = server;
    } else {
      displaced.swap(mHostServer);
      mHostServer = server;
    }
  }
  ShutDownHostServer(displaced);
}

HostLinkServerPtr Vistarix::GetHostServer() {
  Ptr s = Current();
  if (!s) return HostLinkServerPtr();
  std::lock_guard<std::mutex> lock(s->mMutex);
  return s->mHostServer;
}

bool Vistarix::HostServerInitialized() { return bool(Current()); }

void Vistarix::SetCVMSFolderPath(const char16_t* path) {
  if (!path) return;
  std::lock_guard<std::mutex> lock(sFolderMutex);
  if (!sCVMSFolderPath) sCVMSFolderPath = new std::u16string;
  *sCVMSFolderPath = path;
}

std::u16string Vistarix::GetCVMSFolderPath() {
  std::lock_guard<std::mutex> lock(sFolderMutex);
  return sCVMSFolderPath ? *sCVMSFolderPath : std::u16string();
}

}  // namespace Vistarix
