#include "tovmarshal/MessageFrames.h"

#include "tovcore/JSONText.h"
#include "tovtransport/SocketTransport.h"

namespace tovmarshal {

using namespace tovcore::serialization;

namespace {

JSONValuePtr ArrayOf(const JSONArray& params) {
  JSONValuePtr array = NewArray();
  for (const JSONValuePtr& p : params) AppendToArray(*array, p);
  return array;
}

bool ReadId(const JSONObject& object, uint64_t& id) {
  JSONValuePtr v = GetVariantInObject(object, "id");
  if (!v || KindOf(*v) != JSONKind::UInt) return false;
  id = boost::any_cast<unsigned long long>(*v);
  return true;
}

bool ReadString(const JSONObject& object, const char* key, std::string& out) {
  JSONValuePtr v = GetVariantInObject(object, key);
  if (!v || KindOf(*v) != JSONKind::String) return false;
  out = boost::any_cast<const std::string&>(*v);
  return true;
}

bool ReadParams(const JSONObject& object, JSONArray& params) {
  JSONValuePtr v = GetVariantInObject(object, "params");
  JSONArray* array = v ? boost::any_cast<JSONArray>(v.get()) : nullptr;
  if (!array) return false;
  // The tree was just read and is no one else's: its array can be taken.
  params = std::move(*array);
  // The text reader gives a value for every element (null is an empty
  // value); make sure of it, since handlers index without checking.
  for (JSONValuePtr& p : params)
    if (!p) p = NewNull();
  return true;
}

}  // namespace

std::string WriteRequestFrame(uint64_t id, const std::string& name, const JSONArray& params) {
  JSONValuePtr frame = NewObject();
  AddToObject(*frame, "kind", NewString("request"));
  AddToObject(*frame, "id", NewUInt(id));
  AddToObject(*frame, "name", NewString(name));
  AddToObject(*frame, "params", ArrayOf(params));
  return WriteJSONText(*frame);
}

std::string WriteNotificationFrame(const std::string& name, const JSONArray& params) {
  JSONValuePtr frame = NewObject();
  AddToObject(*frame, "kind", NewString("notification"));
  AddToObject(*frame, "name", NewString(name));
  AddToObject(*frame, "params", ArrayOf(params));
  return WriteJSONText(*frame);
}

std::string WriteResultFrame(uint64_t id, const JSONValuePtr& result) {
  JSONValuePtr frame = NewObject();
  AddToObject(*frame, "kind", NewString("result"));
  AddToObject(*frame, "id", NewUInt(id));
  AddToObject(*frame, "result", result ? result : NewObject());
  return WriteJSONText(*frame);
}

std::string WriteErrorFrame(uint64_t id, int code, const std::string& message) {
  JSONValuePtr frame = NewObject();
  AddToObject(*frame, "kind", NewString("error"));
  AddToObject(*frame, "id", NewUInt(id));
  AddToObject(*frame, "code", NewInt(code));
  AddToObject(*frame, "message", NewString(message));
  return WriteJSONText(*frame);
}

bool ReadMessageFrame(const std::string& text, MessageFrame& frame, std::string& why, size_t* heldBytes) {
  JSONValuePtr value;
  try {
    JSONTextLimits limits;
    limits.maxBytes = tovtransport::kMaxFrameBytes;
    limits.maxDepth = kMaxMessageDepth;
    JSONTextStats stats;
    value = ReadJSONText(text, limits, &stats);
    if (heldBytes) *heldBytes = stats.bytes;
  } catch (const JSONTextError& e) {
    why = e.what();
    return false;
  }
  if (!value || KindOf(*value) != JSONKind::Object) {
    why = "a message is an object";
    return false;
  }
  const JSONObject& object = boost::any_cast<const JSONObject&>(*value);
  std::string kind;
  if (!ReadString(object, "kind", kind)) {
    why = "no \"kind\"";
    return false;
  }
  if (kind == "request") {
    frame.kind = MessageFrame::kRequest;
    if (ReadId(object, frame.id) && ReadString(object, "name", frame.name) && ReadParams(object, frame.params))
      return true;
  } else if (kind == "notification") {
    frame.kind = MessageFrame::kNotification;
    if (ReadString(object, "name", frame.name) && ReadParams(object, frame.params)) return true;
  } else if (kind == "result") {
    frame.kind = MessageFrame::kResult;
    frame.result = GetVariantInObject(object, "result");
    if (ReadId(object, frame.id) && frame.result) return true;
  } else if (kind == "error") {
    frame.kind = MessageFrame::kError;
    JSONValuePtr code = GetVariantInObject(object, "code");
    if (ReadId(object, frame.id) && code && (KindOf(*code) == JSONKind::Int || KindOf(*code) == JSONKind::UInt) &&
        ReadString(object, "message", frame.message)) {
      frame.code = static_cast<int>(AsIntegerBits(*code));
      return true;
    }
  }
  why = "a malformed \"" + kind + "\" message";
  return false;
}

}  // namespace tovmarshal
