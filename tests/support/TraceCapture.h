// Captures the trace facility's lines for the length of a test.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "tovcore/Trace.h"

// Collects trace lines while an object of it lives: the constructor installs a sink that appends
// to a list, then applies the config, and the destructor undoes both. The sink and the readers
// share one mutex, and the readers return copies, so a test can read while other threads trace.
class TraceCapture {
 public:
  explicit TraceCapture(const std::string& config) {
    tovcore::trace::SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mMutex);
      mLines.push_back(line);
    });
    tovcore::trace::Configure(config);
  }
  ~TraceCapture() {
    tovcore::trace::SetSink(nullptr);
    tovcore::trace::Configure("");
  }
  // The messages of the captured lines (the part after "<level> ", without "\n").
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> out;
    for (const auto& l : mLines) {
      // Skips three bracketed fields, then cuts off the final newline: in "<a> <b> <c> hi\n" p
      // goes 2, 6, 10, and substr(12, 2) gives "hi".
      size_t p = l.find("> <");
      p = l.find("> <", p + 3);
      p = l.find("> ", p + 3);
      out.push_back(l.substr(p + 2, l.size() - p - 3));
    }
    return out;
  }
  // The messages of one category only.
  std::vector<std::string> Messages(const std::string& category) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> out;
    // The category is matched as a whole field with another field after it, so a prefix does not
    // match.
    const std::string tag = "> <" + category + "> <";
    for (const std::string& line : mLines) {
      const size_t at = line.find(tag);
      if (at == std::string::npos) continue;
      const size_t msg = line.find("> ", at + tag.size());
      out.push_back(line.substr(msg + 2, line.size() - msg - 3));
    }
    return out;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.clear();
  }

 private:
  std::mutex mMutex;
  std::vector<std::string> mLines;
};
