/*
 * Turns a frame description into a sized block with a header, and gives access to the pixels of
 * blocks made here or received. The Make functions and MakeClientSideOnly compute the layout,
 * write the header and build a frame that is already mapped; a frame over received data stays
 * unmapped until MapHeader maps and checks it. Map and MapWritable both go through MapHeader,
 * which keeps the header pointer until Unmap clears it. Frames given to the host live in a locked
 * map keyed by handle, where a look-up shares ownership with the caller.
 */
#include "media/KroffVideoFrame.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "base/KroffTypes.h"
#include "base/SessionServices.h"
#include "corvane/ProcessCoordination.h"
#include "model/QXFrameHeader.h"
#include "tovcore/Trace.h"
#include "tovmediatypes/DisplayPixelFormats.h"
#include "tovmediatypes/MediaTypes.h"
#include "tovmediatypes/PixelFormat.h"

namespace Vistarix {

namespace {

using tovmediatypes::PixelFormat;
using tovmediatypes::VideoFrameHeader;

// What a description makes: the format, the pixel bytes and the row bytes.
struct MadeLayout {
  PixelFormat format;
  int32_t width = 0, height = 0;
  uint64_t pixelBytes = 0;
  // For a format that is not uncompressed this is the size of the whole pixel area, since there
  // are no rows to measure.
  int32_t rowBytes = 0;
};

MadeLayout LayoutOf(const QXVideoFrameInfo& info) {
  // Frames are made in every format the media link renders and the display
  // draws, also before any display has been set up.
  tovmediatypes::RegisterDisplayPixelFormats();
  MadeLayout l;
  const tovmediatypes::PixelFormatProperties word = ConvertPixelProperties(info.pixelProperties);
  const uint32_t name = tovmediatypes::GuessNameForProperties(word);
  // The name decides the properties: 0 accepts any, the invalid name gets the invalid set, and any
  // other name keeps the converted word with bits 18 and 19 replaced by 0x40000, the value the
  // row-bytes test below looks for.
  if (name == 0)
    l.format = PixelFormat(0, tovmediatypes::kPixelFormatProperties_Any);
  else if (name == tovmediatypes::kPixelFormatName_Invalid)
    l.format = PixelFormat(name, tovmediatypes::kPixelFormatProperties_Invalid);
  else
    l.format = PixelFormat(name, (word & ~0xC0000u) | 0x40000u);
  // Right and bottom serve as width and height, so the description's bounds must start at 0, 0;
  // left and top are not read.
  l.width = info.bounds.right;
  l.height = info.bounds.bottom;
  l.pixelBytes = tovmediatypes::PixelFormatSize(l.format, l.width, l.height);
  l.rowBytes = (l.format.properties & 0xFC000u) == 0x40000u
                   ? tovmediatypes::UncompressedPixelFormatRowBytes(l.format, l.width)
                   : int32_t(uint32_t(l.pixelBytes));
  return l;
}

// The one size rule for allocating, reusing and capping: 8,294,400 pixel bytes need a block of
// 8,294,528.
uint64_t BlockBytes(const MadeLayout& l) { return VideoFrameHeader::kSize + l.pixelBytes; }

void WriteHeader(void* block, const QXVideoFrameInfo& info, const MadeLayout& l) {
  const tovmediatypes::PixelAspectRatio par(info.pixelAspectNumerator, info.pixelAspectDenominator);
  WriteFrameHeader(*static_cast<VideoFrameHeader*>(block), uint32_t(BlockBytes(l)), l.format, l.width, l.height,
                   uint32_t(info.fieldType), par.GetNumerator(), par.GetDenominator(), l.rowBytes);
}

// A header this frame did not write: it must fit the block, and so must the
// pixel area that its row bytes and height describe, from 128 + the extra
// bytes on (whatever the version: that is where Map puts the pixels). Null
// when usable, otherwise why not.
const char* CheckReceivedHeader(const VideoFrameHeader* h, uint64_t available) {
  if (const char* why = CheckFrameHeader(h, available)) return why;
  if (h->rowBytes < 0) return "negative row bytes";
  const uint64_t first = uint64_t(VideoFrameHeader::kSize) + uint64_t(h->extraOffset);
  uint64_t bytes = uint64_t(h->rowBytes);
  // Only uncompressed formats multiply by the height; for others rowBytes already covers the whole
  // area. The product is taken in 64 bits, so two large 32-bit values cannot wrap.
  if (IsUncompressedFormat(h->formatProperties)) bytes *= uint64_t(h->boundsBottom > 0 ? h->boundsBottom : 0);
  // The first test must come first: it keeps available - first from wrapping below zero. In a
  // block of 1,128 bytes with no extra bytes, first is 128 and at most 1,000 pixel bytes pass.
  if (first > available || bytes > available - first) return "pixels beyond the block";
  return nullptr;
}

// The frames the host holds, by handle. Never destroyed, so that frames
// freed at exit find it.
struct HostFrames {
  std::mutex mutex;
  std::map<const void*, boost::shared_ptr<VideoFrame>> frames;
};
HostFrames& TheHostFrames() {
  static HostFrames* h = new HostFrames;
  return *h;
}

}  // namespace

VideoFrame::VideoFrame(const boost::shared_ptr<processcoordination::BinaryReference>& data) : mData(data) {}

VideoFrame::VideoFrame(const boost::shared_ptr<processcoordination::WritableBinaryReference>& data,
                       VideoFrameHeader* header)
    : mWritableData(data), mMappedHeader(header) {}

VideoFrame::VideoFrame(const std::vector<char>& bytes) : mLocalBuffer(bytes), mClientSideOnly(true) {
  // The pointer leads into this frame's own copy, not the caller's vector. A buffer shorter than a
  // header leaves it null, and then every Map call answers null.
  if (mLocalBuffer.size() >= VideoFrameHeader::kSize)
    mMappedHeader = reinterpret_cast<VideoFrameHeader*>(mLocalBuffer.data());
}

VideoFrame::~VideoFrame() { Unmap(); }

VideoFrame* VideoFrame::Make(const QXVideoFrameInfo& info, const tovcore::utility::Guid* name) {
  const MadeLayout l = LayoutOf(info);
  processcoordination::WritableBinaryReferencePtr block;
  if (!processcoordination::GetWritableBinaryData(BlockBytes(l), block, name) || !block) {
    TOV_TRACE("VideoFrame", 1, "VideoFrame::Make: no block of " << BlockBytes(l) << " bytes");
    return nullptr;
  }
  void* base = block->MapIntoCurrentProcess();
  if (!base) return nullptr;
  WriteHeader(base, info, l);
  return new VideoFrame(block, static_cast<VideoFrameHeader*>(base));
}

uint64_t VideoFrame::BlockBytesOf(const QXVideoFrameInfo& info) { return BlockBytes(LayoutOf(info)); }

VideoFrame* VideoFrame::Make(const QXVideoFrameInfo& info,
                             const boost::shared_ptr<processcoordination::WritableBinaryReference>& block) {
  const MadeLayout l = LayoutOf(info);
  // The size must match exactly; a larger block is refused too, since the header written below
  // records the computed size as the block's.
  if (!block || block->Size() != BlockBytes(l)) return nullptr;
  void* base = block->MapIntoCurrentProcess();
  if (!base) return nullptr;
  WriteHeader(base, info, l);
  return new VideoFrame(block, static_cast<VideoFrameHeader*>(base));
}

VideoFrame* VideoFrame::MakeClientSideOnly(const QXVideoFrameInfo& info) {
  // Only an empty size in both directions is refused here; 0 x 10 goes on to the layout.
  if (info.bounds.right == 0 && info.bounds.bottom == 0) return nullptr;
  const MadeLayout l = LayoutOf(info);
  // Local frames obey the same cap as shared ones.
  if (BlockBytes(l) > processcoordination::kMaxBinaryDataBytes) return nullptr;
  std::vector<char> bytes;
  try {
    bytes.assign(size_t(BlockBytes(l)), 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  WriteHeader(bytes.data(), info, l);
  return new VideoFrame(bytes);
}

VideoFrame* VideoFrame::Make(const boost::shared_ptr<processcoordination::BinaryReference>& data) {
  return new VideoFrame(data);
}

VideoFrameHeader* VideoFrame::MapHeader() {
  // A header already mapped is returned without another check, so writers that map the block
  // themselves pay nothing here. After Unmap, even a block this frame wrote is checked again.
  if (mMappedHeader) return mMappedHeader;
  if (mClientSideOnly) return nullptr;
  processcoordination::BinaryReference* block =
      mWritableData ? static_cast<processcoordination::BinaryReference*>(mWritableData.get()) : mData.get();
  if (!block) return nullptr;
  auto* header = static_cast<VideoFrameHeader*>(block->MapIntoCurrentProcess());
  if (!header) return nullptr;
  if (const char* why = CheckReceivedHeader(header, block->Size())) {
    TOV_TRACE("VideoFrame", 1, "VideoFrame::Map: refused the frame block: " << why);
    // The refused mapping is undone and mMappedHeader stays null, so nothing is left mapped and a
    // later call tries afresh.
    block->UnmapFromCurrentProcess(header);
    return nullptr;
  }
  mMappedHeader = header;
  return header;
}

void* VideoFrame::FillInfo(QXVideoFrameInfo& info) {
  VideoFrameHeader* header = MapHeader();
  // On failure `info` is left untouched, so callers must test the returned pointer before reading
  // it.
  if (!header) return nullptr;
  VideoHeaderToInfo(*header, info);
  const uint32_t offset = VideoFrameHeader::kSize + header->extraOffset;
  return reinterpret_cast<uint8_t*>(header) + offset;
}

void* VideoFrame::Map(QXVideoFrameInfo& info) { return FillInfo(info); }

void VideoFrame::Map() { MapHeader(); }

void* VideoFrame::MapWritable(QXVideoFrameInfo& info) {
  if (!mClientSideOnly && !mWritableData) return nullptr;
  return FillInfo(info);
}

void VideoFrame::Unmap() {
  // A local frame keeps its header pointer because MapHeader could not restore it: there is no
  // block to map again.
  if (mClientSideOnly || !mMappedHeader) return;
  processcoordination::BinaryReference* block =
      mWritableData ? static_cast<processcoordination::BinaryReference*>(mWritableData.get()) : mData.get();
  if (block) block->UnmapFromCurrentProcess(mMappedHeader);
  // Cleared so that the destructor, or a second Unmap, does not unmap the same address twice.
  mMappedHeader = nullptr;
}

void VideoFrame::Publish(const tovcore::utility::Guid& request) {
  // The mapping ends before the peer is given the block. For local or received frames nothing is
  // handed over.
  Unmap();
  if (mWritableData) processcoordination::PutCompletedBinaryData(request, mWritableData, false);
}

// ---- the frames the host holds ----

void* VideoFrame::HandToHost(VideoFrame* frame) {
  if (!frame) return nullptr;
  // Ownership is taken before the map is touched, so a failed insertion still frees the frame. The
  // pointer passed in must have no other owner.
  const boost::shared_ptr<VideoFrame> owned(frame);
  HostFrames& h = TheHostFrames();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.frames[frame->GetBindingHeader()] = owned;
  return frame->GetBindingHeader();
}

boost::shared_ptr<VideoFrame> VideoFrame::FindHostFrame(const void* handle) {
  HostFrames& h = TheHostFrames();
  std::lock_guard<std::mutex> lock(h.mutex);
  const auto it = h.frames.find(handle);
  return it == h.frames.end() ? boost::shared_ptr<VideoFrame>() : it->second;
}

bool VideoFrame::ReleaseHostFrame(const void* handle) {
  boost::shared_ptr<VideoFrame> gone;
  HostFrames& h = TheHostFrames();
  std::lock_guard<std::mutex> lock(h.mutex);
  const auto it = h.frames.find(handle);
  if (it == h.frames.end()) return false;
  // The reference is moved out first, so erase drops only an empty pointer while the lock is held.
  gone.swap(it->second);
  h.frames.erase(it);
  // `gone` is declared before the lock: the frame goes after it is let go.
  return true;
}

// Counts what the host still holds; a released frame that a caller keeps pinned is no longer
// included.
size_t VideoFrame::HostFrameCount() {
  HostFrames& h = TheHostFrames();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.frames.size();
}

}  // namespace Vistarix
