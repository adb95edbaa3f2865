// A helper program of the media link (the media server, the encoder),
// started as a child process from the bundle's own Helpers folder and
// reached through the message layer on 127.0.0.1.
//
// Start-up: the helper gets a fresh 128-bit token on its standard input,
// listens on a loopback port of its own choosing and prints "PORT <n>" on
// its standard output; the engine connects and says hello with the token,
// and the helper serves that one connection and exits when it closes. The
// token never appears on a command line, in the environment or in a trace.
//
// Owned by shared pointer by whoever talks to the helper; any thread.
// Dropping the last reference closes the connection and reaps the child
// (killing it when it does not exit soon), without blocking the caller.
#pragma once
#include <sys/types.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include "tovmarshal/RPCClient.h"

namespace corvane {

class HelperProcess {
 public:
  // Starts `program` (a bare file name) from HelpersFolder() and connects.
  // `hello` names the helper's hello message, which takes the token as its
  // one parameter. Waits up to `timeoutMs` (on the core clock's time scale)
  // for the port and the hello answer. Raises LinkError when the program is
  // missing, does not start, or does not answer in time.
  static boost::shared_ptr<HelperProcess> Start(const std::string& program, const char* hello, int timeoutMs);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  const tovmarshal::RPCClientPtr& GetClient() const { return mClient; }
  bool IsConnected() const { return mClient && mClient->IsConnected(); }
  pid_t GetPid() const { return mPid; }
  // The "value" of the helper's hello answer (its protocol version), or -1
  // when the answer carried none.
  int64_t GetHelloValue() const { return mHelloValue; }

  // The folder helpers are started from: "Helpers" in the folder of the
  // engine's bundle (vistarix.framework), or, when this code is not inside
  // the bundle (a test program), the bundle in the running program's
  // private frameworks folder (<program folder>/../Frameworks).
  static std::string HelpersFolder();

 private:
  HelperProcess() = default;
  pid_t mPid = -1;
  int64_t mHelloValue = -1;
  tovmarshal::RPCClientPtr mClient;
};
using HelperProcessPtr = boost::shared_ptr<HelperProcess>;

}  // namespace corvane
