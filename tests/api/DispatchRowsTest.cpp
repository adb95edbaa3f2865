// The columns of the dispatcher's rows: what each row's handle is, at which
// level it traces, and how the dispatcher finds and pins a row's object.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "api/VistaroDispatchRows.h"
#include "api/VistaroFunction.h"
#include "support/TraceCapture.h"

using Vistarix::DispatchHandle;
using Vistarix::DispatchObject;
using Vistarix::DispatchRow;
using Vistarix::DispatchTrace;

namespace {

// Puts the resolvers of the library back when a test ends.
struct ResolverScope {
  // Every kind starts with the default resolver.
  ResolverScope() {
    for (size_t k = 0; k < Vistarix::kDispatchHandleKinds; ++k)
      Vistarix::SetDispatchResolver(DispatchHandle(k), nullptr);
  }
  ~ResolverScope() {
    for (size_t k = 0; k < Vistarix::kDispatchHandleKinds; ++k)
      Vistarix::SetDispatchResolver(DispatchHandle(k), nullptr);
    Vistarix::InstallSequenceResolvers();
    Vistarix::InstallVideoFrameResolver();
    Vistarix::InstallPlayerResolver();
  }
};

TEST(DispatchRows, HandleAndLevelOfEverySelector) {
  // Written out from the obj column of each selector's row, not from the
  // dispatcher's table. A row whose command ignores obj is kNone: a column
  // set wrongly there would make the dispatcher read, or refuse, a handle
  // the command never looks at (31 is given the session's handle, unused).
  using H = DispatchHandle;
  const H N = H::kNone, P = H::kPlayer, CS = H::kClipOrSequence, C = H::kClip, S = H::kSequence, T = H::kTrack,
          VF = H::kVideoFrame, RS = H::kRenderSession;
  const H want[VISTARO_SELECTOR_COUNT] = {
      /* 0 */ N,  N,  N,  N,  N,  N,  N,  N,  N,  N,
      /* 10 */ N, N,  P,  N,  C,  P,  P,  P,  P,  P,
      /* 20 */ N, P,  P,  CS, CS, P,  P,  P,  P,  N,
      /* 30 */ P, N,  CS, CS, CS, CS, N,  N,  P,  CS,
      /* 40 */ P, CS, CS, P,  P,  N,  RS, RS, RS, RS,
      /* 50 */ N, VF, VF, N,  N,  N,  P,  N,  P,  P,
      /* 60 */ N, S,  T,  CS, N,  N,  N,  N,  N,  N,
      /* 70 */ P, N,  N,  N,  N,  N,  C,  RS, S,  N,
      /* 80 */ S, CS, C,
  };
  for (uint32_t sel = 0; sel < VISTARO_SELECTOR_COUNT; ++sel) {
    const DispatchRow* row = Vistarix::GetDispatchRow(sel);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(int(row->handle), int(want[sel])) << "selector " << sel;
    // Level 7 for the time rows 64 to 69, 6 for every other.
    EXPECT_EQ(row->level, (sel >= 64 && sel <= 69) ? 7 : 6) << "selector " << sel;
  }
  EXPECT_EQ(Vistarix::GetDispatchRow(VISTARO_SELECTOR_COUNT), nullptr);
}

TEST(DispatchRows, GlobalRowsNeverReadTheHandle) {
  // With a resolver for every kind that refuses everything, the rows of today
  // answer as before whatever obj is: none of them reads it.
  ResolverScope scope;
  static int asked = 0;
  for (size_t k = 1; k < Vistarix::kDispatchHandleKinds; ++k)
    Vistarix::SetDispatchResolver(DispatchHandle(k), [](void*, DispatchObject&) {
      ++asked;
      return false;
    });
  void* const wild = reinterpret_cast<void*>(0x8);  // never to be read
  EXPECT_EQ(Vistarix::VistaroFunctionImpl(kQXGetVersion, wild, nullptr, nullptr, nullptr, nullptr), 0x10008u);
  EXPECT_EQ(Vistarix::VistaroFunctionImpl(kQXShutDownVistaro, wild, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(asked, 0);
}

// A stand-in for a registry of players: one object, found by its handle.
struct Registered {
  BindingHeader header;
  int calls = 0;
};
boost::shared_ptr<Registered> sRegistered;
int sResolverCalls = 0;
bool FindRegistered(void* handle, DispatchObject& out) {
  ++sResolverCalls;
  if (!sRegistered || handle != &sRegistered->header) return false;
  out.owner = sRegistered.get();
  out.pin = sRegistered;
  return true;
}
uintptr_t CountCall(const DispatchObject& target, void*, void*, QXNotifyProc, void*) {
  // As a free command erases the registry's entry: only the pin keeps the
  // object for what follows (ASan would see a use after free).
  sRegistered.reset();
  ++static_cast<Registered*>(target.owner)->calls;
  return 7;
}

TEST(DispatchRows, FoundAndPinnedOnce) {
  ResolverScope scope;
  TraceCapture trace("Vistarix:6");
  const DispatchRow row = {"kQXPlay", DispatchTrace::kPlainName, 6, DispatchHandle::kPlayer, &CountCall};
  const auto call = [&](void* obj) {
    return Vistarix::RunDispatchRow(row, kQXPlay, obj, nullptr, nullptr, nullptr, nullptr);
  };

  // The default: the owner word as it stands, nothing pinned; a null handle
  // and a null owner word are refused before the handler.
  Registered plain;
  plain.header = BindingHeader{nullptr, &plain};
  EXPECT_EQ(call(&plain.header), 7u);
  EXPECT_EQ(plain.calls, 1);
  BindingHeader ownerless{nullptr, nullptr};
  EXPECT_EQ(call(nullptr), 0u);
  EXPECT_EQ(call(&ownerless), 0u);
  EXPECT_EQ(plain.calls, 1);

  // With the registry's resolver: asked once per command; the object lives
  // through the handler even when the handler drops the registry's reference.
  Vistarix::SetDispatchResolver(DispatchHandle::kPlayer, &FindRegistered);
  sRegistered = boost::make_shared<Registered>();
  sRegistered->header = BindingHeader{nullptr, sRegistered.get()};
  void* const handle = &sRegistered->header;
  const boost::weak_ptr<Registered> watch = sRegistered;
  trace.Clear();
  sResolverCalls = 0;
  EXPECT_EQ(call(handle), 7u);
  EXPECT_EQ(sResolverCalls, 1);
  EXPECT_TRUE(watch.expired());  // the pin went when the handler had returned
  EXPECT_EQ(trace.Messages(), std::vector<std::string>{"kQXPlay"});

  // The same handle again: the registry has let it go, so the row does
  // nothing, answers 0 and says so.
  trace.Clear();
  EXPECT_EQ(call(handle), 0u);
  const auto lines = trace.Messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "kQXPlay");
  std::ostringstream refused;
  refused << "VistaroFunctionImpl: kQXPlay: no live player for handle " << handle;
  EXPECT_EQ(lines[1], refused.str());

  // A second handle resolves the same way for a handler that takes one.
  DispatchObject second;
  EXPECT_FALSE(Vistarix::ResolveDispatchHandle(DispatchHandle::kPlayer, handle, second));
  EXPECT_TRUE(Vistarix::ResolveDispatchHandle(DispatchHandle::kNone, handle, second));
  EXPECT_EQ(second.owner, nullptr);
}

}  // namespace
