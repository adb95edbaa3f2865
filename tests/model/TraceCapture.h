// Captures the trace lines written while it lives, with the given
// categories enabled.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "tovcore/Trace.h"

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
    tovcore::trace::Configure("");
    tovcore::trace::SetSink(nullptr);
  }
  // The messages, without the thread/category/level prefix and newline.
  std::vector<std::string> Messages(const std::string& category) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> out;
    const std::string tag = "> <" + category + "> <";
    for (const std::string& line : mLines) {
      const size_t at = line.find(tag);
      if (at == std::string::npos) continue;
      const size_t msg = line.find("> ", at + tag.size());
      out.push_back(line.substr(msg + 2, line.size() - msg - 3));
    }
    return out;
  }

 private:
  std::mutex mMutex;
  std::vector<std::string> mLines;
};
