// The answer channel of one request.
//
// Responder is a small value: every copy answers the same request, from any
// thread, also after the handler that got it has returned. The first answer
// is sent; later ones are ignored. When the last copy goes without an
// answer, the request is answered with error kErrorNotSupported and the text
// "request not answered", so a peer never waits for an answer that cannot
// come.
#pragma once
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "tovcore/JSONValue.h"
#include "tovcore/Serialization.h"

namespace tovmarshal {

// The parameters of a message: one JSON value per parameter, in order, none
// of them null.
using Params = tovcore::serialization::JSONArray;

// Error codes of the message layer.
constexpr int kErrorFailed = -1;                // a handler failed
constexpr int kErrorNotSupported = -10000;      // unknown message, or no answer
constexpr int kErrorConnectionClosed = -10001;  // the connection went before the answer
constexpr int kErrorInvalidArgument = -10004;   // a parameter is missing or of the wrong kind
extern const char16_t kNotAnsweredText[];       // u"request not answered"

// How the value of SendResult is written: JSONConvert<T>::ToJSON, except
// that a byte string is cut at its first zero byte.
template <class T>
struct ResultWriter {
  static tovcore::serialization::JSONValuePtr Write(const T& v) {
    return tovcore::serialization::JSONConvert<T>::ToJSON(v);
  }
};
template <>
struct ResultWriter<std::string> {
  static tovcore::serialization::JSONValuePtr Write(const std::string& v) {
    return tovcore::serialization::EightBitTextToJSON(v);
  }
};

class Responder {
 public:
  // Receives the one answer: a result (non-null), or a null result with an
  // error code and text. Called on the answering thread, without any lock
  // of the responder held; it must not throw.
  using Sink =
      boost::function<void(const tovcore::serialization::JSONValuePtr& result, int code, const std::u16string& text)>;

  // A responder whose answers go nowhere.
  Responder();
  explicit Responder(const Sink& sink);

  // Sends `result` (an object: {"value": ...} or {}).
  void SendGeneralResult(const tovcore::serialization::JSONValuePtr& result);
  void SendError(int code, const std::u16string& text);
  // Answers {"value": value}.
  template <class T>
  void SendResult(const T& value) {
    tovcore::serialization::JSONValuePtr object = tovcore::serialization::NewObject();
    tovcore::serialization::AddToObject(*object, "value", ResultWriter<T>::Write(value));
    SendGeneralResult(object);
  }
  // Answers {}.
  void SendSimpleOK();
  // Whether some copy has answered.
  bool IsAnswered() const;

 private:
  struct State;
  struct Holder;
  boost::shared_ptr<Holder> mHolder;
};

}  // namespace tovmarshal
