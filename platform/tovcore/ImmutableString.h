// A shared, never-changing byte text. Copies share one buffer, so the texts
// that travel inside link records (match names, header names and values)
// are cheap to copy between records and threads.
#pragma once
#include <cstddef>
#include <cstring>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace tovcore {
namespace utility {

class ImmutableString {
 public:
  ImmutableString() = default;

  // A new text holding a copy of `length` bytes at `text`.
  static ImmutableString CreateDynamic(const char* text, size_t length) {
    ImmutableString s;
    if (length != 0) s.mText = boost::make_shared<const std::string>(text, length);
    return s;
  }
  static ImmutableString CreateDynamic(const std::string& text) { return CreateDynamic(text.data(), text.size()); }
  static ImmutableString CreateDynamic(const char* text) { return CreateDynamic(text, text ? std::strlen(text) : 0); }

  const char* data() const { return mText ? mText->data() : ""; }
  const char* c_str() const { return data(); }
  size_t size() const { return mText ? mText->size() : 0; }
  bool empty() const { return size() == 0; }
  std::string str() const { return mText ? *mText : std::string(); }

  // Byte-wise comparison.
  int compare(const ImmutableString& o) const {
    const size_t n = size() < o.size() ? size() : o.size();
    const int c = n ? std::memcmp(data(), o.data(), n) : 0;
    if (c != 0) return c;
    return size() < o.size() ? -1 : (size() > o.size() ? 1 : 0);
  }
  bool operator==(const ImmutableString& o) const { return compare(o) == 0; }
  bool operator!=(const ImmutableString& o) const { return compare(o) != 0; }
  bool operator<(const ImmutableString& o) const { return compare(o) < 0; }

 private:
  boost::shared_ptr<const std::string> mText;
};

}  // namespace utility
}  // namespace tovcore
