// An output stream that builds UTF-16 text: ASCII and UTF-8 pieces are
// widened, numbers are written as a narrow stream writes them.
#pragma once
#include <sstream>
#include <type_traits>
#include <string>

#include "tovcore/UTF.h"

namespace tovcore {

class oUTF16StringStream {
 public:
  oUTF16StringStream& operator<<(const std::u16string& s) {
    mText += s;
    return *this;
  }
  oUTF16StringStream& operator<<(const char16_t* s) {
    if (s) mText += s;
    return *this;
  }
  // Narrow text is taken as UTF-8.
  oUTF16StringStream& operator<<(const std::string& s) {
    mText += UTF8to16(s);
    return *this;
  }
  oUTF16StringStream& operator<<(const char* s) {
    if (s) mText += UTF8to16(std::string(s));
    return *this;
  }
  oUTF16StringStream& operator<<(char16_t c) {
    mText += c;
    return *this;
  }
  template <class Number>
  oUTF16StringStream& operator<<(Number n) {
    static_assert(std::is_arithmetic<Number>::value, "numbers only");
    std::ostringstream o;
    o << n;
    const std::string s = o.str();
    mText.append(s.begin(), s.end());
    return *this;
  }
  const std::u16string& str() const { return mText; }
  void str(const std::u16string& s) { mText = s; }

 private:
  std::u16string mText;
};

}  // namespace tovcore
