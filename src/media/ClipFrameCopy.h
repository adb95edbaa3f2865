// The frame copy a clip hands the host: the rows of a rendered frame block
// (the 128-byte version-6 header, then the pixels) copied out of the block,
// with the record that describes them. The block comes from another process
// or a still frame: its header is checked against the block before anything
// is sized or read through it.
//
// Plain functions and a value type; the caller's thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <vistarix/VistaroOutputOptions.h>
#include <vistarix/VistaroTypes.h>

#include "corvane/BinaryReference.h"

namespace Vistarix {

struct ClipFrameCopy {
  // rowBytes, width, height, aspect ratio, row order, dataSize and `pixels`
  // (pointing into `pixels` below); the rest zero.
  _QXGetFrameNotifyData record{};
  std::vector<uint8_t> pixels;
  // How the output look reads the pixels: 32-bit float for BGRX 4444 32f,
  // 8-bit otherwise.
  QXChannelBitDepth depth = kQXChannelBitDepth8u;
};

// Copies the frame of `block`: false, with the reason, when the block cannot
// be mapped or its header does not describe rows of a packed format of 1 to
// 16384 pixels a side that lie inside the block (row bytes at least the
// width's pixels, at most 2^31 - 1 bytes in all).
bool CopyFrameBlock(processcoordination::BinaryReference& block, ClipFrameCopy& out, std::string* why);

}  // namespace Vistarix
