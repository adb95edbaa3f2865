// The stream templates are built once here for both frame types, so every
// user links the same code.
#include "render/PlaybackStreamTemplate.h"
#include "render/PrefetchSource.h"
#include "render/StreamPrefetchQueue.h"
#include "render/VideoPlaybackStream.h"

namespace tovplayer {

template class PrefetchSource<AudioFrame*>;
template class PrefetchSource<VideoFrame*>;
template class StreamPrefetchQueue<AudioFrame*>;
template class StreamPrefetchQueue<VideoFrame*>;
template class PlaybackStreamTemplate<AudioFrame*>;
template class PlaybackStreamTemplate<VideoFrame*>;

}  // namespace tovplayer
