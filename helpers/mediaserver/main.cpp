// vistarix-mediaserver: opens media files for the engine and renders their
// frames and audio into shared memory. Started by the engine from its
// bundle's Helpers folder; serves that engine's one connection and exits
// when it closes.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "common/HelperServer.h"
#include "corvane/MediaServerProtocol.h"
#include "corvane/ProcessCoordination.h"
#include "mediaserver/MediaServer.h"
#include "tovcore/Threads.h"

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  tovcore::threads::SetCurrentThreadName("Media server");
  av_log_set_level(AV_LOG_FATAL);
  // Decoder threads per video renderer (VISTARIX_MEDIASERVER_THREADS; 0 or
  // unset: the decoder's own choice).
  const char* threads = std::getenv("VISTARIX_MEDIASERVER_THREADS");
  const int decoderThreads = threads ? std::max(0, std::min(64, std::atoi(threads))) : 0;
  processcoordination::InitializeClient();
  int exitCode = 0;
  {
    tovmarshal::MessageRegistrar registrar;
    vxmediaserver::MediaServer media(registrar, decoderThreads);
    vxhelper::HelperServer server(registrar, corvane::mediaserverprotocol::kHello,
                                  corvane::mediaserverprotocol::kProtocolVersion, u"vistarix-mediaserver");
    if (server.Start()) {
      // The engine's tag for this server's blocks follows the token.
      std::string line;
      corvane::mediaserverprotocol::BlockTag tag;
      if (std::getline(std::cin, line) && corvane::mediaserverprotocol::ReadBlockTagLine(line, tag))
        media.SetBlockTag(tag);
      server.Run(30000);
    } else {
      exitCode = 2;
    }
  }
  processcoordination::UninitializeClient();
  return exitCode;
}
