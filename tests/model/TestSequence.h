// A minimal clip-or-sequence for testing the common base: every operation
// of the two kinds answers trivially.
#pragma once
#include <stdexcept>

#include "model/QXBaseSequence.h"

// Lets a test construct the abstract base and drive its shared behaviour. The requests that take a
// notify procedure return without calling it, so a test must not wait for their completion.
class TestSequence : public Vistarix::QXBaseSequence {
 public:
  TestSequence(QXNotifyProc notify, void* refCon, Vistarix::QXSequenceType kind = Vistarix::kQXSequenceKind)
      : QXBaseSequence(kind, notify, refCon) {}

  // Hands out a copy of the base's stored record, so a test sees what the base last put there.
  void GetSourceInfo(QXSourceInfo& info) const override { info = mSourceInfo; }
  void GetXMP(QXNotifyProc, void*, _QXGUID*) override {}
  void GetClipFrameData(_QXGetFrameOptions, _QXGUID*, QXNotifyProc, void*) override {}
  void RenderVideo(const QXVideoRenderRequestInfo&, QXNotifyProc, void*) override {}
  void CancelVideoRender(const _QXGUID&) override {}
  void FitClipToRect(QXRect*) override {}
  tovmediatypes::FrameRate GetAudioSampleRate() override { return tovmediatypes::FrameRate(); }
  tovmediatypes::FrameRate GetVideoFrameRate() override { return mFrameRate; }
  // Leaves the caller's array untouched and reports zero entries.
  int GetPixelProperties(QXPixelProperties*, int) override { return 0; }
  boost::rational<long long> GetDuration() override { return mDuration; }
  // Players belong to the player framework, which these tests do not use.
  boost::intrusive_ptr<tovplayer::Player> CreatePlayer(bool) override { throw std::logic_error("no player"); }
  int32_t GetYDownSampleFactor() override { return 1; }
  bool IsValidSequence() override { return true; }
  void SetupPlayerRenderers(DrawFrameParams*, QXRect, const boost::rational<long long>&) override {}
  void SetupPlayerVideoRenderOptions(DrawFrameParams*, QXRect) override {}
  void SetupAudioRenderOptions(boost::rational<long long>) override {}
  // Ready only once both of the base's flags are set; one alone is not enough.
  bool RendersReady() override { return mVideoRenderersReady && mAudioRenderersReady; }
  bool GetHorizontalHalfWidth() override { return false; }
  int32_t GetWidth() override { return 0; }
  int32_t GetHeight() override { return 0; }
  void UnReference() override {}

  // A rate is held as ticks per frame, so a thirtieth of a second's ticks means 30 frames a
  // second. Both values are public so that a test can change them.
  tovmediatypes::FrameRate mFrameRate{tovmediatypes::kTicksPerSecond / 30};
  boost::rational<long long> mDuration{10};
};
