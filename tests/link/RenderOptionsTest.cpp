// Readers of video and audio render options and binary references.
#include <limits>

#include <gtest/gtest.h>

#include "WireTestUtil.h"
#include "link/WireRenderOptions.h"

using namespace tovcore::serialization;
using corvane::AudioRenderOptions;
using corvane::VideoRenderOptions;
using corvanemanager::processcoordinationprotocol::BinaryReferenceDescription;
using linktest::Read;

// Reading assigns every field checked here, even when its key is absent, so values set by the
// constructor must not be relied on after a read.
TEST(RenderOptionsWire, VideoOptionsFromAnEmptyObjectSetEveryField) {
  const VideoRenderOptions o = Read<VideoRenderOptions>("{}");
  EXPECT_EQ(o.GetRenderQuality(), 0u);
  EXPECT_EQ(o.GetFieldType(), 0);
  EXPECT_EQ(o.GetRegionOfInterest(), tovcore::geom::RectT<int>());
  EXPECT_TRUE(o.GetPixelFormats().empty());
  // An absent time step reads as 0/1. That differs from a time step that is present but has no
  // scale, which fails in VideoOptionsFailures.
  EXPECT_EQ(o.GetTimeStep(), boost::rational<long long>(0, 1));
  EXPECT_EQ(o.GetBounds(), std::make_pair(0, 0));
  // The constructor's downsample factors (1) do not survive: the wire's absent value is 0.
  EXPECT_EQ(o.GetDownsampleFactor(), std::make_pair(0, 0));
  EXPECT_FALSE(o.GetRenderGuideLayers());
  EXPECT_FALSE(o.GetRenderBackgroundColor());
  EXPECT_FALSE(o.GetUsePreviewFiles());
  EXPECT_TRUE(o.GetAppSpecificRenderOptionsJSONString().empty());
  EXPECT_TRUE(o.GetColorProfile().empty());
}

TEST(RenderOptionsWire, VideoOptionsAllKeys) {
  const VideoRenderOptions o = Read<VideoRenderOptions>(R"({
    "renderquality": 4, "fieldtype": 2, "regionofinterest": {"topleft": {"x": 1, "y": 2}, "size": {"x": 3, "y": 4}},
    "pixelformatlist": [{"fourcc": 1650943602, "properties": 262918}, {"fourcc": 7}], "timestep": {"value": 2, "scale": 60},
    "width": 1920, "height": -1080, "downsamplex": 2, "downsampley": 4, "renderguidelayers": true,
    "renderbackgroundcolor": true, "usepreviewfiles": true, "appspecificrenderoptionsstring": "{\u00e9}",
    "colorprofile": {"colorProfileName": "sRGB"}, "colorProfile": {"colorProfileName": "ignored"}})");
  EXPECT_EQ(o.GetRenderQuality(), 4u);
  EXPECT_EQ(o.GetFieldType(), 2);
  EXPECT_EQ(o.GetRegionOfInterest(), tovcore::geom::RectT<int>(1, 2, 3, 4));
  // The second format has no "properties" key and gets 0x3C000, not the 0 that other absent
  // numbers read as.
  EXPECT_EQ(o.GetPixelFormats(), (std::vector<tovmediatypes::PixelFormat>{{1650943602, 262918}, {7, 0x3C000}}));
  // 2/60 is reduced to 1/30 by the rational type, which is also why the second text below, with
  // 1/30, compares equal.
  EXPECT_EQ(o.GetTimeStep(), boost::rational<long long>(1, 30));
  EXPECT_EQ(o.GetBounds(), std::make_pair(1920, -1080));  // no range check
  EXPECT_EQ(o.GetDownsampleFactor(), std::make_pair(2, 4));
  EXPECT_TRUE(o.GetRenderGuideLayers() && o.GetRenderBackgroundColor() && o.GetUsePreviewFiles());
  EXPECT_EQ(o.GetAppSpecificRenderOptionsJSONString(), u"{\u00e9}");
  // Both spellings of the key are present with different names; the lower-case one is read.
  EXPECT_EQ(o.GetColorProfile().mName, "sRGB");
  // The same options with the time step in other terms and without the
  // ignored camel-case key compare equal.
  EXPECT_EQ(o, Read<VideoRenderOptions>(R"({
    "renderquality": 4, "fieldtype": 2, "regionofinterest": {"topleft": {"x": 1, "y": 2}, "size": {"x": 3, "y": 4}},
    "pixelformatlist": [{"fourcc": 1650943602, "properties": 262918}, {"fourcc": 7}], "timestep": {"value": 1, "scale": 30},
    "width": 1920, "height": -1080, "downsamplex": 2, "downsampley": 4, "renderguidelayers": true,
    "renderbackgroundcolor": true, "usepreviewfiles": true, "appspecificrenderoptionsstring": "{\u00e9}",
    "colorprofile": {"colorProfileName": "sRGB"}})"));
  // Guards the equality above: an operator that answered true for any pair would pass there but
  // fail here.
  EXPECT_NE(o, Read<VideoRenderOptions>("{}"));
}

TEST(RenderOptionsWire, VideoOptionsFailures) {
  // One key alone reads well, so the rows below fail for the kind of their value and not for the
  // keys they lack.
  EXPECT_EQ(Read<VideoRenderOptions>(R"({"width": 1920})").GetBounds().first, 1920);
  const char* bad[] = {R"({"width": 2.5})",
                       R"({"renderguidelayers": 1})",
                       R"({"pixelformatlist": {}})",
                       R"({"pixelformatlist": [1]})",
                       R"({"regionofinterest": 0})",
                       R"({"colorprofile": []})",
                       R"({"appspecificrenderoptionsstring": 1})",
                       "[]",
                       "null"};
  // Kinds are not converted: a fraction does not become an integer, nor 1 a boolean. The last two
  // rows are whole documents that are not objects.
  for (const char* text : bad) EXPECT_THROW(Read<VideoRenderOptions>(text), boost::bad_any_cast) << text;
  // The absent scale reads as 0, and a rational of 1/0 throws boost::bad_rational. A caller that
  // catches just bad_any_cast would miss it.
  EXPECT_THROW(Read<VideoRenderOptions>(R"({"timestep": {"value": 1}})"), boost::bad_rational);
}

TEST(RenderOptionsWire, AudioOptions) {
  // Absent and empty differ here. Without the key the rate has the largest tick count; with an
  // empty object it has 0 ticks.
  EXPECT_EQ(Read<AudioRenderOptions>("{}").GetSampleRate().GetTicks(), std::numeric_limits<long long>::max());
  EXPECT_EQ(Read<AudioRenderOptions>(R"({"audiosamplerate": {}})").GetSampleRate().GetTicks(), 0);
  const AudioRenderOptions o = Read<AudioRenderOptions>(
      R"({"audiosamplerate": {"ticksperframe": 5292000}, "audiochannellayout": [{"channellabel": 1}, {"channellabel": 2}],)"
      R"( "audiorenderquality": 3})");
  EXPECT_EQ(o.GetSampleRate().GetTicks(), 5292000);
  // Each channel is an object with a label; a bare number in the list is refused below.
  EXPECT_EQ(o.GetAudioChannelLayout(), (std::vector<tovmediatypes::AudioChannelDescription>{1, 2}));
  EXPECT_EQ(o.GetRenderQuality(), 3u);
  EXPECT_TRUE(Read<AudioRenderOptions>("{}").GetAudioChannelLayout().empty());
  EXPECT_THROW(Read<AudioRenderOptions>(R"({"audiochannellayout": [1]})"), boost::bad_any_cast);
  EXPECT_THROW(Read<AudioRenderOptions>(R"({"audiorenderquality": "high"})"), boost::bad_any_cast);
}

TEST(RenderOptionsWire, BinaryReference) {
  const BinaryReferenceDescription d =
      Read<BinaryReferenceDescription>(R"({"result": -1, "filename": "x", "size": 4096})");
  EXPECT_EQ(d.mResult, -1);
  EXPECT_EQ(d.mFileName, "x");
  EXPECT_EQ(d.mSize, 4096u);
  // -1 wraps to 2^64 - 1 instead of failing, so code that allocates or reads by mSize has to check
  // its range. mResult is signed and keeps its -1.
  EXPECT_EQ(Read<BinaryReferenceDescription>(R"({"size": -1})").mSize, 18446744073709551615ull);
  // The zero byte stays inside the name. The expected string is built with its length, 3, so the
  // comparison covers the byte after it.
  EXPECT_EQ(Read<BinaryReferenceDescription>(R"({"filename": "a\u0000b"})").mFileName, std::string("a\0b", 3));
  EXPECT_EQ(Read<BinaryReferenceDescription>("{}").mSize, 0u);
  // 1.0 is a whole number but of floating kind, and the kind decides.
  EXPECT_THROW(Read<BinaryReferenceDescription>(R"({"size": 1.0})"), boost::bad_any_cast);
  EXPECT_THROW(Read<BinaryReferenceDescription>("\"x\""), boost::bad_any_cast);
}
