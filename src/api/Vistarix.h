// The engine session object: the one process-wide object behind the session
// handle. It owns the session executor "Kroff render thread", the host's
// session callback and the links to the media link's servers.
#pragma once
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "tovcore/Threads.h"

namespace Vistarix {

class Vistarix {
 public:
  // The session executor, or an empty pointer while no session object exists
  // (and no test executor is installed).
  static tovcore::threads::AsyncThreadedExecutorPtr GetExecutor();
  // Tests of code that posts to the session executor without a whole session
  // install one here; an empty pointer removes it.
  static void SetExecutorForTesting(const tovcore::threads::AsyncThreadedExecutorPtr& executor);
};

}  // namespace Vistarix
