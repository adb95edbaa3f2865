/*
 * Maps the link's records to JSON objects, field by field, under fixed key names. Larger records
 * are built from smaller ones: the lists name the converter of their element type, and the asset
 * request nests the connect and asset records. Records with both directions repeat each key in the
 * writer and the reader, so a renamed key must change in both places. Key styles differ between
 * records and are part of the wire format, so they cannot be made uniform here alone.
 */
#include "link/WireRecords.h"

namespace tovcore {
namespace serialization {

using corvane::ImmutableString;

// All five keys are added without a condition, so an empty name or version is still sent.
JSONValuePtr JSONConvert<corvane::serverinfoprotocol::ServerInfo>::ToJSON(
    const corvane::serverinfoprotocol::ServerInfo& v) {
  JSONValuePtr object = NewObject();
  AddToObjectGeneric(*object, "servername", v.mServerName);
  AddToObjectGeneric(*object, "serverapiversion", v.mServerAPIVersion);
  AddToObjectGeneric(*object, "serverappversion", v.mServerAppVersion);
  // Uses the string-keyed map converter, not the pair-array one that writes mHeaders in the
  // connect record; the two are not interchangeable for the peer.
  AddToObject(*object, "sourcetypes", JSONConvertStdMapString<std::u16string, std::u16string>::ToJSON(v.mSourceTypes));
  AddToObjectGeneric(*object, "supportsremotelinking", v.mSupportsRemoteLinking);
  return object;
}

JSONValuePtr JSONConvert<corvane::projectprotocol::ProjectInfo>::ToJSON(
    const corvane::projectprotocol::ProjectInfo& v) {
  JSONValuePtr object = NewObject();
  AddToObjectGeneric(*object, "name", v.mName);
  AddToObjectGeneric(*object, "file", v.mFile);
  AddToObjectGeneric(*object, "missing", v.mMissing);
  return object;
}

// The list keys begin with "missAssetsProp" and the keys inside the elements with "missAssetProp".
// The difference is part of the format. An empty list still gets its key.
JSONValuePtr JSONConvert<corvane::MissingAssets>::ToJSON(const corvane::MissingAssets& v) {
  JSONValuePtr object = NewObject();
  AddToObject(*object, "missAssetsPropMissingFonts",
              JSONConvertStdContainer<corvane::MissingFont>::ToJSON(v.mMissingFonts));
  AddToObject(*object, "missAssetsPropMissingPlugins",
              JSONConvertStdContainer<corvane::MissingPlugin>::ToJSON(v.mMissingPlugins));
  AddToObject(*object, "missAssetsPropMissingFootage",
              JSONConvertStdContainer<corvane::MissingFootage>::ToJSON(v.mMissingFootage));
  return object;
}

// The font names pass through EightBitTextToJSON, unlike the plug-in name and footage path below,
// which use the generic writer. Each field has to keep its own converter, or its text may be
// encoded differently.
JSONValuePtr JSONConvert<corvane::MissingFont>::ToJSON(const corvane::MissingFont& v) {
  JSONValuePtr object = NewObject();
  AddToObject(*object, "missAssetPropFontFamily", EightBitTextToJSON(v.mFontFamily));
  AddToObject(*object, "missAssetPropFontStyle", EightBitTextToJSON(v.mFontStyle));
  AddToObject(*object, "missAssetPropFontPostScript", EightBitTextToJSON(v.mFontPostScript));
  AddToObject(*object, "missAssetPropFontFullName", EightBitTextToJSON(v.mFontFullName));
  return object;
}

// One key in an object rather than a bare string, so the elements of all three missing lists are
// objects.
JSONValuePtr JSONConvert<corvane::MissingPlugin>::ToJSON(const corvane::MissingPlugin& v) {
  JSONValuePtr object = NewObject();
  AddToObjectGeneric(*object, "missAssetPropPluginMatchName", v.mPluginMatchName);
  return object;
}

JSONValuePtr JSONConvert<corvane::MissingFootage>::ToJSON(const corvane::MissingFootage& v) {
  JSONValuePtr object = NewObject();
  AddToObjectGeneric(*object, "missAssetPropFootagePath", v.mFootagePath);
  return object;
}

// Describes one level only: the container itself under "iteminfo" and its direct items as a flat
// list. An item record has no children of its own, so a nested container appears just as an item.
JSONValuePtr JSONConvert<corvane::containerprotocol::ContainerInfo>::ToJSON(
    const corvane::containerprotocol::ContainerInfo& v) {
  JSONValuePtr object = NewObject();
  AddToObjectGeneric(*object, "iteminfo", v.mItemInfo);
  AddToObject(*object, "containeditems", JSONConvertStdContainer<corvane::ItemInfo>::ToJSON(v.mContainedItems));
  return object;
}

JSONValuePtr JSONConvert<corvane::ItemInfo>::ToJSON(const corvane::ItemInfo& v) {
  JSONValuePtr object = NewObject();
  AddToObjectGeneric(*object, "name", v.mName);
  AddToObjectGeneric(*object, "id", v.mID);
  AddToObjectGeneric(*object, "type", v.mType);
  return object;
}

// A message with only "name" yields that name and two empty versions, so a caller can tell that
// the peer did not send them.
corvane::clientinfoprotocol::ClientInfo JSONConvert<corvane::clientinfoprotocol::ClientInfo>::FromJSON(
    const boost::any& v) {
  // The constructor's identity of this process must never survive a read.
  corvane::clientinfoprotocol::ClientInfo info;
  info.mName.clear();
  info.mAppVersion.clear();
  info.mProtoVersion.clear();
  const JSONObject& object = AsObject(v);
  info.mName = ExtractPropertyFromObject<std::u16string>(object, "name");
  // Mixed case, unlike "serverappversion" in the server record; the key must match what the peer
  // writes.
  info.mAppVersion = ExtractPropertyFromObject<std::u16string>(object, "appVersion");
  info.mProtoVersion = ExtractPropertyFromObject<std::u16string>(object, "protoVersion");
  return info;
}

JSONValuePtr JSONConvert<corvanemanager::serverregistrationprotocol::ServerConnection>::ToJSON(
    const corvanemanager::serverregistrationprotocol::ServerConnection& v) {
  JSONValuePtr object = NewObject();
  AddToObjectGeneric(*object, "address", v.mAddress);
  AddToObjectGeneric(*object, "port", v.mPort);
  return object;
}

// The port is read as a 16-bit number, the same width as a TCP port, and the address as text that
// is not checked here.
corvanemanager::serverregistrationprotocol::ServerConnection
JSONConvert<corvanemanager::serverregistrationprotocol::ServerConnection>::FromJSON(const boost::any& v) {
  const JSONObject& object = AsObject(v);
  corvanemanager::serverregistrationprotocol::ServerConnection connection;
  connection.mAddress = ExtractPropertyFromObject<std::string>(object, "address");
  connection.mPort = ExtractPropertyFromObject<uint16_t>(object, "port");
  return connection;
}

// Keys repeat the member names, including the leading m. The revision travels as text, so it needs
// no numeric form.
JSONValuePtr JSONConvert<corvane::OmniviaAssetInfo>::ToJSON(const corvane::OmniviaAssetInfo& v) {
  JSONValuePtr object = NewObject();
  AddToObjectGeneric(*object, "mProductionIdentifier", v.mProductionIdentifier);
  AddToObjectGeneric(*object, "mProductionRevision", v.mProductionRevision);
  AddToObjectGeneric(*object, "mAssetIdentifier", v.mAssetIdentifier);
  return object;
}

corvane::OmniviaAssetInfo JSONConvert<corvane::OmniviaAssetInfo>::FromJSON(const boost::any& v) {
  const JSONObject& object = AsObject(v);
  corvane::OmniviaAssetInfo info;
  info.mProductionIdentifier = ExtractPropertyFromObject<std::string>(object, "mProductionIdentifier");
  info.mProductionRevision = ExtractPropertyFromObject<std::string>(object, "mProductionRevision");
  info.mAssetIdentifier = ExtractPropertyFromObject<std::string>(object, "mAssetIdentifier");
  return info;
}

// Discovery URL, token type and headers are left out when empty, matching the optional reads in
// FromJSON. Port, user name and token are always written, even when empty, because the reader
// treats them as ordinary keys.
JSONValuePtr JSONConvert<corvane::OmniviaServerConnectInfo>::ToJSON(const corvane::OmniviaServerConnectInfo& v) {
  JSONValuePtr object = NewObject();
  if (!v.mServerDiscoveryURL.empty()) AddToObjectGeneric(*object, "mServerDiscoveryURL", v.mServerDiscoveryURL);
  // The port is text in this record, while ServerConnection sends its port as a number.
  AddToObjectGeneric(*object, "mEARPort", v.mEARPort);
  AddToObjectGeneric(*object, "mUserName", v.mUserName);
  AddToObjectGeneric(*object, "mAuthToken", v.mAuthToken);
  if (!v.mAuthTokenType.empty()) AddToObjectGeneric(*object, "mAuthTokenType", v.mAuthTokenType);
  if (!v.mHeaders.empty())
    AddToObject(*object, "mHeaders", JSONConvertStdMap<ImmutableString, ImmutableString>::ToJSON(v.mHeaders));
  return object;
}

corvane::OmniviaServerConnectInfo JSONConvert<corvane::OmniviaServerConnectInfo>::FromJSON(const boost::any& v) {
  const JSONObject& object = AsObject(v);
  corvane::OmniviaServerConnectInfo info;
  // If the key is absent the member keeps its constructed value, which is how a URL left out by
  // the writer comes back.
  ExtractOptionalPropertyFromObjectGeneric(object, "mServerDiscoveryURL", info.mServerDiscoveryURL);
  info.mEARPort = ExtractPropertyFromObject<std::string>(object, "mEARPort");
  info.mUserName = ExtractPropertyFromObject<std::string>(object, "mUserName");
  info.mAuthToken = ExtractPropertyFromObject<std::string>(object, "mAuthToken");
  ExtractOptionalPropertyFromObjectGeneric(object, "mAuthTokenType", info.mAuthTokenType);
  // Each header pair must be an array of at least two strings; extra
  // elements are ignored and a shorter pair fails the read.
  ExtractOptionalPropertyFromObjectGeneric(object, "mHeaders", info.mHeaders);
  // Resolution is a local state and never travels. A record written with mIsResolved true
  // therefore reads back as false, and the receiver has to resolve it itself.
  info.mIsResolved = false;
  return info;
}

// Both parts are added even if their fields are empty, so the object has the same two keys for
// every request.
JSONValuePtr JSONConvert<corvane::OmniviaAssetRequestInfo>::ToJSON(const corvane::OmniviaAssetRequestInfo& v) {
  JSONValuePtr object = NewObject();
  AddToObjectGeneric(*object, "mServerConnectInfo", v.mServerConnectInfo);
  AddToObjectGeneric(*object, "mAssetInfo", v.mAssetInfo);
  return object;
}

corvane::OmniviaAssetRequestInfo JSONConvert<corvane::OmniviaAssetRequestInfo>::FromJSON(const boost::any& v) {
  const JSONObject& object = AsObject(v);
  corvane::OmniviaAssetRequestInfo info;
  // Runs the connect reader above, so the nested record is also marked unresolved. An error in
  // either part leaves this function as an exception, and no half-read request is returned.
  info.mServerConnectInfo = ExtractPropertyFromObject<corvane::OmniviaServerConnectInfo>(object, "mServerConnectInfo");
  info.mAssetInfo = ExtractPropertyFromObject<corvane::OmniviaAssetInfo>(object, "mAssetInfo");
  return info;
}

}  // namespace serialization
}  // namespace tovcore
