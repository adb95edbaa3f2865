// The link server's handlers under what a peer may send: a message frame is
// read as the message layer reads it and dispatched, as its RPC server
// does, to the handlers the engine's server has registered (one export is
// open, so lookups can succeed). Refusing is fine; crashing is not, and
// neither is a request answered twice or never once its answer channel has
// gone.
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/RenderSession.h"
#include "link/ServerImpl.h"
#include "support/RenderSessionRecord.h"
#include "tovmarshal/MessageFrames.h"

namespace {

constexpr size_t kMaxFuzzBytes = 64 * 1024;
// The export the seeds name.
constexpr char kExportGuid[] = "7A1C0E52-3B8D-4F6A-9E21-5D0C4B7A8F10";
constexpr char16_t kProjectFile[] = u"/tmp/vx-fuzz/Holiday.vxproj";

struct Fixture {
  Fixture() {
    server.reset(new Vistarix::ServerImpl(u"Fuzz", {{u"slideshow", u"Vistarix slideshow"}}));
    QXNewRenderSessionParams record{};
    tovcore::utility::Guid id;
    tovcore::utility::Guid::Parse(kExportGuid, 36, &id);
    FillRenderSessionSource(record, id);
    record.projectFile = reinterpret_cast<const uint16_t*>(kProjectFile);
    session = Vistarix::RenderSession::Make(
        Vistarix::HostLinkServerPtr(),
        Vistarix::RenderSessionParams(record, [](void*) { return boost::shared_ptr<Vistarix::QXBaseSequence>(); }),
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  boost::shared_ptr<Vistarix::ServerImpl> server;
  Vistarix::RenderSession::Ptr session;
};

void Dispatch(const tovmarshal::MessageFrame& frame, tovmarshal::Responder& responder) {
  const bool isRequest = frame.kind == tovmarshal::MessageFrame::kRequest;
  tovmarshal::MessageRegistrar::Lease handler = tovmarshal::MessageRegistrar::Instance().Acquire(frame.name);
  if (!handler || isRequest != handler->IsRequest() || frame.params.size() < handler->NumParams()) return;
  // The message layer contains what a handler raises, as here.
  try {
    if (isRequest) {
      handler->HandleRequest(responder, frame.params);
    } else {
      handler->HandleNotification(tovtransport::SessionPtr(), frame.params);
    }
  } catch (...) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  (void)fixture;
  if (size > kMaxFuzzBytes) return 0;
  tovmarshal::MessageFrame frame;
  std::string why;
  if (!tovmarshal::ReadMessageFrame(std::string(reinterpret_cast<const char*>(data), size), frame, why)) return 0;
  if (frame.kind != tovmarshal::MessageFrame::kRequest && frame.kind != tovmarshal::MessageFrame::kNotification)
    return 0;
  if (frame.kind == tovmarshal::MessageFrame::kNotification) {
    tovmarshal::Responder none;
    Dispatch(frame, none);
    return 0;
  }
  int answers = 0;
  {
    tovmarshal::Responder responder(
        [&answers](const tovcore::serialization::JSONValuePtr&, int, const std::u16string&) { ++answers; });
    Dispatch(frame, responder);
    if (answers > 1) __builtin_trap();
  }
  // With no session executor nothing is left waiting: the last copy of the
  // answer channel has gone, so the request has had its one answer.
  if (answers != 1) __builtin_trap();
  return 0;
}
