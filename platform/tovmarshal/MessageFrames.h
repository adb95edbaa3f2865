// The JSON forms of messages inside transport frames:
//   {"kind":"request","id":n,"name":...,"params":[...]}
//   {"kind":"notification","name":...,"params":[...]}
//   {"kind":"result","id":n,"result":{...}}
//   {"kind":"error","id":n,"code":c,"message":...}
#pragma once
#include <cstdint>
#include <string>

#include "tovcore/JSONValue.h"

namespace tovmarshal {

// Deepest nesting accepted in a message.
constexpr size_t kMaxMessageDepth = 64;

struct MessageFrame {
  enum Kind { kRequest, kNotification, kResult, kError };
  Kind kind = kRequest;
  uint64_t id = 0;
  std::string name;                             // request, notification
  tovcore::serialization::JSONArray params;     // request, notification
  tovcore::serialization::JSONValuePtr result;  // result
  int code = 0;                                 // error
  std::string message;                          // error (UTF-8)
};

// The text of a frame. Raises tovcore::serialization::JSONTextError when a
// value in it has no JSON form.
std::string WriteRequestFrame(uint64_t id, const std::string& name, const tovcore::serialization::JSONArray& params);
std::string WriteNotificationFrame(const std::string& name, const tovcore::serialization::JSONArray& params);
std::string WriteResultFrame(uint64_t id, const tovcore::serialization::JSONValuePtr& result);
std::string WriteErrorFrame(uint64_t id, int code, const std::string& message);

// Reads a frame's text. False (and a reason in `why`) for a text that is not
// JSON, too deep, with more values than its length allows, or not one of
// the forms above. `heldBytes`, when given, receives about how much memory
// the frame's values take.
bool ReadMessageFrame(const std::string& text, MessageFrame& frame, std::string& why, size_t* heldBytes = nullptr);

// The most memory a frame's text of `length` bytes can come to hold while
// it is read and handled: the text, its values while they are read, and a
// handler's conversion of its strings (UTF-16 takes twice their bytes).
size_t MessageFootprint(size_t length);

}  // namespace tovmarshal
