// The handler of one named message, as the registrar keeps it.
#pragma once
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "tovmarshal/Responder.h"
#include "tovtransport/SocketTransport.h"

namespace tovmarshal {

// The channel of extended requests; no handler of this system uses one.
class Pusher;

// The framework calls HandleRequest (IsRequest) or HandleNotification
// (IsNotification), only with at least NumParams parameters. What escapes a
// request handler that has not answered is answered as error kErrorFailed
// with the exception's text; what escapes a notification handler is traced.
class MessageHandlerBase {
 public:
  virtual ~MessageHandlerBase() = default;
  virtual void HandleNotification(const boost::shared_ptr<tovtransport::Session>& session,
                                  const Params& params) const = 0;
  virtual void HandleRequest(Responder& responder, const Params& params) const = 0;
  virtual void HandleRequestEx(const boost::shared_ptr<Pusher>& pusher, int64_t id, const Params& params) const = 0;
  virtual uint32_t NumParams() const = 0;
  virtual bool IsNotification() const = 0;
  virtual bool IsRequest() const = 0;
  virtual bool IsRequestEx() const = 0;
};
using MessageHandlerPtr = boost::shared_ptr<MessageHandlerBase>;

}  // namespace tovmarshal
