/*
 * Opens a local media file with libavformat, picks at most one video and one audio stream that
 * have a decoder, and reports on them from the demuxer's data. Open fills in the context and the
 * two stream indexes, where -1 means absent; Describe and MetadataText use the context without a
 * check, so they may be called only after Open has succeeded. StreamTimestamp stands apart from
 * the class: it turns a time in seconds into a stream's own time stamps, as a seek needs.
 */
#include "mediaserver/MediaFile.h"

#include <sys/stat.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
}

#include "tovcore/UTF.h"
#include "tovmediatypes/DisplayPixelFormats.h"

namespace vxmediaserver {
namespace {

using namespace tovmediatypes;

// Back and side pairs share the surround roles, so 5.1 reads the same with either; 7.1, which has
// both, gets each surround role twice. A position without a role here becomes Unused, which still
// holds its place in the channel order.
tovmediatypes::AudioChannelDescription ChannelRole(AVChannel c) {
  switch (c) {
    case AV_CHAN_FRONT_LEFT:
      return kAudioChannel_Left;
    case AV_CHAN_FRONT_RIGHT:
      return kAudioChannel_Right;
    case AV_CHAN_FRONT_CENTER:
      return kAudioChannel_Center;
    case AV_CHAN_LOW_FREQUENCY:
      return kAudioChannel_LFE;
    case AV_CHAN_BACK_LEFT:
    case AV_CHAN_SIDE_LEFT:
      return kAudioChannel_LeftSurround;
    case AV_CHAN_BACK_RIGHT:
    case AV_CHAN_SIDE_RIGHT:
      return kAudioChannel_RightSurround;
    default:
      return kAudioChannel_Unused;
  }
}

// The formats a stream decodes to most cheaply, best first; 8-bit BGRA last.
std::vector<PixelFormat> NativeFormats(const AVCodecParameters* p) {
  // A stream that names no matrix is judged by its height: 1080 lines count as 709, 576 as 601.
  const bool bt709 = p->color_space == AVCOL_SPC_BT709 || (p->color_space == AVCOL_SPC_UNSPECIFIED && p->height >= 720);
  const auto f = AVPixelFormat(p->format);
  // The J format means full range by itself, even if the stream's range field is unset.
  const bool full = p->color_range == AVCOL_RANGE_JPEG || f == AV_PIX_FMT_YUVJ420P;
  std::vector<PixelFormat> out;
  if (f == AV_PIX_FMT_YUV420P || f == AV_PIX_FMT_YUVJ420P) {
    out.push_back(bt709 ? (full ? kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709_FullRange
                                : kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709)
                        : (full ? kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601_FullRange
                                : kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601));
  } else if (f == AV_PIX_FMT_YUV422P || f == AV_PIX_FMT_UYVY422 || f == AV_PIX_FMT_YUYV422) {
    out.push_back(bt709 ? kPixelFormat_UYVY_422_8u_709 : kPixelFormat_UYVY_422_8u);
  } else if (f == AV_PIX_FMT_YUV444P) {
    out.push_back(bt709 ? kPixelFormat_VUYA_4444_8u_709 : kPixelFormat_VUYA_4444_8u);
  }
  // Added for every stream, so the list is never empty; a 10-bit source matches no branch above
  // and gets this entry alone.
  out.push_back(kPixelFormat_BGRA_4444_8u);
  return out;
}

// Goes byte by byte: the bytes of a multi-byte UTF-8 character are 0x80 or more and pass the
// unsigned comparison unchanged, where a signed char would look negative and be dropped.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Control characters have no place in XML 1.0 text.
        if (uint8_t(c) >= 0x20 || c == '\t' || c == '\n') out += c;
    }
  }
  return out;
}

}  // namespace

bool MediaFile::Open(const std::string& path, std::string& why) {
  struct stat st;
  // A link to a regular file passes, as stat follows it; a directory, pipe or device is refused
  // before libavformat tries to read it.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "file not found: " + path;
    return false;
  }
  mPath = path;
  AVDictionary* options = nullptr;
  // A local file, read by the file protocol only: neither the name nor the
  // contents (playlists, references) can make it open anything else.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // The prefix keeps a colon in the name from being read as a protocol: "a:b.mov" stays a file
  // name. Options that libavformat did not use are left in the dictionary, so it is freed on
  // success and failure alike.
  const int opened = avformat_open_input(&mContext, ("file:" + path).c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {
    mContext = nullptr;
    why = "not a media file: " + path;
    return false;
  }
  if (avformat_find_stream_info(mContext, nullptr) < 0) {
    why = "not a media file (no stream information): " + path;
    return false;
  }
  const int video = av_find_best_stream(mContext, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  // Cover pictures of music files are not video.
  if (video >= 0 && !(mContext->streams[video]->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
      avcodec_find_decoder(mContext->streams[video]->codecpar->codec_id) &&
      mContext->streams[video]->codecpar->width > 0 && mContext->streams[video]->codecpar->height > 0)
    mVideo = video;
  // Describe divides by the sample rate, so a stream with rate 0 must not be chosen.
  const int audio = av_find_best_stream(mContext, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (audio >= 0 && avcodec_find_decoder(mContext->streams[audio]->codecpar->codec_id) &&
      mContext->streams[audio]->codecpar->sample_rate >= 1000 &&
      mContext->streams[audio]->codecpar->sample_rate <= 768000 &&
      mContext->streams[audio]->codecpar->ch_layout.nb_channels > 0)
    mAudio = audio;
  if (mVideo < 0 && mAudio < 0) {
    why = "not a media file (no video or audio it can decode): " + path;
    return false;
  }
  return true;
}

// Closing also frees the streams, so an AVStream pointer taken from Context() must not outlive
// this object.
MediaFile::~MediaFile() {
  if (mContext) avformat_close_input(&mContext);
}

corvane::SourceInfo MediaFile::Describe() const {
  corvane::SourceInfo info;
  info.mName = tovcore::UTF8to16(mPath);
  std::string producer = mContext->iformat->long_name ? mContext->iformat->long_name : mContext->iformat->name;
  std::string codecs;
  info.mIsMedia = true;
  // In microseconds. An unknown duration is a negative marker, so the tests for <= 0 below fall
  // back to the video stream's length first, then to the audio's.
  int64_t duration = mContext->duration;
  if (mVideo >= 0) {
    AVStream* s = mContext->streams[mVideo];
    const AVCodecParameters* p = s->codecpar;
    info.mHasVideo = true;
    info.mFrameSize = tovcore::geom::RectT<int>(0, 0, p->width, p->height);
    AVRational fps = av_guess_frame_rate(mContext, s, nullptr);
    if (fps.num <= 0 || fps.den <= 0) fps = AVRational{30, 1};
    // Held as ticks per frame, hence the inverted fraction: 30000/1001 gives kTicksPerSecond x
    // 1001 / 30000, rounded to nearest. The fallback above keeps the divisor from being zero.
    info.mFrameRate = FrameRate(av_rescale(kTicksPerSecond, fps.den, fps.num));
    const AVRational par = av_guess_sample_aspect_ratio(mContext, s, nullptr);
    info.mPixelAspectRatio =
        (par.num > 0 && par.den > 0) ? PixelAspectRatio(uint32_t(par.num), uint32_t(par.den)) : PixelAspectRatio(1, 1);
    switch (p->field_order) {
      case AV_FIELD_TT:
      case AV_FIELD_TB:
        info.mNativeFieldType = kFieldType_UpperFirst;
        break;
      case AV_FIELD_BB:
      case AV_FIELD_BT:
        info.mNativeFieldType = kFieldType_LowerFirst;
        break;
      default:
        info.mNativeFieldType = kFieldType_Progressive;
    }
    info.mFieldType = info.mNativeFieldType;
    info.mPixelFormatList = NativeFormats(p);
    codecs += avcodec_get_name(p->codec_id);
    if (duration <= 0 && s->duration > 0) duration = av_rescale_q(s->duration, s->time_base, AV_TIME_BASE_Q);
  }
  if (mAudio >= 0) {
    AVStream* s = mContext->streams[mAudio];
    const AVCodecParameters* p = s->codecpar;
    info.mHasAudio = true;
    // Ticks per sample; adding half the divisor rounds to nearest. With 10 ticks a second and a
    // rate of 4, (10 + 2) / 4 gives 3, where plain division would give 2.
    info.mAudioSampleRate = FrameRate((kTicksPerSecond + p->sample_rate / 2) / p->sample_rate);
    const int n = std::min(p->ch_layout.nb_channels, 32);
    // A single channel is called mono whatever its position; ChannelRole would turn the usual
    // front centre into Center.
    if (n == 1) {
      info.mAudioChannelLayout = {kAudioChannel_Mono};
    } else {
      for (int i = 0; i < n; ++i)
        info.mAudioChannelLayout.push_back(ChannelRole(av_channel_layout_channel_from_index(&p->ch_layout, i)));
    }
    if (!codecs.empty()) codecs += ", ";
    codecs += avcodec_get_name(p->codec_id);
    if (duration <= 0 && s->duration > 0) duration = av_rescale_q(s->duration, s->time_base, AV_TIME_BASE_Q);
  }
  info.mMediaProducerDescription = tovcore::UTF8to16(producer + " (" + codecs + ")");
  info.mDuration = duration > 0 ? corvane::RationalTime(duration, AV_TIME_BASE) : corvane::RationalTime(0, 1);
  return info;
}

std::string MediaFile::MetadataText() const {
  std::string out =
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n <rdf:Description rdf:about=\"\">\n";
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(mContext->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
    const std::string key = e->key;
    // The comparison is case-sensitive, so a "Title" tag goes to the relation branch, which keeps
    // the key in the text as "Title=value".
    if (key == "title" || key == "artist" || key == "date" || key == "comment" || key == "copyright") {
      const char* dc = key == "artist"      ? "creator"
                       : key == "comment"   ? "description"
                       : key == "copyright" ? "rights"
                                            : key.c_str();
      out += "  <dc:" + std::string(dc) + ">" + Escape(e->value) + "</dc:" + dc + ">\n";
    } else {
      out += "  <dc:relation>" + Escape(key) + "=" + Escape(e->value) + "</dc:relation>\n";
    }
  }
  out += " </rdf:Description>\n</rdf:RDF>\n";
  return out;
}

// Example: 3/2 s in a stream with time base 1/90000 and start 1000 gives 3 x 90000 / (2 x 1) =
// 135000, plus 1000 = 136000. A fraction of a unit is cut off towards zero.
int64_t StreamTimestamp(const AVStream* stream, const corvane::RationalTime& time) {
  const int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
  // time x (1 / time base), in 128 bits so a large time cannot wrap.
  const __int128 num = __int128(time.numerator()) * stream->time_base.den;
  const __int128 den = __int128(time.denominator()) * stream->time_base.num;
  if (den == 0) return start;
  __int128 ts = num / den;
  // Stopping at half the 64-bit range leaves room to add the start time below without overflow.
  if (ts > INT64_MAX / 2) ts = INT64_MAX / 2;
  if (ts < INT64_MIN / 2) ts = INT64_MIN / 2;
  return int64_t(ts) + start;
}

}  // namespace vxmediaserver
