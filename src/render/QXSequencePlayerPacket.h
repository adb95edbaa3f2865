// The frame data of a sequence player's video stream: instead of pixels it
// carries the layer transaction of one frame (one update per track, keyed by
// layer name) and a 129-byte dummy frame (a version-6 header and one byte).
//
// Owned by the framework's video frame that carries it (shared pointer).
// Filled by its producer, then handed on; the display reads the transaction
// and never writes it.
#pragma once
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "model/QXLayerTransaction.h"
#include "tovplayer/Frames.h"

namespace Vistarix {

class QXSequencePlayerPacket : public tovplayer::VideoFrameData {
 public:
  static constexpr size_t kHeaderBytes = 129;

  // A fresh transaction for `root` and the dummy header (size 0 x 0).
  explicit QXSequencePlayerPacket(const boost::shared_ptr<QXRootLayer>& root);

  const tovmediatypes::VideoFrameHeader* GetVideoFrameHeader() const override;
  // The single data byte after the header.
  const uint8_t* GetVideoFrameBaseAddress() const override;
  // Releases the transaction; the packet then carries none.
  void Reset() override;

  // The frame's size, written into the header when the frame completes.
  void SetFrameSize(int32_t width, int32_t height);

  QXLayerTransactionPtr mTransaction;
  std::vector<uint8_t> mHeader;
};

}  // namespace Vistarix
