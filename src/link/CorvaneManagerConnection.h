// Registration of a link server with the link manager.
//
// One request announces the server (name, identity, socket endpoint, open
// projects). Three forms exist, newest first; each failure answer sends the
// next older form, and a failure of the oldest ends it. Success answers are
// ignored; nothing is repeated or withdrawn later.
#pragma once
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "corvane/LinkRecords.h"
#include "corvane/LinkValues.h"
#include "link/WireFormat.h"
#include "tovcore/File.h"
#include "tovcore/Guid.h"
#include "tovmarshal/RPCClient.h"

namespace corvane {

// One open project or asset.
template <class T>
struct GenericAssetInfoT {
  tovcore::filesupport::File mProjectFile;
  tovcore::utility::Guid mProjectFileSourceID;  // zero for a plain project file
  T mOmniviaAssetInfo;
};

}  // namespace corvane

namespace corvanemanager {
namespace serverregistrationprotocol {

// The identity of a registering server; the application's name and version
// and the protocol version are this process's.
struct ServerListenerInfo {
  ServerListenerInfo(const std::u16string& name, bool headless, bool headlessOnly, bool selflinkOnly);
  std::u16string name;
  std::u16string appName;
  std::u16string appVersion;
  std::u16string protoVersion;
  bool headless;
  bool headlessOnly;
  bool selflinkOnly;
};

struct OpenGenericAssetList {
  std::vector<corvane::GenericAssetInfoT<corvane::OmniviaAssetInfo>> mOpenAssets;
};

struct OpenProjectList {
  std::vector<tovcore::filesupport::File> projectlist;
};

// The three message signatures; never called, they give the call builders
// their argument types.
void RegisterServerWithVersionGeneric(const ServerListenerInfo&, const ServerConnection&, const OpenGenericAssetList&);
void RegisterServerWithVersion(const ServerListenerInfo&, const ServerConnection&, const OpenProjectList&);
void RegisterServer(const std::u16string& name, const ServerConnection&, const OpenProjectList&, const bool& headless,
                    const bool& headlessOnly, const bool& selflinkOnly);

}  // namespace serverregistrationprotocol
}  // namespace corvanemanager

namespace tovcore {
namespace serialization {

template <>
struct JSONConvert<corvanemanager::serverregistrationprotocol::ServerListenerInfo> {
  static JSONValuePtr ToJSON(const corvanemanager::serverregistrationprotocol::ServerListenerInfo& v);
};
template <>
struct JSONConvert<corvane::GenericAssetInfoT<corvane::OmniviaAssetInfo>> {
  static JSONValuePtr ToJSON(const corvane::GenericAssetInfoT<corvane::OmniviaAssetInfo>& v);
};
template <>
struct JSONConvert<corvanemanager::serverregistrationprotocol::OpenGenericAssetList> {
  static JSONValuePtr ToJSON(const corvanemanager::serverregistrationprotocol::OpenGenericAssetList& v);
};
template <>
struct JSONConvert<corvanemanager::serverregistrationprotocol::OpenProjectList> {
  static JSONValuePtr ToJSON(const corvanemanager::serverregistrationprotocol::OpenProjectList& v);
};

// A call of `name` whose parameter array holds the writers' forms of the
// arguments, in order. The signature only fixes the argument types.
template <class R, class A1, class A2, class A3>
JSONValuePtr MarshalCall3(const char* name, R (*)(A1, A2, A3), const std::decay_t<A1>& a1, const std::decay_t<A2>& a2,
                          const std::decay_t<A3>& a3) {
  JSONValuePtr array = NewArray();
  AppendToArray(*array, JSONConvert<std::decay_t<A1>>::ToJSON(a1));
  AppendToArray(*array, JSONConvert<std::decay_t<A2>>::ToJSON(a2));
  AppendToArray(*array, JSONConvert<std::decay_t<A3>>::ToJSON(a3));
  return BuildCall(name, array);
}

template <class R, class A1, class A2, class A3, class A4, class A5, class A6>
JSONValuePtr MarshalCall6(const char* name, R (*)(A1, A2, A3, A4, A5, A6), const std::decay_t<A1>& a1,
                          const std::decay_t<A2>& a2, const std::decay_t<A3>& a3, const std::decay_t<A4>& a4,
                          const std::decay_t<A5>& a5, const std::decay_t<A6>& a6) {
  JSONValuePtr array = NewArray();
  AppendToArray(*array, JSONConvert<std::decay_t<A1>>::ToJSON(a1));
  AppendToArray(*array, JSONConvert<std::decay_t<A2>>::ToJSON(a2));
  AppendToArray(*array, JSONConvert<std::decay_t<A3>>::ToJSON(a3));
  AppendToArray(*array, JSONConvert<std::decay_t<A4>>::ToJSON(a4));
  AppendToArray(*array, JSONConvert<std::decay_t<A5>>::ToJSON(a5));
  AppendToArray(*array, JSONConvert<std::decay_t<A6>>::ToJSON(a6));
  return BuildCall(name, array);
}

}  // namespace serialization
}  // namespace tovcore

namespace corvane {
namespace server {

// The worker of a connection; every callback holds it only weakly.
class CorvaneManagerConnectionGremlin {
 public:
  using ServerConnection = corvanemanager::serverregistrationprotocol::ServerConnection;
  using OpenGenericAssetList = corvanemanager::serverregistrationprotocol::OpenGenericAssetList;
  using OpenProjectList = corvanemanager::serverregistrationprotocol::OpenProjectList;

  CorvaneManagerConnectionGremlin(const ServerConnection& connection, const std::u16string& name, bool headless,
                                  bool headlessOnly, bool selflinkOnly);

  // Obtains the link manager's client and sends the first request; with no
  // client nothing is ever sent. A LinkError of the launch is ignored.
  void Init(const boost::weak_ptr<CorvaneManagerConnectionGremlin>& self, const std::u16string& projectPath);
  void UpdateOpenProjects(const std::vector<tovcore::filesupport::File>& files);
  void UpdateOpenGenericAssets(const OpenGenericAssetList& list);

  static void StaticOnServerRegistrationSuccess(const boost::weak_ptr<CorvaneManagerConnectionGremlin>& self,
                                                const tovcore::serialization::JSONValuePtr& answer);
  static void StaticOnServerAndAssetsRegistrationFailure(const boost::weak_ptr<CorvaneManagerConnectionGremlin>& self,
                                                         const OpenGenericAssetList& list, int code,
                                                         const std::u16string& text, int64_t context);
  static void StaticOnServerRegistrationWithVersionFailure(const boost::weak_ptr<CorvaneManagerConnectionGremlin>& self,
                                                           const OpenProjectList& projects, int code,
                                                           const std::u16string& text, int64_t context);
  static void StaticOnServerRegistrationFailure(const boost::weak_ptr<CorvaneManagerConnectionGremlin>& self, int code,
                                                const std::u16string& text);

 private:
  boost::weak_ptr<CorvaneManagerConnectionGremlin> mSelf;
  const ServerConnection mConnection;
  const std::u16string mName;
  boost::shared_ptr<tovmarshal::RPCClient> mClient;
  const bool mHeadless;
  const bool mHeadlessOnly;
  const bool mSelflinkOnly;
};

class CorvaneManagerConnection {
 public:
  CorvaneManagerConnection(const corvanemanager::serverregistrationprotocol::ServerConnection& connection,
                           const std::u16string& name, bool headless, bool headlessOnly, bool selflinkOnly,
                           const std::u16string& projectPath);
  CorvaneManagerConnection(const CorvaneManagerConnection&) = delete;
  CorvaneManagerConnection& operator=(const CorvaneManagerConnection&) = delete;

 private:
  boost::shared_ptr<CorvaneManagerConnectionGremlin> mGremlin;
};

}  // namespace server
}  // namespace corvane
