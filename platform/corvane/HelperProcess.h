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
// A thread of its own reaps the child as soon as it exits. Dropping the
// last reference closes the connection, and kills the child when it does
// not exit soon, without blocking the caller.
#pragma once
#include <sys/types.h>

#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "tovmarshal/RPCClient.h"

namespace corvane {

class HelperProcess {
 public:
  // Run once the helper has exited and been reaped, on a thread of its own,
  // with the connection that was made to it (empty once it has gone).
  using ExitHandler = boost::function<void(const boost::weak_ptr<tovmarshal::RPCClient>& client)>;

  // Starts `program` (a bare file name) from HelpersFolder() and connects.
  // `hello` names the helper's hello message, which takes the token as its
  // one parameter. `input`, when not empty, is one more line the helper
  // reads after the token. Waits up to `timeoutMs` (on the core clock's
  // time scale) for the port and the hello answer. Raises LinkError when
  // the program is missing, does not start, or does not answer in time;
  // `onExit` runs all the same once a program that started has exited.
  static boost::shared_ptr<HelperProcess> Start(const std::string& program, const char* hello, int timeoutMs,
                                                const std::string& input = std::string(),
                                                const ExitHandler& onExit = ExitHandler());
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

  // The child's end, shared with the threads that wait for it.
  struct Exit;

 private:
  HelperProcess() = default;
  pid_t mPid = -1;
  // Whether the child has exited; shared with the thread that waits for it.
  std::shared_ptr<Exit> mExit;
  int64_t mHelloValue = -1;
  tovmarshal::RPCClientPtr mClient;
};
using HelperProcessPtr = boost::shared_ptr<HelperProcess>;

}  // namespace corvane
