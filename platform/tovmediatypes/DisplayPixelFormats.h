// The Y'CbCr pixel formats the display draws, besides the packed RGB formats
// of PixelFormat.h: packed 4:4:4 VUYA / VUYX, packed 4:2:2 UYVY / YUYV, and
// the 8-bit 4:2:0 planar formats with chroma stored by frame or by field.
//
// Property words follow PixelFormat.h. All are Y'CbCr (bit 0) 8-bit (type 1);
// bit 5 marks BT.709; bit 6 marks video range (clear for the "FullRange"
// formats). UYVY carries the reversed bit (chroma before luma) to tell it from
// YUYV. Planar formats have layout 0, subsampling 3 and the family 9 (MPEG-2
// chroma by field), 10 (MPEG-2 by frame), 11 (MPEG-4 by field) or 12 (MPEG-4
// by frame).
//
// Four-character names: "vuya"/"vuy7", "vuyx"/"vux7", "uyvy"/"uyv7",
// "yuyv"/"yuy7" (the 7 ones BT.709); planar formats "F26v": F field or P frame
// chroma, 2 or 4 for MPEG-2 or MPEG-4, 6 or 7 for BT.601 or BT.709, v video or
// f full range.
#pragma once
#include "tovmediatypes/PixelFormat.h"

namespace tovmediatypes {

namespace detail {
constexpr PixelFormatProperties YUVPacked(uint32_t layout, uint32_t subsampling, bool bt709, bool reversed) {
  return props::kYUV | props::Type(props::kType8u) | props::Layout(layout) | props::Subsampling(subsampling) |
         (bt709 ? props::k709 : 0) | props::kVideoRange | (reversed ? props::kReversed : 0) | props::kNamed;
}
constexpr PixelFormatProperties YUV420(uint32_t family, bool bt709, bool fullRange) {
  return props::kYUV | props::Type(props::kType8u) | props::Subsampling(3) | props::Family(family) |
         (bt709 ? props::k709 : 0) | (fullRange ? 0 : props::kVideoRange) | props::kNamed;
}
}  // namespace detail

// Packed 4:4:4, bytes V, U, Y, A (or X) in memory.
constexpr PixelFormat kPixelFormat_VUYA_4444_8u{FourCC("vuya"),
                                                detail::YUVPacked(props::kLayoutAlpha, 0, false, false)};
constexpr PixelFormat kPixelFormat_VUYA_4444_8u_709{FourCC("vuy7"),
                                                    detail::YUVPacked(props::kLayoutAlpha, 0, true, false)};
constexpr PixelFormat kPixelFormat_VUYX_4444_8u{FourCC("vuyx"),
                                                detail::YUVPacked(props::kLayoutNoAlpha, 0, false, false)};
constexpr PixelFormat kPixelFormat_VUYX_4444_8u_709{FourCC("vux7"),
                                                    detail::YUVPacked(props::kLayoutNoAlpha, 0, true, false)};
// Packed 4:2:2, two bytes a pixel: U Y V Y or Y U Y V.
constexpr PixelFormat kPixelFormat_UYVY_422_8u{FourCC("uyvy"),
                                               detail::YUVPacked(props::kLayoutNoAlpha, 1, false, true)};
constexpr PixelFormat kPixelFormat_UYVY_422_8u_709{FourCC("uyv7"),
                                                   detail::YUVPacked(props::kLayoutNoAlpha, 1, true, true)};
constexpr PixelFormat kPixelFormat_YUYV_422_8u{FourCC("yuyv"),
                                               detail::YUVPacked(props::kLayoutNoAlpha, 1, false, false)};
constexpr PixelFormat kPixelFormat_YUYV_422_8u_709{FourCC("yuy7"),
                                                   detail::YUVPacked(props::kLayoutNoAlpha, 1, true, false)};

// 4:2:0 planar, chroma stored by field.
constexpr PixelFormat kPixelFormat_YUV_420_MPEG2_FIELD_PICTURE_PLANAR_8u_601{FourCC("F26v"),
                                                                             detail::YUV420(9, false, false)};
constexpr PixelFormat kPixelFormat_YUV_420_MPEG2_FIELD_PICTURE_PLANAR_8u_601_FullRange{FourCC("F26f"),
                                                                                       detail::YUV420(9, false, true)};
constexpr PixelFormat kPixelFormat_YUV_420_MPEG2_FIELD_PICTURE_PLANAR_8u_709{FourCC("F27v"),
                                                                             detail::YUV420(9, true, false)};
constexpr PixelFormat kPixelFormat_YUV_420_MPEG2_FIELD_PICTURE_PLANAR_8u_709_FullRange{FourCC("F27f"),
                                                                                       detail::YUV420(9, true, true)};
constexpr PixelFormat kPixelFormat_YUV_420_MPEG4_FIELD_PICTURE_PLANAR_8u_601{FourCC("F46v"),
                                                                             detail::YUV420(11, false, false)};
constexpr PixelFormat kPixelFormat_YUV_420_MPEG4_FIELD_PICTURE_PLANAR_8u_601_FullRange{FourCC("F46f"),
                                                                                       detail::YUV420(11, false, true)};
constexpr PixelFormat kPixelFormat_YUV_420_MPEG4_FIELD_PICTURE_PLANAR_8u_709{FourCC("F47v"),
                                                                             detail::YUV420(11, true, false)};
constexpr PixelFormat kPixelFormat_YUV_420_MPEG4_FIELD_PICTURE_PLANAR_8u_709_FullRange{FourCC("F47f"),
                                                                                       detail::YUV420(11, true, true)};
// 4:2:0 planar, chroma stored by frame.
constexpr PixelFormat kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_601{FourCC("P26v"),
                                                                             detail::YUV420(10, false, false)};
constexpr PixelFormat kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_601_FullRange{FourCC("P26f"),
                                                                                       detail::YUV420(10, false, true)};
constexpr PixelFormat kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_709{FourCC("P27v"),
                                                                             detail::YUV420(10, true, false)};
constexpr PixelFormat kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_709_FullRange{FourCC("P27f"),
                                                                                       detail::YUV420(10, true, true)};
constexpr PixelFormat kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601{FourCC("P46v"),
                                                                             detail::YUV420(12, false, false)};
constexpr PixelFormat kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601_FullRange{FourCC("P46f"),
                                                                                       detail::YUV420(12, false, true)};
constexpr PixelFormat kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709{FourCC("P47v"),
                                                                             detail::YUV420(12, true, false)};
constexpr PixelFormat kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709_FullRange{FourCC("P47f"),
                                                                                       detail::YUV420(12, true, true)};

// The format a DV-compressed format (family 1 to 8) is decompressed into for
// display: packed 4:2:2 UYVY, BT.709 when the DV format carries bit 5.
PixelFormat SelectDVDecompressionFormat(const PixelFormat& dv);

// Registers every format above with the known formats (names and display
// names); safe to call any number of times from any thread.
void RegisterDisplayPixelFormats();

}  // namespace tovmediatypes
