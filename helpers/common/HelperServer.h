// The serving side of a helper program: it takes the token the engine
// hands it on standard input, listens on a loopback port of its own and
// prints "PORT <n>" on standard output, serves the messages of its
// registrar to the one connection whose first message is the hello with
// that token, and ends when that connection closes. Any other connection,
// or a first message that is not the right hello, is closed at once; a
// connection that has not sent its first message within the transport's
// first-frame deadline is closed then, or earlier to make room for a new
// one, so connections that send nothing never keep the engine's out.
//
// Owned by the program's main; Run blocks the main thread. The transport's
// threads call the frame filter; an internal mutex guards the session
// state.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "tovmarshal/MessageRegistrar.h"
#include "tovmarshal/RPCServer.h"

namespace vxhelper {

class HelperServer {
 public:
  // Registers the hello (answering `version`) in `registrar`.
  HelperServer(tovmarshal::MessageRegistrar& registrar, const char* hello, int64_t version, const std::u16string& name);
  ~HelperServer();

  // Reads the token, listens and prints the port; false (with a reason on
  // standard error) when any of it fails.
  bool Start();
  // Waits until the engine's connection has closed, or until no engine has
  // connected within `connectTimeoutMs`.
  void Run(int connectTimeoutMs);

  struct Filter;

 private:
  tovmarshal::MessageRegistrar& mRegistrar;
  std::string mHello;
  std::u16string mName;
  boost::shared_ptr<Filter> mFilter;
  boost::shared_ptr<tovmarshal::RPCServer> mRPC;
};

}  // namespace vxhelper
