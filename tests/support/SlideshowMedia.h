// The realistic slideshow of tests/data/slideshow laid out in a folder with
// the media it names, made here: four photos of four coloured quadrants
// each, the warm and cool looks, a video and a music bed (with the ffmpeg
// program). A test that shows a photo can then check the quadrants' colours
// at chosen points of the picture.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/MediaFixtures.h"
#include "support/TestImages.h"

namespace slideshow {

// R, G, B of one quadrant of a photo.
struct Colour {
  uint8_t r, g, b;
};

enum Quadrant { kTopLeft, kTopRight, kBottomLeft, kBottomRight };

constexpr int kPhotoWidth = 640, kPhotoHeight = 480;
constexpr const char* kPhotos[] = {"beach", "city", "forest", "sunset"};

// The colours of photo `n` (0 is the first segment's), each channel far
// enough from the ends that a look that raises red keeps it in range.
inline Colour QuadrantColour(int n, Quadrant q) {
  static const Colour kBase[] = {{180, 40, 40}, {40, 160, 40}, {40, 40, 180}, {150, 150, 150}};
  const Colour c = kBase[q];
  return Colour{uint8_t(c.r - 10 * n), uint8_t(c.g + 10 * n), uint8_t(c.b)};
}

// The warm look raises red by this much; the cool look is the identity.
constexpr int kWarmRed = 40;

inline testimages::Bytes Look(int red) {
  testimages::Bytes look = testimages::IdentityLookPixels();
  for (size_t i = 0; i < look.size(); i += 3) look[i] = uint8_t(std::min(255, look[i] + red));
  return look;
}

// Writes show.json and its media under `folder`; false when something could
// not be made.
inline bool MakeSlideshow(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder / "photos");
  fs::create_directories(folder / "looks");
  fs::create_directories(folder / "video");
  fs::create_directories(folder / "music");
  std::ifstream in(std::string(VX_TEST_DATA_DIR) + "/slideshow/show.json");
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().empty()) return false;
  std::ofstream(folder / "show.json") << text.str();
  for (int n = 0; n < 4; ++n) {
    const testimages::Bytes pixels = testimages::MakePixels(kPhotoWidth, kPhotoHeight, 3, [n](int x, int y, int c) {
      const Colour q = QuadrantColour(n, Quadrant((y >= kPhotoHeight / 2 ? 2 : 0) + (x >= kPhotoWidth / 2 ? 1 : 0)));
      return c == 0 ? q.r : c == 1 ? q.g : q.b;
    });
    testimages::WriteFile((folder / "photos" / (std::string(kPhotos[n]) + ".jpg")).string(),
                          testimages::EncodeJPEG(kPhotoWidth, kPhotoHeight, 3, pixels));
  }
  testimages::WriteFile((folder / "looks/warm.png").string(), testimages::EncodePNG8(225, 15, 3, Look(kWarmRed)));
  testimages::WriteFile((folder / "looks/cool.png").string(), testimages::EncodePNG8(225, 15, 3, Look(0)));
  return MakeMedia("-f lavfi -i testsrc=size=640x360:rate=30 -t 4 -c:v mpeg4", folder / "video/waves.mov") &&
         MakeMedia("-f lavfi -i sine=frequency=440:duration=30 -c:a aac", folder / "music/bed.m4a");
}

}  // namespace slideshow
