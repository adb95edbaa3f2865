// Small records the link server exchanges with its peers: its own
// identity, a client's identity, a server's socket endpoint, an opened
// project with its missing assets and the contents of a project container.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tovcore/Config.h"
#include "tovcore/File.h"
#include "tovcore/Guid.h"

namespace corvane {

// The link protocol version this framework speaks.
inline const std::u16string kCorvaneProtocolVersion = u"11.0";

namespace serverinfoprotocol {
// A link server's identity, answered to connecting clients.
struct ServerInfo {
  std::u16string mServerName;
  int32_t mServerAPIVersion = 0;
  std::u16string mServerAppVersion;
  // Source type name -> description.
  std::map<std::u16string, std::u16string> mSourceTypes;
  bool mSupportsRemoteLinking = false;
};
}  // namespace serverinfoprotocol

namespace clientinfoprotocol {
// A connecting client's identity. The constructor fills in this process's
// own; a record read from the link holds only what the peer sent.
struct ClientInfo {
  std::u16string mName = tovcore::config::GetClientName();
  std::u16string mAppVersion = tovcore::config::GetClientVersion();
  std::u16string mProtoVersion = kCorvaneProtocolVersion;
};
}  // namespace clientinfoprotocol

// ---- projects ----
struct MissingFont {
  std::string mFontFamily;
  std::string mFontStyle;
  std::string mFontPostScript;
  std::string mFontFullName;
};
struct MissingPlugin {
  std::string mPluginMatchName;  // UTF-8
};
struct MissingFootage {
  std::u16string mFootagePath;
};
struct MissingAssets {
  std::vector<MissingFont> mMissingFonts;
  std::vector<MissingPlugin> mMissingPlugins;
  std::vector<MissingFootage> mMissingFootage;
};

namespace projectprotocol {
struct ProjectInfo {
  std::u16string mName;
  tovcore::filesupport::File mFile;
  MissingAssets mMissing;
};
}  // namespace projectprotocol

// ---- containers ----
struct ItemInfo {
  std::u16string mName;
  tovcore::utility::Guid mID;
  int32_t mType = 0;  // item kind, the caller's value
};

namespace containerprotocol {
struct ContainerInfo {
  ItemInfo mItemInfo;  // the container itself
  std::vector<ItemInfo> mContainedItems;
};
}  // namespace containerprotocol

}  // namespace corvane

namespace corvanemanager {
namespace serverregistrationprotocol {
// The socket endpoint of a link server.
struct ServerConnection {
  std::string mAddress;  // UTF-8
  uint16_t mPort = 0;
  bool operator==(const ServerConnection& o) const { return mAddress == o.mAddress && mPort == o.mPort; }
};
}  // namespace serverregistrationprotocol
}  // namespace corvanemanager
