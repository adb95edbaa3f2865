/*
 * Turns the endpoint text into a connected client. The text is copied out of the locked setting or
 * the environment, split at its last colon, checked, and only then used to connect, so a setting
 * changed meanwhile affects the next call only. No endpoint gives an empty pointer; bad text gives
 * LinkError.
 */
#include "corvane/LinkManagerRPC.h"

#include <cstdlib>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "corvane/MediaLink.h"
#include "tovtransport/SocketTransport.h"

namespace corvane {

const char kCorvaneManagerEndpointVariable[] = "VISTARIX_LINK_MANAGER";

namespace {
std::mutex sMutex;
std::string sEndpoint;

std::string ConfiguredEndpoint() {
  {
    std::lock_guard<std::mutex> lock(sMutex);
    if (!sEndpoint.empty()) return sEndpoint;
  }
  const char* text = std::getenv(kCorvaneManagerEndpointVariable);
  return text ? std::string(text) : std::string();
}
}  // namespace

void SetCorvaneManagerEndpoint(const std::string& endpoint) {
  std::lock_guard<std::mutex> lock(sMutex);
  sEndpoint = endpoint;
}

boost::shared_ptr<tovmarshal::RPCClient> LaunchCorvaneManagerRPC() {
  const std::string endpoint = ConfiguredEndpoint();
  if (endpoint.empty()) return boost::shared_ptr<tovmarshal::RPCClient>();
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == endpoint.size() || endpoint.size() - colon > 6)
    throw LinkError("the link manager endpoint \"" + endpoint + "\" is not <address>:<port>");
  std::string host = endpoint.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  unsigned long port = 0;
  for (size_t i = colon + 1; i < endpoint.size(); ++i) {
    if (endpoint[i] < '0' || endpoint[i] > '9') throw LinkError("the link manager port is not a number");
    port = port * 10 + static_cast<unsigned long>(endpoint[i] - '0');
  }
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  // Five digits still allow 0 and 65536 to 99999, which the cast to 16 bits below would otherwise
  // wrap.
  if (ec || !address.is_loopback() || port == 0 || port > 65535)
    throw LinkError("the link manager endpoint \"" + endpoint + "\" is not a loopback address and port");
  try {
    return tovmarshal::RPCClient::Connect(host, static_cast<uint16_t>(port));
  } catch (const tovtransport::TransportException& e) {
    throw LinkError(e.what());
  }
}

}  // namespace corvane
