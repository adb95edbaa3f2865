/*
 * Fills the dummy frame header word by word on construction, and SetFrameSize later adds the two
 * size words, while the frame's real content travels beside it in the layer transaction.
 */
#include "render/QXSequencePlayerPacket.h"

#include <cstring>

namespace Vistarix {

namespace {
// Goes through memcpy, so the byte vector needs no 4-byte alignment. There is no bounds check: the
// highest word written here, 8, ends at byte 35 of 129.
void SetWord(std::vector<uint8_t>& bytes, size_t word, uint32_t value) {
  std::memcpy(bytes.data() + 4 * word, &value, 4);
}
}  // namespace

QXSequencePlayerPacket::QXSequencePlayerPacket(const boost::shared_ptr<QXRootLayer>& root)
    : mTransaction(QXLayerTransaction::Create(root)), mHeader(kHeaderBytes, 0) {
  SetWord(mHeader, 0, tovmediatypes::VideoFrameHeader::kSize);
  SetWord(mHeader, 1, tovmediatypes::VideoFrameHeader::kVersion);
  SetWord(mHeader, 2, uint32_t(kHeaderBytes));
  SetWord(mHeader, 5, 0xFFFFFFFFu);
  SetWord(mHeader, 6, 0xFFFFFFFFu);
}

const tovmediatypes::VideoFrameHeader* QXSequencePlayerPacket::GetVideoFrameHeader() const {
  return reinterpret_cast<const tovmediatypes::VideoFrameHeader*>(mHeader.data());
}

const uint8_t* QXSequencePlayerPacket::GetVideoFrameBaseAddress() const {
  return mHeader.data() + GetVideoFrameHeader()->PixelOffset();
}

void QXSequencePlayerPacket::Reset() { mTransaction.reset(); }

void QXSequencePlayerPacket::SetFrameSize(int32_t width, int32_t height) {
  SetWord(mHeader, 7, uint32_t(width));
  SetWord(mHeader, 8, uint32_t(height));
}

}  // namespace Vistarix
