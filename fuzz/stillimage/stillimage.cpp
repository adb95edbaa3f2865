// A still image from a file a host or a document names: the decoder either
// refuses it or hands back 8-bit RGB or RGBA rows of exactly the size it
// says, and reads nothing outside the bytes it was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/StillImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input in memory of exactly its size, so that a read past it is seen.
  const std::vector<uint8_t> bytes(data, data + size);
  os::StillImage image;
  std::string why;
  if (!os::DecodeStillImage(bytes.data(), bytes.size(), &image, &why)) {
    if (why.empty() || image.width != 0 || !image.pixels.empty()) std::abort();
    return 0;
  }
  if (image.width <= 0 || image.height <= 0 || image.width > os::kMaxStillImageSide ||
      image.height > os::kMaxStillImageSide || (image.channels != 3 && image.channels != 4) ||
      image.pixels.size() != size_t(image.width) * size_t(image.height) * size_t(image.channels))
    std::abort();
  // Touch every byte, so that uninitialised or foreign memory would show.
  unsigned sum = 0;
  for (uint8_t b : image.pixels) sum += b;
  return int(sum & 0);
}
