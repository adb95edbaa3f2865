// A stand-in link manager for tests and the demo: an RPC server on loopback
// that accepts the three registration requests, records each one, and
// answers success or, for a form switched to fail, an error.
#pragma once
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "tovmarshal/MessageRegistrar.h"
#include "tovmarshal/RPCServer.h"
#include "tovtransport/SocketTransport.h"

namespace corvane {

// Owned by its test or the demo (a member). Requests are handled on the
// RPC server's pool threads, the rest is called from the owner's threads:
// mMutex guards the failing forms, the hold flag, the held answers and the
// registrations, and mChanged wakes WaitForRegistrations on each one.
class LinkManagerStandIn {
 public:
  static const char* const kMessages[3];  // newest form first

  struct Registration {
    std::string name;    // message name
    std::string params;  // the parameter array as JSON text
  };

  LinkManagerStandIn();
  ~LinkManagerStandIn();

  // "127.0.0.1:<port>", the form LaunchCorvaneManagerRPC reads.
  std::string GetEndpoint() const;
  // Answers every later request of `message` with error -10000.
  void SetFails(const std::string& message, bool fails);
  // Keeps answers back until ReleaseAnswers (to test late answers).
  void HoldAnswers(bool hold);
  void ReleaseAnswers();

  std::vector<Registration> GetRegistrations() const;
  // Waits until `count` requests have come (false when none came for a long while).
  bool WaitForRegistrations(size_t count) const;

 private:
  void OnRequest(const std::string& message, tovmarshal::Responder& responder, const tovmarshal::Params& params);

  tovmarshal::MessageRegistrar mRegistrar;
  tovtransport::SocketTransportPtr mTransport;
  boost::shared_ptr<tovtransport::SocketTransport::Server> mServer;
  boost::shared_ptr<tovmarshal::RPCServer> mRPC;

  mutable std::mutex mMutex;
  mutable std::condition_variable mChanged;
  std::set<std::string> mFailing;
  bool mHold = false;
  std::vector<std::pair<tovmarshal::Responder, bool>> mHeld;  // responder, fails
  std::vector<Registration> mRegistrations;
};

}  // namespace corvane
