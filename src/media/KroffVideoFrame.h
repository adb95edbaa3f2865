// The video frame of the C interface: a frame block (the 128-byte version-6
// frame header, then the pixels) in shared binary data that the engine
// allocated for writing or received from the media link, or the same bytes
// in local memory for a frame that never leaves the process. The frame's
// address is the host's handle: its binding header is its first member.
//
// Frame block, little-endian 32-bit words as Make writes them:
//   0x00 128            0x04 6              0x08 block size (128 + pixels)
//   0x0C format name    0x10 properties     0x14-0x20 bounds 0, 0, w, h
//   0x24 field type     0x28 1              0x2C, 0x30 0
//   0x34 w  0x38 h      0x3C, 0x40 pixel aspect ratio
//   0x44 row bytes      0x48, 0x4C 0        0x50 w  0x54 h
//   0x58 0              0x5C extra bytes between header and pixels (0)
// The pixels start at 0x80 + the extra bytes. A header that the frame did not
// write is checked against the block's size before anything is read through
// it.
//
// Owned by whoever made it: the host between kQXMakeVideoFrame and
// kQXFreeVideoFrame (through the host-frame registry below), or the engine
// code that made it. One thread at a time uses a frame; the host-frame
// registry is process-wide, with a mutex of its own held only for one change
// or look-up.
#pragma once
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <vistarix/VistaroTypes.h>

#include "base/HandleHeader.h"
#include "corvane/BinaryReference.h"
#include "tovcore/Guid.h"
#include "tovmediatypes/VideoFrameHeader.h"

namespace Vistarix {

class VideoFrame {
 public:
  // A frame over received data: nothing mapped yet.
  explicit VideoFrame(const boost::shared_ptr<processcoordination::BinaryReference>& data);
  // A writable frame already mapped at `header`.
  VideoFrame(const boost::shared_ptr<processcoordination::WritableBinaryReference>& data,
             tovmediatypes::VideoFrameHeader* header);
  // A frame in local memory: a copy of `bytes` (header and pixels).
  explicit VideoFrame(const std::vector<char>& bytes);
  // Unmaps a mapped shared frame, then releases everything.
  ~VideoFrame();
  VideoFrame(const VideoFrame&) = delete;
  VideoFrame& operator=(const VideoFrame&) = delete;

  // A new writable shared frame for the description, mapped, with its header
  // written; null when the block cannot be allocated or mapped. Its block is
  // named from `name` when given (the request it answers, so that another
  // process finds it by the request), else from a fresh GUID.
  static VideoFrame* Make(const QXVideoFrameInfo& info, const tovcore::utility::Guid* name = nullptr);
  // The bytes of the block a shared frame of the description takes.
  static uint64_t BlockBytesOf(const QXVideoFrameInfo& info);
  // The same frame over `block` (one made for an earlier frame, say): null
  // when the block is not of BlockBytesOf(info) or cannot be mapped. The
  // header is written again; the pixels are the block's as they are.
  static VideoFrame* Make(const QXVideoFrameInfo& info,
                          const boost::shared_ptr<processcoordination::WritableBinaryReference>& block);
  // The same frame in zero-filled local memory; null when both width and
  // height are 0 or it is too large.
  static VideoFrame* MakeClientSideOnly(const QXVideoFrameInfo& info);
  // Wraps received data (never null).
  static VideoFrame* Make(const boost::shared_ptr<processcoordination::BinaryReference>& data);

  // Maps on demand, fills `info` from the header and answers the first
  // pixel; null when there is no block, mapping fails, or the header does
  // not fit the block.
  void* Map(QXVideoFrameInfo& info);
  void Map();
  // As Map(info), but null without mapping unless the frame is local or
  // holds a writable block.
  void* MapWritable(QXVideoFrameInfo& info);
  // Ends the mapping of a shared frame (a local frame stays mapped).
  void Unmap();
  // Unmaps, then hands a writable block to the peer as the completed result
  // of the request.
  void Publish(const tovcore::utility::Guid& request);

  BindingHeader* GetBindingHeader() { return mBindingHeader.Get(); }
  bool HasWritableData() const { return bool(mWritableData); }
  bool IsClientSideOnly() const { return mClientSideOnly; }
  const tovmediatypes::VideoFrameHeader* GetMappedHeader() const { return mMappedHeader; }

  // ---- the frames the host holds ----
  // Takes ownership of a frame handed to the host and answers its handle
  // (null for a null frame).
  static void* HandToHost(VideoFrame* frame);
  // The live host frame of a handle, pinned for the caller; empty for an
  // unknown or freed handle. The handle is never read through.
  static boost::shared_ptr<VideoFrame> FindHostFrame(const void* handle);
  // The host lets the frame go: it is destroyed when the last pin goes.
  // False for an unknown or already freed handle, which changes nothing.
  static bool ReleaseHostFrame(const void* handle);
  static size_t HostFrameCount();

 private:
  // Maps the block when not mapped; the header, or null. A header it did
  // not write itself is checked against the block's size first.
  tovmediatypes::VideoFrameHeader* MapHeader();
  void* FillInfo(QXVideoFrameInfo& info);

  HandleHeader mBindingHeader{this};
  boost::shared_ptr<processcoordination::WritableBinaryReference> mWritableData;
  boost::shared_ptr<processcoordination::BinaryReference> mData;
  tovmediatypes::VideoFrameHeader* mMappedHeader = nullptr;
  std::vector<char> mLocalBuffer;
  bool mClientSideOnly = false;
};

}  // namespace Vistarix
