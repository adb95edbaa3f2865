/*
 * Reads the render settings that arrive with a request, and the description of a shared binary
 * block; nothing here writes. The two option readers take the values out of the object into locals
 * first and call the setters afterwards, so a value of the wrong kind throws before any option is
 * set. Signed numbers from the wire are cast where a setter wants an unsigned one.
 */
#include "link/WireRenderOptions.h"

namespace tovcore {
namespace serialization {

corvane::VideoRenderOptions JSONConvert<corvane::VideoRenderOptions>::FromJSON(const boost::any& v) {
  corvane::VideoRenderOptions options;
  const JSONObject& o = AsObject(v);
  // Signed on the wire but cast to unsigned for the setter, so -1 would arrive there as
  // 4294967295.
  const int32_t quality = ExtractPropertyFromObject<int32_t>(o, "renderquality");
  const int32_t fieldType = ExtractPropertyFromObject<int32_t>(o, "fieldtype");
  const geom::RectT<int> region = ExtractPropertyFromObject<geom::RectT<int>>(o, "regionofinterest");
  // Each element goes through the PixelFormat reader, so an entry without "properties" gets
  // 0x3C000.
  const std::vector<tovmediatypes::PixelFormat> formats =
      ExtractPropertyFromObject<std::vector<tovmediatypes::PixelFormat>>(o, "pixelformatlist");
  // Kept as an exact fraction: a step such as 1001/30000 suffers no rounding.
  const boost::rational<long long> timeStep = ExtractPropertyFromObject<boost::rational<long long>>(o, "timestep");
  const int32_t width = ExtractPropertyFromObject<int32_t>(o, "width");
  const int32_t height = ExtractPropertyFromObject<int32_t>(o, "height");
  const int32_t downsampleX = ExtractPropertyFromObject<int32_t>(o, "downsamplex");
  const int32_t downsampleY = ExtractPropertyFromObject<int32_t>(o, "downsampley");
  const bool guideLayers = ExtractPropertyFromObject<bool>(o, "renderguidelayers");
  const bool background = ExtractPropertyFromObject<bool>(o, "renderbackgroundcolor");
  const bool previewFiles = ExtractPropertyFromObject<bool>(o, "usepreviewfiles");
  // Stays empty when the key is absent, and the setter below still receives it.
  std::u16string appSpecific;
  ExtractOptionalPropertyFromObjectGeneric(o, "appspecificrenderoptionsstring", appSpecific);
  // Lower case here, unlike the source description's "colorProfile".
  tovmediatypes::ColorProfile profile;
  ExtractOptionalPropertyFromObjectGeneric(o, "colorprofile", profile);

  // Every setter is called, so no field the wire carries keeps the
  // constructor's default.
  options.SetRenderQuality(static_cast<uint32_t>(quality));
  options.SetFieldType(fieldType);
  options.SetRegionOfInterest(region);
  options.SetPixelFormats(formats);
  options.SetTimeStep(timeStep);
  options.SetBounds(width, height);
  options.SetDownsampleFactor(downsampleX, downsampleY);
  options.SetRenderGuideLayers(guideLayers);
  options.SetRenderBackgroundColor(background);
  options.SetUsePreviewFiles(previewFiles);
  options.SetAppSpecificRenderOptionsJSONString(appSpecific);
  options.SetColorProfile(profile);
  return options;
}

corvane::AudioRenderOptions JSONConvert<corvane::AudioRenderOptions>::FromJSON(const boost::any& v) {
  corvane::AudioRenderOptions options;
  const JSONObject& o = AsObject(v);
  // The rate is a FrameRate, so the wire holds ticks per sample, not samples per second; a higher
  // rate means a smaller number.
  const tovmediatypes::FrameRate sampleRate = ExtractPropertyFromObject<tovmediatypes::FrameRate>(o, "audiosamplerate");
  // Has its own reader because a channel description is a plain number without a JSONConvert. A
  // missing key gives an empty layout.
  const std::vector<tovmediatypes::AudioChannelDescription> layout =
      Vistarix::link::ExtractAudioChannelLayout(o, "audiochannellayout");
  const int32_t quality = ExtractPropertyFromObject<int32_t>(o, "audiorenderquality");
  options.SetSampleRate(sampleRate);
  options.SetAudioChannelLayout(layout);
  options.SetRenderQuality(static_cast<uint32_t>(quality));
  return options;
}

// Does not judge mResult: a description that reports a failure is returned like any other, with
// name and size as sent. The result is signed, so negative codes keep their sign, and the 64-bit
// size can exceed 4 GiB.
corvanemanager::processcoordinationprotocol::BinaryReferenceDescription
JSONConvert<corvanemanager::processcoordinationprotocol::BinaryReferenceDescription>::FromJSON(const boost::any& v) {
  const JSONObject& o = AsObject(v);
  corvanemanager::processcoordinationprotocol::BinaryReferenceDescription description;
  description.mResult = ExtractPropertyFromObject<int32_t>(o, "result");
  description.mFileName = ExtractPropertyFromObject<std::string>(o, "filename");
  description.mSize = ExtractPropertyFromObject<uint64_t>(o, "size");
  return description;
}

}  // namespace serialization
}  // namespace tovcore
