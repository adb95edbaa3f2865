// Conversions between the C records of the interface and the engine's and
// platform frameworks' own types, and the engine's time arithmetic.
#pragma once
#include <cstdint>
#include <vector>

#include <boost/rational.hpp>

#include "corvane/RenderOptions.h"
#include "corvane/SourceInfo.h"
#include "tovcore/Geom.h"
#include "tovcore/Guid.h"
#include "tovmediatypes/MediaTypes.h"
#include "tovmediatypes/PixelFormat.h"
#include "tovmediatypes/VideoFrameHeader.h"
#include "vistarix/VistaroTypes.h"

namespace Vistarix {

using RatioTime = boost::rational<long long>;

_QXGUID ConvertGUID(const tovcore::utility::Guid& guid);
tovcore::utility::Guid ConvertGUID(const _QXGUID& guid);

// Normalises: a zero denominator raises boost::bad_rational, and so does a
// value whose normalised form does not fit 64 bits ({INT64_MIN, -1}).
RatioTime ConvertTime(const _QXTime64& time);
_QXTime64 ConvertTime(const RatioTime& time);

tovmediatypes::FrameRate ConvertFrameRate(const _QXRate64& rate);
_QXRate64 ConvertFrameRate(const tovmediatypes::FrameRate& rate);

tovcore::geom::RectT<int> ConvertRect(const QXRect& rect);
QXRect ConvertRect(const tovcore::geom::RectT<int>& rect);

tovmediatypes::PixelAspectRatio ConvertPAR(const _QXPixelAspectRatio& par);
_QXPixelAspectRatio ConvertPAR(const tovmediatypes::PixelAspectRatio& par);

void ConvertAudioChannelLayout(const QXAudioChannelLayout& layout,
                               std::vector<tovmediatypes::AudioChannelDescription>& out);
void ConvertAudioChannelLayout(const std::vector<tovmediatypes::AudioChannelDescription>& channels,
                               QXAudioChannelLayout& out);

QXPixelProperties ConvertPixelProperties(const tovmediatypes::PixelFormatProperties& word);
tovmediatypes::PixelFormatProperties ConvertPixelProperties(const QXPixelProperties& props);
// The pixel format that a set of C pixel properties names.
tovmediatypes::PixelFormat PixelFormatFromProperties(const QXPixelProperties& props);

void ConvertSourceInfo(const QXSourceInfo& in, corvane::SourceInfo& out);
void ConvertSourceInfo(const corvane::SourceInfo& in, QXSourceInfo& out);

void ConvertVideoRenderOptions(const corvane::VideoRenderOptions& in, QXVideoRenderOptions& out);
void ConvertVideoRenderOptions(const QXVideoRenderOptions& in, corvane::VideoRenderOptions& out);
bool operator==(const QXVideoRenderOptions& a, const QXVideoRenderOptions& b);

void VideoHeaderToInfo(const tovmediatypes::VideoFrameHeader& header, QXVideoFrameInfo& out);
// The row-order rule of frame descriptions: a packed format with the
// standard row order (bits 7-9 not 0, bits 10-11 0, bits 18-19 01).
bool SameRowOrder(tovmediatypes::PixelFormatProperties word);

// ---- time arithmetic of the interface ----
// Each raises boost::bad_rational for a zero denominator, a division by a
// zero time, or a result that does not fit 64 bits; `a` is then unchanged.
void TimeAdd(_QXTime64& a, const _QXTime64& b);
void TimeSubtract(_QXTime64& a, const _QXTime64& b);
void TimeMultiply(_QXTime64& a, const _QXTime64& b);
void TimeDivide(_QXTime64& a, const _QXTime64& b);
// Writes the 33-character text form "NNNNNNNNNNNNNNNN/DDDDDDDDDDDDDDDD" (no NUL).
void TimeArchive(char* out, const _QXTime64& time);
// Reads 33 characters of the text form, as read (not normalised).
_QXTime64 TimeUnarchive(const char* text);

}  // namespace Vistarix
