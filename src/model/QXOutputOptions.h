// Where a clip or sequence keeps its output options (a colour look) and the
// interpolator made from them, with the lock that guards both: options are
// stored on the host's thread (or the thread that decoded a look image) while
// frames are recoloured on the sequence or session executor.
//
// Owned by its clip or sequence (a member). Any thread: mMutex guards the
// options, their changed flag and the interpolator, and is held only to
// store options or to take the interpolator for one frame.
#pragma once
#include <mutex>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <vistarix/VistaroOutputOptions.h>

#include "model/QXInterpolator.h"

namespace Vistarix {

// True when a host record may be copied: not null, header size 24 and look
// table size 10125. The record is then QX_OUTPUT_OPTIONS_RECORD_LENGTH bytes.
bool IsValidOutputOptions(const _QXOutputOptions* options);
// A private copy of a valid record (the record's 10148 bytes, zero padding
// after them); throws std::bad_alloc.
boost::shared_ptr<_QXOutputOptions> CopyOutputOptions(const _QXOutputOptions& options);

class QXOutputOptionsHolder {
 public:
  // Stores a copy of `options` and marks them changed, under the lock; then,
  // with the lock released, calls `tellPlayer` (when given) so that a player
  // that reads the options back under the same lock cannot deadlock. A
  // refused record (see IsValidOutputOptions) or a failed copy is traced and
  // keeps the earlier options; an exception from `tellPlayer` is traced and
  // swallowed. False when nothing was stored.
  bool SetOutputOptions(const _QXOutputOptions* options, const boost::function<void()>& tellPlayer = {});
  // The stored options, empty when none; the pointer is copied under the lock.
  boost::shared_ptr<_QXOutputOptions> GetOutputOptions() const;
  // The interpolator of the stored options (rebuilt under the lock when the
  // options changed since the last call), empty when there are none.
  boost::shared_ptr<QXInterpolator> GetInterpolator();
  // Applies the stored look to a frame in place; without options the frame
  // is left as it is. The lock is held only to take the interpolator.
  void ApplyVideoOutputOptions(QXPixelU8* pixels, unsigned int byteCount, QXChannelBitDepth depth);

 private:
  mutable std::mutex mMutex;
  boost::shared_ptr<_QXOutputOptions> mOutputOptions;
  bool mOutputOptionsChanged = false;
  boost::shared_ptr<QXInterpolator> mInterpolator;
};

}  // namespace Vistarix
