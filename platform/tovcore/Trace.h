// The trace facility: categories with levels, one line per message on stderr
// (or a sink a test installs), in the form
//   "<" thread id "> " "<" category "> " "<" level "> " message "\n".
// Configuration comes from VISTARIX_TRACE ("Vistarix:7,QXClip:6", "*:5") or
// from Configure; every change moves a counter that call sites cache against.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

namespace tovcore {
namespace trace {

// True when `category` is enabled at `level` (its configured level is >= level).
bool IsEnabled(const char* category, int level);
// Moves whenever the configuration changes; starts at 1.
uint32_t ChangeCount();

// Replaces the configuration with "cat:level,cat:level"; "*" names every category.
void Configure(const std::string& spec);
// Enables one category up to `level` (0 disables it) and moves the counter.
void SetLevel(const std::string& category, int level);

// The kernel's id of the calling thread.
uint64_t CurrentThreadID();

// Writes one line, unconditionally (the caller has asked IsEnabled).
void Write(const char* category, int level, const std::string& message);
// The formatted line itself, as Write emits it.
std::string FormatLine(uint64_t threadID, const char* category, int level, const std::string& message);

// Lines go to stderr unless a sink is installed (tests capture them).
using Sink = std::function<void(const std::string& line)>;
void SetSink(Sink sink);

// The enabled answer of one call site, cached until the change counter moves
// or the site asks about another level. Counter, level and answer are packed
// into one atomic word, so threads never see a torn triple. One per call
// site (a static); any thread.
class CachedCheck {
 public:
  bool Enabled(const char* category, int level) {
    const uint64_t key = (uint64_t(ChangeCount()) << 9) | (uint64_t(level & 0xFF) << 1);
    uint64_t state = mState.load(std::memory_order_relaxed);
    if ((state & ~uint64_t(1)) != key) {
      state = key | (IsEnabled(category, level) ? 1u : 0u);
      mState.store(state, std::memory_order_relaxed);
    }
    return state & 1u;
  }

 private:
  std::atomic<uint64_t> mState{0};
};

}  // namespace trace
}  // namespace tovcore

// Writes a line built with operator<< when the category is enabled at the level.
#define TOV_TRACE(category, level, expr)                                 \
  do {                                                                   \
    static ::tovcore::trace::CachedCheck tovTraceSite_;                  \
    if (tovTraceSite_.Enabled((category), (level))) {                    \
      std::ostringstream tovTraceText_;                                  \
      tovTraceText_ << expr;                                             \
      ::tovcore::trace::Write((category), (level), tovTraceText_.str()); \
    }                                                                    \
  } while (0)
