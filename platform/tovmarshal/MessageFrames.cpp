#include "tovmarshal/MessageFrames.h"

#include "tovcore/JSONText.h"
#include "tovtransport/SocketTransport.h"

namespace tovmarshal {

using namespace tovcore::serialization;

namespace {

// The frames are written straight as text, their members in the byte-wise
// order the value writer uses for objects, so that they read back as the
// objects the reader expects: "code" < "id" < "kind" < "message" < "name"
// < "params" < "result".
void AppendParams(const JSONArray& params, std::string& out) {
  out += '[';
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += ',';
    if (params[i])
      AppendJSONText(*params[i], out);
    else
      out += "null";
  }
  out += ']';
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
  std::string out = "{\"id\":" + std::to_string(id) + ",\"kind\":\"request\",\"name\":";
  AppendJSONString(name, out);
  out += ",\"params\":";
  AppendParams(params, out);
  out += '}';
  return out;
}

std::string WriteNotificationFrame(const std::string& name, const JSONArray& params) {
  std::string out = "{\"kind\":\"notification\",\"name\":";
  AppendJSONString(name, out);
  out += ",\"params\":";
  AppendParams(params, out);
  out += '}';
  return out;
}

std::string WriteResultFrame(uint64_t id, const JSONValuePtr& result) {
  std::string out = "{\"id\":" + std::to_string(id) + ",\"kind\":\"result\",\"result\":";
  if (result)
    AppendJSONText(*result, out);
  else
    out += "{}";
  out += '}';
  return out;
}

std::string WriteErrorFrame(uint64_t id, int code, const std::string& message) {
  std::string out =
      "{\"code\":" + std::to_string(code) + ",\"id\":" + std::to_string(id) + ",\"kind\":\"error\",\"message\":";
  AppendJSONString(message, out);
  out += '}';
  return out;
}

namespace {
JSONTextLimits MessageLimits() {
  JSONTextLimits limits;
  limits.maxBytes = tovtransport::kMaxFrameBytes;
  limits.maxDepth = kMaxMessageDepth;
  return limits;
}
}  // namespace

size_t MessageFootprint(size_t length) {
  // The text, and the values while they are read; once read, their strings
  // hold up to twice their bytes, and one more time their bytes lets a
  // handler convert them to UTF-16 (by then the text and the reader's
  // spare room are gone).
  return length + MaxJSONTreeBytes(length, MessageLimits()) + length;
}

bool ReadMessageFrame(const std::string& text, MessageFrame& frame, std::string& why, size_t* heldBytes) {
  JSONValuePtr value;
  try {
    JSONTextStats stats;
    value = ReadJSONText(text, MessageLimits(), &stats);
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
