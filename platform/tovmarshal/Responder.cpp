/*
 * Gives a request at most one answer, whichever copy or thread comes first. Copies of a responder
 * share one Holder, which keeps the State; every send method ends in State::Answer, where the
 * first caller takes the sink and later ones return. When the last copy goes, Holder's destructor
 * makes a final attempt, which has no effect if an answer was already given.
 */
#include "tovmarshal/Responder.h"

#include <exception>
#include <mutex>

#include "tovcore/Trace.h"

namespace tovmarshal {

const char16_t kNotAnsweredText[] = u"request not answered";

struct Responder::State {
  std::mutex mutex;
  bool answered = false;
  Sink sink;

  void Answer(const tovcore::serialization::JSONValuePtr& result, int code, const std::u16string& text) {
    Sink target;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (answered) return;
      answered = true;
      // Taking the sink out lets it run without the mutex, so a sink that calls IsAnswered does
      // not deadlock.
      target.swap(sink);
    }
    if (target.empty()) return;
    try {
      target(result, code, text);
    } catch (const std::exception& e) {
      TOV_TRACE("TovMarshal", 1, "an answer could not be sent: " << e.what());
    } catch (...) {
      TOV_TRACE("TovMarshal", 1, "an answer could not be sent");
    }
  }
};

// Shared by the copies of one responder; the last copy to go answers a
// request that is still open.
struct Responder::Holder {
  boost::shared_ptr<State> state = boost::make_shared<State>();
  ~Holder() { state->Answer(tovcore::serialization::JSONValuePtr(), kErrorNotSupported, kNotAnsweredText); }
};

Responder::Responder() : mHolder(boost::make_shared<Holder>()) {}

Responder::Responder(const Sink& sink) : mHolder(boost::make_shared<Holder>()) { mHolder->state->sink = sink; }

void Responder::SendGeneralResult(const tovcore::serialization::JSONValuePtr& result) {
  // A null result would read as an error to the sink.
  mHolder->state->Answer(result ? result : tovcore::serialization::NewObject(), 0, std::u16string());
}

void Responder::SendError(int code, const std::u16string& text) {
  mHolder->state->Answer(tovcore::serialization::JSONValuePtr(), code, text);
}

void Responder::SendSimpleOK() { SendGeneralResult(tovcore::serialization::NewObject()); }

bool Responder::IsAnswered() const {
  std::lock_guard<std::mutex> lock(mHolder->state->mutex);
  return mHolder->state->answered;
}

}  // namespace tovmarshal
