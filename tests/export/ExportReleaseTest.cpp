// An export ends with the host's release, seen as a host sees it: the
// sample slideshow exported through the C functions, the real bundle and
// the encoder program, then the engine released in the middle of the
// export, with its render session freed first or never freed. When the
// release returns, no thread of the export still draws (a thread still
// compiling a program or drawing when the host exits can take the process
// down with it), and the host hears nothing more of the export (it may
// free what its callbacks use).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "export/ExportHost.h"
#include "export/SampleMedia.h"
#include "support/NotifyRecorder.h"
#include "support/ThreadNames.h"
#include "vistarix/Vistaro.h"

namespace fs = std::filesystem;
using namespace exporttest;

TEST(ExportRelease, NoDrawingThreadOutlivesTheHostsRelease) {
  const fs::path media = SampleMedia();
  ASSERT_FALSE(media.empty()) << "the sample media could not be made";
  const fs::path scratch = fs::temp_directory_path() / ("vx-release-" + std::to_string(::getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  std::ofstream(scratch / "small.preset") << kSmallPreset;
  const struct {
    const char* what;
    bool freeFirst;
  } rows[] = {{"the render session freed, then the engine released", true},
              {"the engine released with the export running", false}};
  // The hosts outlive their rows: a report that came after its release
  // would be counted, not written into freed memory.
  ExportHost hosts[2];
  size_t heard[2] = {0, 0};
  for (size_t row = 0; row < 2; ++row) {
    const auto& r = rows[row];
    ExportHost& host = hosts[row];
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(Vistaro_init());
    Recorder sessionNotes, openNotes, formatNotes;
    void* session = NewExportSession("vistarix-release-test", "release test", sessionNotes);
    ASSERT_NE(session, nullptr);
    const std::string documentPath = (media / "show.json").string();
    void* document = Vistaro_openFile(Text(U16(documentPath)), &Recorder::Proc, &openNotes);
    ASSERT_NE(document, nullptr);
    Note opened;
    ASSERT_TRUE(WaitForOpen(openNotes, opened));
    ASSERT_EQ(opened.status, kQXSuccess) << opened.Text();
    Note formats;
    ASSERT_TRUE(AskForFormats(formatNotes, formats));
    _QXGUID h264{};
    ASSERT_TRUE(FindFormat(formats, u"H.264 MP4", h264)) << "the encoder offers no H.264 MP4 format";

    ExportRequest request;
    request.document = document;
    request.format = h264;
    request.preset = (scratch / "small.preset").string();
    request.project = documentPath;
    request.output = (scratch / (std::string(r.freeFirst ? "freed" : "released") + ".mp4")).string();
    request.to = 20 * 30;
    ASSERT_NE(StartExport(host, request), nullptr);
    ASSERT_TRUE(host.WaitProgress());
    ASSERT_EQ(host.FinishedCount(), 0) << "the export ended before the engine could be released";
    EXPECT_LT(0u, ThreadsNamed("Kroff drawing")) << "the export draws on threads of its own";

    if (r.freeFirst) Vistaro_freeRenderSession(host.Handle());
    Vistaro_closeClip(document);
    Vistaro_shutdown(session);
    heard[row] = host.ReportCount();
    EXPECT_EQ(0u, ThreadsNamed("Kroff drawing"));
  }
  for (size_t row = 0; row < 2; ++row)
    EXPECT_EQ(heard[row], hosts[row].ReportCount()) << rows[row].what << ": a report after the release";
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
}
