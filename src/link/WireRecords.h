// JSON forms of the link server's small records: server and client
// identity, server endpoint, project and container descriptions, and the
// collaborative-asset records. Writers never fail; readers raise
// tovcore::serialization::JSONReadError on a value of the wrong kind.
// No reader or writer traces anything: the connect record holds credentials.
#pragma once
#include "corvane/LinkRecords.h"
#include "corvane/LinkValues.h"
#include "tovcore/Serialization.h"

namespace tovcore {
namespace serialization {

// Written only.
template <>
struct JSONConvert<corvane::serverinfoprotocol::ServerInfo> {
  static JSONValuePtr ToJSON(const corvane::serverinfoprotocol::ServerInfo& v);
};
template <>
struct JSONConvert<corvane::projectprotocol::ProjectInfo> {
  static JSONValuePtr ToJSON(const corvane::projectprotocol::ProjectInfo& v);
};
template <>
struct JSONConvert<corvane::MissingAssets> {
  static JSONValuePtr ToJSON(const corvane::MissingAssets& v);
};
template <>
struct JSONConvert<corvane::MissingFont> {
  static JSONValuePtr ToJSON(const corvane::MissingFont& v);
};
template <>
struct JSONConvert<corvane::MissingPlugin> {
  static JSONValuePtr ToJSON(const corvane::MissingPlugin& v);
};
template <>
struct JSONConvert<corvane::MissingFootage> {
  static JSONValuePtr ToJSON(const corvane::MissingFootage& v);
};
template <>
struct JSONConvert<corvane::containerprotocol::ContainerInfo> {
  static JSONValuePtr ToJSON(const corvane::containerprotocol::ContainerInfo& v);
};
template <>
struct JSONConvert<corvane::ItemInfo> {
  static JSONValuePtr ToJSON(const corvane::ItemInfo& v);
};

// Read only: every field holds only what the peer sent (absent: empty).
template <>
struct JSONConvert<corvane::clientinfoprotocol::ClientInfo> {
  static corvane::clientinfoprotocol::ClientInfo FromJSON(const boost::any& v);
};

// Both ways.
template <>
struct JSONConvert<corvanemanager::serverregistrationprotocol::ServerConnection> {
  static JSONValuePtr ToJSON(const corvanemanager::serverregistrationprotocol::ServerConnection& v);
  static corvanemanager::serverregistrationprotocol::ServerConnection FromJSON(const boost::any& v);
};
template <>
struct JSONConvert<corvane::OmniviaAssetInfo> {
  static JSONValuePtr ToJSON(const corvane::OmniviaAssetInfo& v);
  static corvane::OmniviaAssetInfo FromJSON(const boost::any& v);
};
template <>
struct JSONConvert<corvane::OmniviaServerConnectInfo> {
  static JSONValuePtr ToJSON(const corvane::OmniviaServerConnectInfo& v);
  static corvane::OmniviaServerConnectInfo FromJSON(const boost::any& v);
};
template <>
struct JSONConvert<corvane::OmniviaAssetRequestInfo> {
  static JSONValuePtr ToJSON(const corvane::OmniviaAssetRequestInfo& v);
  static corvane::OmniviaAssetRequestInfo FromJSON(const boost::any& v);
};

}  // namespace serialization
}  // namespace tovcore
