/*
 * Keeps a private copy of the host's output options and applies them to frames through an
 * interpolator. Storing only swaps the copy in and raises a changed flag; the interpolator is
 * built when GetInterpolator is next called, so several stores between two frames cost one build.
 * Both sides share mMutex, but copying the record, notifying the player and recolouring pixels
 * happen outside it.
 */
#include "model/QXOutputOptions.h"

#include <cstring>
#include <exception>

#include <boost/make_shared.hpp>

#include "tovcore/Trace.h"

namespace Vistarix {

bool IsValidOutputOptions(const _QXOutputOptions* options) {
  return options && options->headerSize == QX_OUTPUT_OPTIONS_HEADER_SIZE &&
         options->lookTableSize == QX_OUTPUT_OPTIONS_LOOK_TABLE_SIZE;
}

boost::shared_ptr<_QXOutputOptions> CopyOutputOptions(const _QXOutputOptions& options) {
  auto copy = boost::make_shared<_QXOutputOptions>();
  std::memset(copy.get(), 0, sizeof(_QXOutputOptions));
  std::memcpy(copy.get(), &options, QX_OUTPUT_OPTIONS_RECORD_LENGTH);
  return copy;
}

bool QXOutputOptionsHolder::SetOutputOptions(const _QXOutputOptions* options,
                                             const boost::function<void()>& tellPlayer) {
  if (!IsValidOutputOptions(options)) {
    TOV_TRACE("QXOutputOptions", 1,
              "SetOutputOptions: refused a record ("
                  << static_cast<const void*>(options) << ", header size " << (options ? options->headerSize : 0)
                  << ", table size " << (options ? options->lookTableSize : 0) << "); the earlier options stay");
    return false;
  }
  try {
    boost::shared_ptr<_QXOutputOptions> copy = CopyOutputOptions(*options);
    // Declared outside the locked block so that freeing the old options does not lengthen the time
    // the lock is held.
    boost::shared_ptr<_QXOutputOptions> previous;  // released after the lock
    {
      std::lock_guard<std::mutex> lock(mMutex);
      previous.swap(mOutputOptions);
      mOutputOptions = copy;
      mOutputOptionsChanged = true;
    }
  } catch (const std::exception& e) {
    TOV_TRACE("QXOutputOptions", 1, "SetOutputOptions: the options were not stored: " << e.what());
    return false;
  }
  // The options are already stored here, so a failing callback does not change the result: the
  // call still returns true.
  if (tellPlayer) {
    try {
      tellPlayer();
    } catch (const std::exception& e) {
      TOV_TRACE("QXOutputOptions", 1, "SetOutputOptions: the player did not take the options: " << e.what());
    } catch (...) {
      TOV_TRACE("QXOutputOptions", 1, "SetOutputOptions: the player did not take the options");
    }
  }
  return true;
}

boost::shared_ptr<_QXOutputOptions> QXOutputOptionsHolder::GetOutputOptions() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mOutputOptions;
}

boost::shared_ptr<QXInterpolator> QXOutputOptionsHolder::GetInterpolator() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mOutputOptions) return {};
  if (mOutputOptionsChanged || !mInterpolator) {
    // Building under the lock keeps a new store from slipping in between the build and the
    // clearing of the flag. The flag is cleared last, so if Create throws, the next call tries
    // again.
    mInterpolator = QXInterpolator::Create(mOutputOptions, {});
    mOutputOptionsChanged = false;
  }
  return mInterpolator;
}

void QXOutputOptionsHolder::ApplyVideoOutputOptions(QXPixelU8* pixels, unsigned int byteCount,
                                                    QXChannelBitDepth depth) {
  // This local reference keeps the interpolator alive for the whole frame, even if another thread
  // stores options and has a new one built meanwhile.
  const boost::shared_ptr<QXInterpolator> interpolator = GetInterpolator();
  if (interpolator) interpolator->Interpolate3D(pixels, byteCount, depth);
}

}  // namespace Vistarix
