// vistarix-encoder: the encoder application of an export. Started by the
// engine from its bundle's Helpers folder; serves that engine's one
// connection (its groups, output items, presets and reports) and exits when
// it closes.
#include <signal.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "common/HelperServer.h"
#include "corvane/EncoderProtocol.h"
#include "encoder/EncoderService.h"
#include "encoder/ExportJob.h"
#include "encoder/MediaWriter.h"
#include "tovcore/Threads.h"

namespace {

bool CanEncode(const vxencoder::EncoderPreset& preset) {
  for (const std::string* codec : {&preset.videoCodec, &preset.audioCodec}) {
    const char* name = vxencoder::EncoderOf(*codec);
    if (!name || !avcodec_find_encoder_by_name(name)) return false;
  }
  return true;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // A file that reaches the size limit fails its job, not the program.
  ::signal(SIGXFSZ, SIG_IGN);
  tovcore::threads::SetCurrentThreadName("Encoder");
  av_log_set_level(AV_LOG_FATAL);
  int exitCode = 0;
  {
    tovmarshal::MessageRegistrar registrar;
    vxencoder::EncoderService service(registrar, &CanEncode, &vxencoder::RunExportJob);
    vxhelper::HelperServer server(registrar, corvane::encoderprotocol::kHello,
                                  corvane::encoderprotocol::kEncoderVersion, u"vistarix-encoder");
    if (server.Start()) {
      server.Run(30000);
    } else {
      exitCode = 2;
    }
  }
  return exitCode;
}
