// Platform glue of the session's notifications. Linux has no object runtime
// with autorelease pools, so the pool is an empty scope.
#pragma once

class StAutoReleasePool {
 public:
  StAutoReleasePool() = default;
  ~StAutoReleasePool() = default;
  StAutoReleasePool(const StAutoReleasePool&) = delete;
  StAutoReleasePool& operator=(const StAutoReleasePool&) = delete;
};
