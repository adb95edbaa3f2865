/*
 * Tells the link manager which projects and assets this process has open, falling back through
 * older and simpler request forms when one is refused. Building the connection creates a shared
 * gremlin object, whose Init gets the RPC client and sends the first registration. Each request
 * carries a failure callback that sends the next form: generic assets, then a plain project list
 * with version data, then bare arguments. The callbacks hold the gremlin weakly, so the chain ends
 * quietly once it is gone. The JSON converters in the middle turn the argument records into what
 * is sent.
 */
#include "link/CorvaneManagerConnection.h"

#include <boost/bind/bind.hpp>

#include "corvane/LinkManagerRPC.h"
#include "corvane/MediaLink.h"
#include "tovcore/Config.h"
#include "tovcore/Trace.h"

namespace corvanemanager {
namespace serverregistrationprotocol {

// The application name and version come from the configuration and the protocol version from a
// constant, read at construction, so each request that builds this record picks up the current
// values.
ServerListenerInfo::ServerListenerInfo(const std::u16string& n, bool h, bool ho, bool so)
    : name(n),
      appName(tovcore::config::GetClientName()),
      appVersion(tovcore::config::GetClientVersion()),
      protoVersion(corvane::kCorvaneProtocolVersion),
      headless(h),
      headlessOnly(ho),
      selflinkOnly(so) {}

// The three bodies are empty because this code only passes their addresses to the MarshalCall
// helpers, beside the method name. The arguments given there must follow these parameter lists in
// number and order.
void RegisterServerWithVersionGeneric(const ServerListenerInfo&, const ServerConnection&, const OpenGenericAssetList&) {
}
void RegisterServerWithVersion(const ServerListenerInfo&, const ServerConnection&, const OpenProjectList&) {}
void RegisterServer(const std::u16string&, const ServerConnection&, const OpenProjectList&, const bool&, const bool&,
                    const bool&) {}

}  // namespace serverregistrationprotocol
}  // namespace corvanemanager

namespace tovcore {
namespace serialization {

using namespace corvanemanager::serverregistrationprotocol;

// The key strings are what the receiver sees, so renaming a C++ field must not change them.
JSONValuePtr JSONConvert<ServerListenerInfo>::ToJSON(const ServerListenerInfo& v) {
  JSONValuePtr object = NewObject();
  AddToObject(*object, "name", JSONConvert<std::u16string>::ToJSON(v.name));
  AddToObject(*object, "appName", JSONConvert<std::u16string>::ToJSON(v.appName));
  AddToObject(*object, "appVersion", JSONConvert<std::u16string>::ToJSON(v.appVersion));
  AddToObject(*object, "protoVersion", JSONConvert<std::u16string>::ToJSON(v.protoVersion));
  AddToObject(*object, "headless", NewBool(v.headless));
  AddToObject(*object, "headlessOnly", NewBool(v.headlessOnly));
  AddToObject(*object, "selflinkOnly", NewBool(v.selflinkOnly));
  return object;
}

JSONValuePtr JSONConvert<corvane::GenericAssetInfoT<corvane::OmniviaAssetInfo>>::ToJSON(
    const corvane::GenericAssetInfoT<corvane::OmniviaAssetInfo>& v) {
  JSONValuePtr object = NewObject();
  AddToObject(*object, "mProjectFile", JSONConvert<filesupport::File>::ToJSON(v.mProjectFile));
  AddToObject(*object, "mProjectFileSourceID", JSONConvert<utility::Guid>::ToJSON(v.mProjectFileSourceID));
  AddToObject(*object, "mOmniviaAssetInfo", JSONConvert<corvane::OmniviaAssetInfo>::ToJSON(v.mOmniviaAssetInfo));
  return object;
}

JSONValuePtr JSONConvert<OpenGenericAssetList>::ToJSON(const OpenGenericAssetList& v) {
  JSONValuePtr object = NewObject();
  AddToObject(*object, "mOpenAssets",
              JSONConvertStdContainer<corvane::GenericAssetInfoT<corvane::OmniviaAssetInfo>>::ToJSON(v.mOpenAssets));
  return object;
}

// The key here is "projectlist", without the m prefix that the generic asset records use.
JSONValuePtr JSONConvert<OpenProjectList>::ToJSON(const OpenProjectList& v) {
  JSONValuePtr object = NewObject();
  AddToObject(*object, "projectlist", JSONConvertStdContainer<filesupport::File>::ToJSON(v.projectlist));
  return object;
}

}  // namespace serialization
}  // namespace tovcore

namespace corvane {
namespace server {

namespace protocol = corvanemanager::serverregistrationprotocol;
using tovcore::serialization::MarshalCall3;
using tovcore::serialization::MarshalCall6;
namespace ph = boost::placeholders;

CorvaneManagerConnectionGremlin::CorvaneManagerConnectionGremlin(const ServerConnection& connection,
                                                                 const std::u16string& name, bool headless,
                                                                 bool headlessOnly, bool selflinkOnly)
    : mConnection(connection),
      mName(name),
      mHeadless(headless),
      mHeadlessOnly(headlessOnly),
      mSelflinkOnly(selflinkOnly) {}

// Separate from the constructor because a weak pointer to the object can exist only once a shared
// pointer owns it.
void CorvaneManagerConnectionGremlin::Init(const boost::weak_ptr<CorvaneManagerConnectionGremlin>& self,
                                           const std::u16string& projectPath) {
  // Must come before the first registration: the callbacks bind mSelf, and with an empty one their
  // lock() would fail and no fallback would be sent.
  mSelf = self;
  try {
    mClient = corvane::LaunchCorvaneManagerRPC();
  } catch (const corvane::LinkError& e) {
    // A LinkError is not passed on. The gremlin stays usable without a client, and later updates
    // return at once.
    TOV_TRACE("CorvaneManager", 2, "the link manager cannot be reached: " << e.what());
    mClient.reset();
  }
  if (!mClient) return;
  std::vector<tovcore::filesupport::File> files;
  // An empty path still leads to a registration, with an empty list.
  if (!projectPath.empty()) files.emplace_back(projectPath);
  UpdateOpenProjects(files);
}

// Wraps each file in a generic entry with just the project file filled in; the other fields keep
// their defaults.
void CorvaneManagerConnectionGremlin::UpdateOpenProjects(const std::vector<tovcore::filesupport::File>& files) {
  OpenGenericAssetList list;
  for (const tovcore::filesupport::File& file : files) {
    corvane::GenericAssetInfoT<corvane::OmniviaAssetInfo> entry;
    entry.mProjectFile = file;
    list.mOpenAssets.push_back(entry);
  }
  UpdateOpenGenericAssets(list);
}

void CorvaneManagerConnectionGremlin::UpdateOpenGenericAssets(const OpenGenericAssetList& list) {
  if (!mClient) return;
  const protocol::ServerListenerInfo info(mName, mHeadless, mHeadlessOnly, mSelflinkOnly);
  // boost::bind copies the list into the failure callback, so the fallback can still read it after
  // the caller's list is gone. Binding mSelf, not a shared pointer, keeps a pending request from
  // prolonging the gremlin's life.
  mClient->SendRequest(MarshalCall3("com.quenra.corvane.RegisterServerWithVersionGeneric",
                                    &protocol::RegisterServerWithVersionGeneric, info, mConnection, list),
                       boost::bind(&StaticOnServerRegistrationSuccess, mSelf, ph::_1),
                       boost::bind(&StaticOnServerAndAssetsRegistrationFailure, mSelf, list, ph::_1, ph::_2, ph::_3),
                       0);
}

// Shared by all three request forms. Success records nothing; it just ends the chain.
void CorvaneManagerConnectionGremlin::StaticOnServerRegistrationSuccess(
    const boost::weak_ptr<CorvaneManagerConnectionGremlin>&, const tovcore::serialization::JSONValuePtr&) {}

// Second form. The error code and message are ignored, so whatever the reason for the failure,
// this request follows.
void CorvaneManagerConnectionGremlin::StaticOnServerAndAssetsRegistrationFailure(
    const boost::weak_ptr<CorvaneManagerConnectionGremlin>& self, const OpenGenericAssetList& list, int,
    const std::u16string&, int64_t) {
  // The local shared pointer keeps the gremlin alive until this function returns.
  boost::shared_ptr<CorvaneManagerConnectionGremlin> gremlin = self.lock();
  if (!gremlin || !gremlin->mClient) return;
  OpenProjectList projects;
  // A plain project list has no place for asset identifiers, so entries with one are left out.
  // Given a.prj without an identifier and b.prj with one, only a.prj is sent; if both have one,
  // the request goes out with an empty list.
  for (const auto& entry : list.mOpenAssets)
    if (entry.mOmniviaAssetInfo.mAssetIdentifier.empty()) projects.projectlist.push_back(entry.mProjectFile);
  const protocol::ServerListenerInfo info(gremlin->mName, gremlin->mHeadless, gremlin->mHeadlessOnly,
                                          gremlin->mSelflinkOnly);
  gremlin->mClient->SendRequest(
      MarshalCall3("com.quenra.corvane.RegisterServerWithVersion", &protocol::RegisterServerWithVersion, info,
                   gremlin->mConnection, projects),
      boost::bind(&StaticOnServerRegistrationSuccess, self, ph::_1),
      boost::bind(&StaticOnServerRegistrationWithVersionFailure, self, projects, ph::_1, ph::_2, ph::_3), 0);
}

// Last form. It sends the name and the three flags as separate arguments in place of a
// ServerListenerInfo, so the application and protocol versions are not sent.
void CorvaneManagerConnectionGremlin::StaticOnServerRegistrationWithVersionFailure(
    const boost::weak_ptr<CorvaneManagerConnectionGremlin>& self, const OpenProjectList& projects, int,
    const std::u16string&, int64_t context) {
  boost::shared_ptr<CorvaneManagerConnectionGremlin> gremlin = self.lock();
  if (!gremlin || !gremlin->mClient) return;
  // The context received from the failed call is passed on as the last argument, where the two
  // earlier requests pass 0.
  gremlin->mClient->SendRequest(
      MarshalCall6("com.quenra.corvane.RegisterServer", &protocol::RegisterServer, gremlin->mName, gremlin->mConnection,
                   projects, gremlin->mHeadless, gremlin->mHeadlessOnly, gremlin->mSelflinkOnly),
      boost::bind(&StaticOnServerRegistrationSuccess, self, ph::_1),
      boost::bind(&StaticOnServerRegistrationFailure, self, ph::_1, ph::_2), context);
}

// The chain stops here without a retry. The client is kept, so the next update of the open
// projects or assets starts again from the first form.
void CorvaneManagerConnectionGremlin::StaticOnServerRegistrationFailure(
    const boost::weak_ptr<CorvaneManagerConnectionGremlin>&, int code, const std::u16string&) {
  TOV_TRACE("CorvaneManager", 2, "the link manager refused every registration form (last code " << code << ")");
}

CorvaneManagerConnection::CorvaneManagerConnection(const protocol::ServerConnection& connection,
                                                   const std::u16string& name, bool headless, bool headlessOnly,
                                                   bool selflinkOnly, const std::u16string& projectPath)
    : mGremlin(
          boost::make_shared<CorvaneManagerConnectionGremlin>(connection, name, headless, headlessOnly, selflinkOnly)) {
  // Runs once make_shared has returned, so the shared pointer can convert to the weak one Init
  // stores. The first request is therefore sent before this constructor ends.
  mGremlin->Init(mGremlin, projectPath);
}

}  // namespace server
}  // namespace corvane
