// Shared pieces of the clip tests: a fixture that hands clips a file server
// of the link the test picks (the scripted one unless it says otherwise)
// and a session executor for the open time-out, and small helpers around
// the clip archive.
#pragma once
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "base/SessionServices.h"
#include "corvane/LinkTestControl.h"
#include "corvane/LinkTestSupport.h"
#include "media/QXClip.h"
#include "support/NotifyRecorder.h"
#include "tovcore/Clock.h"
#include "tovcore/File.h"

class ClipFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane::testcontrol::Reset();
    corvane::testcontrol::GetScript().mediaLink = LinkKind();
    mExecutor = tovcore::threads::CreateAsyncThreadedExecutor("Kroff render thread", 1, 3);
    Vistarix::SetSessionExecutorForTesting(mExecutor);
    mServer = GetFileServer();
    ASSERT_TRUE(mServer);
    UseFileServer(mServer);
  }
  void TearDown() override {
    Settle();
    Vistarix::SetSessionFileServerFunction(Vistarix::SessionFileServerFunction());
    Vistarix::SetSessionExecutorForTesting(tovcore::threads::AsyncThreadedExecutorPtr());
    mExecutor.reset();
    mServer.reset();
    tovcore::clock::SetTimeScale(1.0);
    corvane::testcontrol::Reset();
  }
  virtual corvane::MediaLinkKind LinkKind() const { return corvane::MediaLinkKind::kScripted; }

  // Clips get this server (none: they hear that there is no file server).
  static void UseFileServer(const corvane::FileServerPtr& server) {
    if (!server) return Vistarix::SetSessionFileServerFunction(Vistarix::SessionFileServerFunction());
    Vistarix::SetSessionFileServerFunction(
        [server](const Vistarix::FileServerRequest& request) { request(corvane::kConnectionStatus_OK, server); });
  }

  // A new clip reporting to `rec`, opening `path`.
  static boost::shared_ptr<Vistarix::QXClip> OpenClip(const std::u16string& path, Recorder& rec) {
    const auto clip = boost::make_shared<Vistarix::QXClip>(&Recorder::Proc, &rec);
    clip->OpenFile(tovcore::filesupport::File(path));
    return clip;
  }

  // Lets the link threads and the sequence executor run what they have.
  static void Settle() {
    for (int i = 0; i < 3; ++i) {
      corvane::testcontrol::WaitForLink();
      if (auto e = Vistarix::QXBaseSequence::GetSequenceExecutor()) e->WaitForAll();
    }
  }

  tovcore::threads::AsyncThreadedExecutorPtr mExecutor;
  corvane::FileServerPtr mServer;
};

// How many archive entries carry the name.
inline size_t ArchiveCount(const std::u16string& name) {
  boost::mutex::scoped_lock lock(Vistarix::sClipArchiveMutex);
  size_t n = 0;
  for (const Vistarix::ClipArchiveEntry& e : Vistarix::sClipArchive) n += e.mName == name;
  return n;
}
