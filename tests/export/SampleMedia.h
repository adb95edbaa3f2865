// The sample slideshow's media (scripts/sample-media) for the export tests,
// made once for every test process of the build and made again when the
// script changes.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "export/MovieProbe.h"

namespace exporttest {

// The folder of the media and the document; empty when they could not be
// made. The processes ctest runs at once take turns under a file lock.
inline std::filesystem::path SampleMedia() {
  namespace fs = std::filesystem;
  const fs::path build(VX_BUILD_DIR);
  const fs::path folder = build / "export-media";
  const int lock = ::open((build / "export-media.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return {};
  const fs::path script = fs::path(VX_TEST_DATA_DIR) / ".." / ".." / "scripts" / "sample-media";
  // The marker holds the script that made the media: media of an older
  // script are made again.
  const std::vector<uint8_t> maker = ReadBytes(script);
  bool made = fs::exists(folder / "made") && ReadBytes(folder / "made") == maker;
  if (!made) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    made = std::system((Quoted(script) + " " + Quoted(folder)).c_str()) == 0;
    if (made)
      std::ofstream(folder / "made", std::ios::binary)
          .write(reinterpret_cast<const char*>(maker.data()), long(maker.size()));
  }
  // The document as it stands in the source tree, in case it changed since.
  // It is put in place by a rename, because another test process may be
  // reading the one there: rewriting it in place would let that process read
  // half a document.
  std::error_code copied;
  const fs::path fresh = folder / ("show.json." + std::to_string(::getpid()));
  fs::copy_file(fs::path(VX_TEST_DATA_DIR) / "slideshow" / "show.json", fresh, fs::copy_options::overwrite_existing,
                copied);
  if (!copied) fs::rename(fresh, folder / "show.json", copied);
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return made && !copied ? folder : fs::path();
}

}  // namespace exporttest
