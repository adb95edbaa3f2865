#include "corvane/MediaSource.h"

#include <cstring>
#include <limits>

#include "corvane/ProcessCoordination.h"
#include "tovcore/Trace.h"

namespace corvane {
namespace {

using tovcore::utility::Guid;

// The renderer's block, copied into a block of this process named from the
// request (the consumer finds it there by the request alone), or the
// failure under the request. The status `done` hears: 0, -6 or -1.
int32_t PublishAudioBlock(const Guid& request, const processcoordination::BinaryReferencePtr& data, int32_t status) {
  if (status == 0 && data) {
    void* from = data->MapIntoCurrentProcess();
    processcoordination::WritableBinaryReferencePtr block;
    bool published = false;
    if (from && processcoordination::GetWritableBinaryData(data->Size(), block, &request) && block) {
      if (void* to = block->MapIntoCurrentProcess()) {
        std::memcpy(to, from, size_t(data->Size()));
        block->UnmapFromCurrentProcess(to);
        published = processcoordination::PutCompletedBinaryData(request, block, false);
      }
    }
    if (from) data->UnmapFromCurrentProcess(from);
    if (published) return 0;
    TOV_TRACE("corvane", 2, "RenderAudio: the block of " << request.ToUTF8String() << " could not be published");
    // An unfinished block holds the request's name: it goes before the error takes it.
    block.reset();
    status = 1;
  }
  const int32_t code = status == -6 ? -6 : -1;
  processcoordination::PutBinaryDataGenerationError(request, code);
  return code;
}

}  // namespace

void AudioRenderer::RenderAudio(const RenderDone& done, const Guid& request) {
  const int64_t rate = GetSampleRateHz();
  int64_t block = 0;
  {
    std::lock_guard<std::mutex> lock(mNextMutex);
    block = mNextBlock++;
  }
  // The first sample of the block, in samples of the rate: exact, and with
  // no rational sum whose denominators could overflow.
  const __int128 first =
      rate > 0 ? __int128(rate) * mStart.numerator() / mStart.denominator() + __int128(block) * mRequestSize : 0;
  if (rate <= 0 || first < 0 || first > std::numeric_limits<int64_t>::max()) {
    const int32_t code = PublishAudioBlock(request, processcoordination::BinaryReferencePtr(), 1);
    done(request, processcoordination::BinaryReferencePtr(), code);
    return;
  }
  const RationalTime time(int64_t(first), rate);
  RenderAudioAtTime(
      [done](const Guid& guid, processcoordination::BinaryReferencePtr data, int32_t status) {
        const int32_t code = PublishAudioBlock(guid, data, status);
        data.reset();
        done(guid, processcoordination::BinaryReferencePtr(), code);
      },
      request, time);
}

}  // namespace corvane
