// Message handlers of a helper program made from functions.
#pragma once
#include <boost/function.hpp>
#include <boost/make_shared.hpp>

#include "tovmarshal/MessageHandlerBase.h"
#include "tovmarshal/MessageRegistrar.h"

namespace vxhelper {

using RequestFunction = boost::function<void(tovmarshal::Responder&, const tovmarshal::Params&)>;
using NotificationFunction = boost::function<void(const tovmarshal::Params&)>;

// A request taking at least `params` parameters. What it raises before it
// has answered is answered as a failure by the message layer.
void RegisterRequest(tovmarshal::MessageRegistrar& registrar, const char* name, uint32_t params,
                     const RequestFunction& fn);
void RegisterNotification(tovmarshal::MessageRegistrar& registrar, const char* name, uint32_t params,
                          const NotificationFunction& fn);

}  // namespace vxhelper
