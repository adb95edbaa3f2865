// The way to the link manager: an RPC client to its endpoint.
//
// The endpoint is a setting, never a program to start: the one given to
// SetCorvaneManagerEndpoint, else the environment variable
// VISTARIX_LINK_MANAGER, as "127.0.0.1:<port>" (any 127.x.y.z address, or
// "localhost"). Nothing is ever launched, least of all from a folder the host
// names.
#pragma once
#include <string>

#include <boost/shared_ptr.hpp>

#include "tovmarshal/RPCClient.h"

namespace corvane {

extern const char kCorvaneManagerEndpointVariable[];  // "VISTARIX_LINK_MANAGER"

// Overrides the environment (tests, the demo); "" goes back to it.
void SetCorvaneManagerEndpoint(const std::string& endpoint);

// A client connected to the configured link manager, or none when no
// endpoint is configured. Raises LinkError for an endpoint that is not a
// loopback address and port, or that nothing answers at.
boost::shared_ptr<tovmarshal::RPCClient> LaunchCorvaneManagerRPC();

}  // namespace corvane
