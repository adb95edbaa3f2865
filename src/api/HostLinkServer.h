// How the session makes its host link server (base/HostLinkServer.h): by
// default the link folder's ServerImpl; tests may install another factory.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "base/HostLinkServer.h"
#include "corvane/MediaLink.h"
#include "vistarix/VistaroHostInfo.h"

namespace Vistarix {

// Shuts the server down (an exception it raises is traced and goes no
// further) and lets it go; nothing when empty.
void ShutDownHostServer(HostLinkServerPtr& server);

using SourceTypeMap = std::map<std::u16string, std::u16string>;
using HostServerFactory = boost::function<HostLinkServerPtr(const std::u16string& name, const SourceTypeMap& types)>;

// Installs the factory of host link servers; an empty function puts back the
// default (ServerImpl).
void SetHostServerFactory(const HostServerFactory& factory);
HostServerFactory GetHostServerFactory();

// The host kind of an application name: "Bramblex" 3, "Solvane" 4, anything
// else (and none) 0; exact and case-sensitive.
corvane::PointProduct HostNameToPointProduct(const char* name);

// The source-type table as a map (a later pair with the same key wins).
// Pairs with a missing text are skipped; at most kMaxSourceTypePairs are read.
constexpr uint64_t kMaxSourceTypePairs = 4096;
SourceTypeMap BuildSourceTypeMap(const QXSourceTypes* table);

}  // namespace Vistarix
