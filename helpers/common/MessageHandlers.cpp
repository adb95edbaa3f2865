/*
 * Adapts plain functions to the message layer's handler interface, so a helper can register a
 * message without writing a class. Each registration wraps its function in a FunctionHandler with
 * the other function left empty, and the handler reports its kind from whichever one is set.
 */
#include "common/MessageHandlers.h"

namespace vxhelper {
namespace {

class FunctionHandler : public tovmarshal::MessageHandlerBase {
 public:
  FunctionHandler(uint32_t params, const RequestFunction& request, const NotificationFunction& notification)
      : mParams(params), mRequest(request), mNotification(notification) {}
  void HandleNotification(const boost::shared_ptr<tovtransport::Session>&,
                          const tovmarshal::Params& params) const override {
    // Calling an empty boost::function throws, so a message of the wrong kind is ignored here.
    if (mNotification) mNotification(params);
  }
  void HandleRequest(tovmarshal::Responder& responder, const tovmarshal::Params& params) const override {
    if (mRequest) mRequest(responder, params);
  }
  // Does nothing, in keeping with IsRequestEx returning false.
  void HandleRequestEx(const boost::shared_ptr<tovmarshal::Pusher>&, int64_t,
                       const tovmarshal::Params&) const override {}
  uint32_t NumParams() const override { return mParams; }
  bool IsNotification() const override { return bool(mNotification); }
  bool IsRequest() const override { return bool(mRequest); }
  bool IsRequestEx() const override { return false; }

 private:
  uint32_t mParams;
  RequestFunction mRequest;
  NotificationFunction mNotification;
};

}  // namespace

void RegisterRequest(tovmarshal::MessageRegistrar& registrar, const char* name, uint32_t params,
                     const RequestFunction& fn) {
  // The empty NotificationFunction makes IsNotification false, so the handler counts as a request
  // only.
  registrar.Register(name, boost::make_shared<FunctionHandler>(params, fn, NotificationFunction()));
}

void RegisterNotification(tovmarshal::MessageRegistrar& registrar, const char* name, uint32_t params,
                          const NotificationFunction& fn) {
  registrar.Register(name, boost::make_shared<FunctionHandler>(params, RequestFunction(), fn));
}

}  // namespace vxhelper
