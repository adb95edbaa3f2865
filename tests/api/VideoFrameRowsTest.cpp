// The dispatcher's video-frame rows: make, map and free, with the frames the
// host holds found through their registry, so that a freed, doubly freed or
// unknown handle does nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "api/VistaroFunction.h"
#include "base/KroffTypes.h"
#include "media/KroffVideoFrame.h"
#include "tovmediatypes/PixelFormat.h"

namespace {

uintptr_t Call(uint32_t sel, void* obj, void* p1 = nullptr) {
  return Vistarix::VistaroFunctionImpl(sel, obj, p1, nullptr, nullptr, nullptr);
}

TEST(VideoFrameRows, MakeMapAndFreeOnce) {
  QXVideoFrameInfo info;
  std::memset(&info, 0, sizeof info);
  info.pixelProperties = Vistarix::ConvertPixelProperties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  info.bounds = QXRect{0, 0, 8, 2};
  info.pixelAspectNumerator = info.pixelAspectDenominator = 1;
  const size_t held = Vistarix::VideoFrame::HostFrameCount();

  void* frame = reinterpret_cast<void*>(Call(kQXMakeVideoFrame, nullptr, &info));
  ASSERT_TRUE(frame);
  EXPECT_EQ(Vistarix::VideoFrame::HostFrameCount(), held + 1);
  // The handle is the frame's binding header: the dispatcher, then the frame.
  EXPECT_EQ(static_cast<BindingHeader*>(frame)->dispatcher, reinterpret_cast<void*>(&Vistarix::VistaroFunctionImpl));
  EXPECT_EQ(static_cast<BindingHeader*>(frame)->owner, Vistarix::VideoFrame::FindHostFrame(frame).get());

  QXVideoFrameInfo mapped;
  std::memset(&mapped, 0, sizeof mapped);
  auto* pixels = reinterpret_cast<uint8_t*>(Call(kQXMapVideoFrame, frame, &mapped));
  ASSERT_TRUE(pixels);
  EXPECT_EQ(mapped.bounds.right, 8);
  EXPECT_EQ(mapped.rowBytes, 32);
  EXPECT_EQ(mapped.sameRowOrder, 1);
  std::memset(pixels, 0xAB, 32 * 2);  // the whole pixel area is the host's to write
  EXPECT_EQ(Call(kQXMapVideoFrame, frame, &mapped), reinterpret_cast<uintptr_t>(pixels));
  EXPECT_EQ(Call(kQXMapVideoFrame, frame, nullptr), 0u);

  EXPECT_EQ(Call(kQXFreeVideoFrame, frame), 0u);
  EXPECT_EQ(Vistarix::VideoFrame::HostFrameCount(), held);
  // Freed: the handle is refused without being read.
  EXPECT_EQ(Call(kQXFreeVideoFrame, frame), 0u);
  EXPECT_EQ(Call(kQXMapVideoFrame, frame, &mapped), 0u);
  EXPECT_EQ(Vistarix::VideoFrame::HostFrameCount(), held);
}

TEST(VideoFrameRows, HandlesThatNameNoFrameDoNothing) {
  BindingHeader foreign = {reinterpret_cast<void*>(&Vistarix::VistaroFunctionImpl), &foreign};
  BindingHeader ownerless = {nullptr, nullptr};
  for (void* handle : {static_cast<void*>(nullptr), static_cast<void*>(&foreign), static_cast<void*>(&ownerless)}) {
    QXVideoFrameInfo info;
    EXPECT_EQ(Call(kQXFreeVideoFrame, handle), 0u);
    EXPECT_EQ(Call(kQXMapVideoFrame, handle, &info), 0u);
  }
  EXPECT_EQ(Call(kQXMakeVideoFrame, nullptr, nullptr), 0u);
}

}  // namespace
