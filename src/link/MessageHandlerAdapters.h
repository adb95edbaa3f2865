// Typed glue between named link messages and member functions.
//
// RegisterRequest / RegisterNotification wrap a boost::function in an
// adapter and enter it in a message registrar. A request adapter converts
// each parameter with CheckedCastRequest, in order: a parameter of the
// wrong kind is answered -10004 "Argument <n> expected convertible to
// <type> found <kind>" and the conversion failure is raised on, without
// calling the function. Any other reader failure (a rational with a zero
// scale) is raised without an answer; the message layer answers it -1 with
// its text. A notification adapter drops a message whose parameters do not
// read. The type texts are fixed (the peers see them unchanged), kept in a
// table keyed by type below.
#pragma once
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>

#include "corvane/BinaryReferenceDescription.h"
#include "corvane/LinkRecords.h"
#include "corvane/LinkValues.h"
#include "corvane/RenderOptions.h"
#include "corvane/SourceInfo.h"
#include "link/WireFormat.h"
#include "tovcore/Dir.h"
#include "tovcore/File.h"
#include "tovcore/Guid.h"
#include "tovcore/Serialization.h"
#include "tovmarshal/MessageHandlerBase.h"
#include "tovmarshal/MessageRegistrar.h"
#include "tovmarshal/Responder.h"

namespace tovmarshal {

// ---- the fixed type texts of the -10004 answer ----
template <class T>
struct ParameterTypeName;  // a type without an entry cannot be a request parameter

#define VX_PARAMETER_TYPE_NAME(Type, Text)    \
  template <>                                 \
  struct ParameterTypeName<Type> {            \
    static const char* Get() { return Text; } \
  }
VX_PARAMETER_TYPE_NAME(std::u16string,
                       "SbItSt11char_traitsItEN7tovcore7utility19SmallBlockAllocator12STLAllocatorItEEE");
VX_PARAMETER_TYPE_NAME(std::string, "SbIhSt11char_traitsIhEN7tovcore7utility19SmallBlockAllocator12STLAllocatorIhEEE");
VX_PARAMETER_TYPE_NAME(tovcore::utility::Guid, "N7tovcore7utility4GuidE");
VX_PARAMETER_TYPE_NAME(tovcore::filesupport::File, "N7tovcore11filesupport4FileE");
VX_PARAMETER_TYPE_NAME(tovcore::filesupport::Dir, "N7tovcore11filesupport3DirE");
VX_PARAMETER_TYPE_NAME(boost::rational<long long>, "N5boost8rationalIxEE");
VX_PARAMETER_TYPE_NAME(uint32_t, "j");
VX_PARAMETER_TYPE_NAME(bool, "b");
VX_PARAMETER_TYPE_NAME(std::vector<tovcore::utility::Guid>, "St6vectorIN7tovcore7utility4GuidESaIS2_EE");
VX_PARAMETER_TYPE_NAME(corvane::clientinfoprotocol::ClientInfo, "N7corvane18clientinfoprotocol10ClientInfoE");
VX_PARAMETER_TYPE_NAME(corvane::OmniviaAssetRequestInfo, "N7corvane23OmniviaAssetRequestInfoE");
VX_PARAMETER_TYPE_NAME(corvane::OmniviaAssetInfo, "N7corvane16OmniviaAssetInfoE");
VX_PARAMETER_TYPE_NAME(corvane::VideoRenderOptions, "N7corvane18VideoRenderOptionsE");
VX_PARAMETER_TYPE_NAME(corvane::AudioRenderOptions, "N7corvane18AudioRenderOptionsE");
VX_PARAMETER_TYPE_NAME(corvane::SourceInfo, "N7corvane10SourceInfoE");
VX_PARAMETER_TYPE_NAME(corvanemanager::serverregistrationprotocol::ServerConnection,
                       "N14corvanemanager26serverregistrationprotocol16ServerConnectionE");
VX_PARAMETER_TYPE_NAME(corvanemanager::processcoordinationprotocol::BinaryReferenceDescription,
                       "N14corvanemanager27processcoordinationprotocol26BinaryReferenceDescriptionE");
#undef VX_PARAMETER_TYPE_NAME

// The fixed text of a JSON value's content: "v" for an empty value.
const char* ContentTypeName(const boost::any& value);

// "Argument <index + 1> expected convertible to <typeName> found <content>".
std::u16string ArgumentErrorText(uint32_t index, const char* typeName, const boost::any& value);

// Reads parameter `index` as T. A value of the wrong kind (or a missing
// parameter) is answered -10004 through `responder`, then the
// boost::bad_any_cast is raised on; other reader failures pass unanswered.
template <class T>
T CheckedCastRequest(Responder& responder, const Params& params, uint32_t index) {
  static const boost::any kMissing;
  const boost::any& value = index < params.size() ? tovcore::serialization::Deref(params[index]) : kMissing;
  try {
    if (index >= params.size()) throw tovcore::serialization::JSONReadError("missing parameter");
    return tovcore::serialization::JSONConvert<T>::FromJSON(value);
  } catch (const boost::bad_any_cast&) {
    responder.SendError(kErrorInvalidArgument, ArgumentErrorText(index, ParameterTypeName<T>::Get(), value));
    throw;
  }
}

// ---- traits of the callables ----
template <class F>
struct is_request : std::false_type {};
template <class... A>
struct is_request<boost::function<void(Responder&, A...)>> : std::true_type {};

template <class F>
struct is_requestex : std::false_type {};
template <class... A>
struct is_requestex<boost::function<void(const boost::shared_ptr<Pusher>&, int64_t, A...)>> : std::true_type {};

template <class F>
struct is_notification_with_session : std::false_type {};
template <class... A>
struct is_notification_with_session<boost::function<void(const boost::shared_ptr<tovtransport::Session>&, A...)>>
    : std::true_type {};

// ---- request adapter ----
template <class F>
class FunctionRequestHandler;

template <class... A>
class FunctionRequestHandler<boost::function<void(Responder&, A...)>> : public MessageHandlerBase {
 public:
  using Function = boost::function<void(Responder&, A...)>;
  explicit FunctionRequestHandler(const Function& f) : mFunction(f) {}

  void HandleNotification(const boost::shared_ptr<tovtransport::Session>&, const Params&) const override {}
  void HandleRequest(Responder& responder, const Params& params) const override {
    DoHandleRequest(mFunction, responder, params);
  }
  void HandleRequestEx(const boost::shared_ptr<Pusher>&, int64_t, const Params&) const override {}
  uint32_t NumParams() const override { return sizeof...(A); }
  bool IsNotification() const override { return false; }
  bool IsRequest() const override { return true; }
  bool IsRequestEx() const override { return false; }

 private:
  Function mFunction;
};

namespace detail {
template <class... A, size_t... I>
void InvokeRequest(const boost::function<void(Responder&, A...)>& f, Responder& responder, const Params& params,
                   std::index_sequence<I...>) {
  // A braced list converts left to right; a failure destroys what was made.
  std::tuple<std::decay_t<A>...> values{CheckedCastRequest<std::decay_t<A>>(responder, params, I)...};
  if (f.empty()) throw boost::bad_function_call();
  f(responder, std::get<I>(values)...);
}

template <class... A, size_t... I>
void InvokeNotification(const boost::function<void(A...)>& f, const Params& params, std::index_sequence<I...>) {
  if (params.size() < sizeof...(A)) throw tovcore::serialization::JSONReadError("missing parameter");
  std::tuple<std::decay_t<A>...> values{
      tovcore::serialization::JSONConvert<std::decay_t<A>>::FromJSON(tovcore::serialization::Deref(params[I]))...};
  if (f.empty()) throw boost::bad_function_call();
  f(std::get<I>(values)...);
}
}  // namespace detail

template <class... A>
void DoHandleRequest(const boost::function<void(Responder&, A...)>& f, Responder& responder, const Params& params) {
  detail::InvokeRequest(f, responder, params, std::index_sequence_for<A...>());
}

template <class... A>
void DoHandleNotification(const boost::function<void(A...)>& f, const Params& params) {
  detail::InvokeNotification(f, params, std::index_sequence_for<A...>());
}

// ---- notification adapter ----
template <class F>
class FunctionNotificationHandler;

template <class... A>
class FunctionNotificationHandler<boost::function<void(A...)>> : public MessageHandlerBase {
 public:
  using Function = boost::function<void(A...)>;
  explicit FunctionNotificationHandler(const Function& f) : mFunction(f) {}

  void HandleNotification(const boost::shared_ptr<tovtransport::Session>&, const Params& params) const override {
    DoHandleNotification(mFunction, params);
  }
  void HandleRequest(Responder&, const Params&) const override {}
  void HandleRequestEx(const boost::shared_ptr<Pusher>&, int64_t, const Params&) const override {}
  uint32_t NumParams() const override { return sizeof...(A); }
  bool IsNotification() const override { return true; }
  bool IsRequest() const override { return false; }
  bool IsRequestEx() const override { return false; }

 private:
  Function mFunction;
};

// ---- registration ----
// `owner` tags the registration (a handler object passes itself) so that
// its UnRegister takes away only its own; `registrar` defaults to the
// process-wide one.
template <class F, std::enable_if_t<is_request<F>::value, int> = 0>
void RegisterRequest(const char* name, const F& f, const void* owner = nullptr,
                     MessageRegistrar& registrar = MessageRegistrar::Instance()) {
  boost::shared_ptr<MessageHandlerBase> handler(new FunctionRequestHandler<F>(f));
  registrar.Register(name, handler, owner);
}

template <class F,
          std::enable_if_t<!is_request<F>::value && !is_requestex<F>::value && !is_notification_with_session<F>::value,
                           int> = 0>
void RegisterNotification(const char* name, const F& f, const void* owner = nullptr,
                          MessageRegistrar& registrar = MessageRegistrar::Instance()) {
  boost::shared_ptr<MessageHandlerBase> handler(new FunctionNotificationHandler<F>(f));
  registrar.Register(name, handler, owner);
}

}  // namespace tovmarshal
