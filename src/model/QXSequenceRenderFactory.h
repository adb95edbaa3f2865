// What a sequence asks of the render folder, which sits above the model:
// clip render options wrapping the media link's options, the sequence
// render sessions, and the player framework's player of a sequence. The
// render folder installs its factory when the library loads; a program that
// links no render folder makes sequences that render nothing.
//
// The slot is process-wide: any thread; its mutex is held only to copy the
// factory, which is called after it is let go.
#pragma once
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <vistarix/VistaroTypes.h>

#include "corvane/RenderOptions.h"

namespace tovplayer {
class Player;
}  // namespace tovplayer

namespace Vistarix {

class AudioSequenceRenderSession;
class ClipRenderOptions;
class QXSequence;
class VideoSequenceRenderSession;

class QXSequenceRenderFactory {
 public:
  using StatusCallback = boost::function<void(QXStatusEnum)>;

  virtual ~QXSequenceRenderFactory() = default;

  virtual boost::shared_ptr<ClipRenderOptions> MakeAudioOptions(const corvane::AudioRenderOptions& options) = 0;
  virtual boost::shared_ptr<ClipRenderOptions> MakeVideoOptions(const corvane::VideoRenderOptions& options) = 0;
  virtual boost::shared_ptr<VideoSequenceRenderSession> CreateVideoSession(
      const StatusCallback& callback, const boost::shared_ptr<QXSequence>& sequence,
      const boost::shared_ptr<ClipRenderOptions>& options) = 0;
  virtual boost::shared_ptr<AudioSequenceRenderSession> CreateAudioSession(
      const StatusCallback& callback, const boost::shared_ptr<QXSequence>& sequence,
      const boost::shared_ptr<ClipRenderOptions>& options, unsigned long requestSize) = 0;
  // The player of a sequence: its audio stream as master and, unless audio
  // only, a video stream.
  virtual boost::intrusive_ptr<tovplayer::Player> CreatePlayer(const boost::shared_ptr<QXSequence>& sequence,
                                                               bool audioOnly) = 0;

  // Installs the factory; an empty pointer removes it.
  static void Install(const boost::shared_ptr<QXSequenceRenderFactory>& factory);
  static boost::shared_ptr<QXSequenceRenderFactory> Get();
};

}  // namespace Vistarix
