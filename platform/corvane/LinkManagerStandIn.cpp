/*
 * Plays the manager's side of registration over a real loopback RPC server. Each message name is
 * bound to a handler that forwards to OnRequest, which records the request, wakes waiters, and
 * then answers or parks the responder. ReleaseAnswers sends the parked answers from its caller's
 * thread. Answers go out with the mutex released.
 */
#include "corvane/LinkManagerStandIn.h"

#include <chrono>

#include "tovcore/JSONText.h"

namespace corvane {

const char* const LinkManagerStandIn::kMessages[3] = {
    "com.quenra.corvane.RegisterServerWithVersionGeneric",
    "com.quenra.corvane.RegisterServerWithVersion",
    "com.quenra.corvane.RegisterServer",
};

namespace {

class Handler : public tovmarshal::MessageHandlerBase {
 public:
  using Call = boost::function<void(tovmarshal::Responder&, const tovmarshal::Params&)>;
  Handler(uint32_t n, const Call& call) : mN(n), mCall(call) {}
  void HandleNotification(const boost::shared_ptr<tovtransport::Session>&, const tovmarshal::Params&) const override {}
  void HandleRequest(tovmarshal::Responder& r, const tovmarshal::Params& p) const override { mCall(r, p); }
  void HandleRequestEx(const boost::shared_ptr<tovmarshal::Pusher>&, int64_t,
                       const tovmarshal::Params&) const override {}
  uint32_t NumParams() const override { return mN; }
  bool IsNotification() const override { return false; }
  bool IsRequest() const override { return true; }
  bool IsRequestEx() const override { return false; }

 private:
  uint32_t mN;
  Call mCall;
};

}  // namespace

LinkManagerStandIn::LinkManagerStandIn() {
  // Parameter counts by position in kMessages: the first two forms take 3, the last takes 6.
  // Reordering one array means reordering the other.
  const uint32_t counts[3] = {3, 3, 6};
  for (int i = 0; i < 3; ++i) {
    const std::string message = kMessages[i];
    // The lambda holds its own copy of the name because it outlives this loop round. It also holds
    // a bare `this`, so the server has to be gone before the members OnRequest uses.
    mRegistrar.Register(kMessages[i],
                        boost::make_shared<Handler>(
                            counts[i], [this, message](tovmarshal::Responder& r,
                                                       const tovmarshal::Params& p) { OnRequest(message, r, p); }),
                        this);
  }
  // The server starts after the handlers are registered, so the first request already finds one.
  mTransport = tovtransport::SocketTransport::Create(2);
  mServer = mTransport->ServerStart(0, true);
  mRPC = boost::make_shared<tovmarshal::RPCServer>(mServer, u"CorvaneManager", &mRegistrar, 1);
}

LinkManagerStandIn::~LinkManagerStandIn() {
  // Parked answers go first, while the server still exists. This also clears the hold flag, so a
  // request arriving during shutdown is answered at once instead of parked.
  ReleaseAnswers();
  mRPC.reset();
  mServer.reset();
  mTransport.reset();
  for (const char* message : kMessages) mRegistrar.UnRegister(message, this);
}

std::string LinkManagerStandIn::GetEndpoint() const {
  return mServer->GetAddress() + ":" + std::to_string(mServer->GetPort());
}

void LinkManagerStandIn::SetFails(const std::string& message, bool fails) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (fails)
    mFailing.insert(message);
  else
    mFailing.erase(message);
}

// Passing false only stops further parking; answers already parked stay until ReleaseAnswers.
void LinkManagerStandIn::HoldAnswers(bool hold) {
  std::lock_guard<std::mutex> lock(mMutex);
  mHold = hold;
}

void LinkManagerStandIn::ReleaseAnswers() {
  std::vector<std::pair<tovmarshal::Responder, bool>> held;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mHold = false;
    // Swapping under the lock hands each parked answer to one caller only, and lets the sending
    // below run without blocking OnRequest.
    held.swap(mHeld);
  }
  for (auto& entry : held) {
    if (entry.second)
      entry.first.SendError(tovmarshal::kErrorNotSupported, u"registration form refused");
    else
      entry.first.SendSimpleOK();
  }
}

void LinkManagerStandIn::OnRequest(const std::string& message, tovmarshal::Responder& responder,
                                   const tovmarshal::Params& params) {
  tovcore::serialization::JSONValuePtr array = tovcore::serialization::NewArray();
  for (const auto& p : params) tovcore::serialization::AppendToArray(*array, p);
  bool fails;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Recorded before any answer, so a refused or held request counts for WaitForRegistrations
    // too.
    mRegistrations.push_back({message, tovcore::serialization::WriteJSONText(*array)});
    mChanged.notify_all();
    // The verdict is fixed on arrival: a request parked while its form fails is still refused on
    // release, even if SetFails has cleared the form since.
    fails = mFailing.count(message) != 0;
    if (mHold) {
      mHeld.emplace_back(responder, fails);
      return;
    }
  }
  if (fails)
    responder.SendError(tovmarshal::kErrorNotSupported, u"registration form refused");
  else
    responder.SendSimpleOK();
}

std::vector<LinkManagerStandIn::Registration> LinkManagerStandIn::GetRegistrations() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRegistrations;
}

bool LinkManagerStandIn::WaitForRegistrations(size_t count) const {
  std::unique_lock<std::mutex> lock(mMutex);
  // The count is the total since construction, so after two recorded requests, waiting for one
  // more means passing 3. A total already reached returns true at once.
  return mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mRegistrations.size() >= count; });
}

}  // namespace corvane
