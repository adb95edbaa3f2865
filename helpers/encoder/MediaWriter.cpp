#include "encoder/MediaWriter.h"

#include <vector>

#include "encoder/PictureFit.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace vxencoder {

const char* EncoderOf(const std::string& codec) {
  if (codec == "h264") return "libx264";
  if (codec == "vp9") return "libvpx-vp9";
  if (codec == "aac") return "aac";
  if (codec == "opus") return "libopus";
  return nullptr;
}

namespace {

// The converter's threads (its slices): enough that the conversion keeps
// ahead of the encoder, few enough to leave the encoder its processors.
constexpr int kConverterThreads = 4;

// Whether the preset asks for a sound track.
bool WantsAudio(const EncoderPreset& preset) {
  return !preset.audioCodec.empty() && preset.audioSampleRate > 0 && preset.audioChannels > 0;
}

std::string AVText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(error, text, sizeof text);
  return text;
}

}  // namespace

struct MediaWriter::Impl {
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  AVStream* videoStream = nullptr;
  AVStream* audioStream = nullptr;
  SwsContext* scaler = nullptr;
  SwrContext* resampler = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVFrame* picture = nullptr;
  AVFrame* source = nullptr;  // the frame in the shared block, borrowed for one conversion
  AVFrame* inner = nullptr;   // the part of the picture the frame fills, when bars frame it
  int scalerWidth = 0, scalerHeight = 0;
  PictureRect fit;  // where the scaler writes in the picture
  AVFrame* sound = nullptr;
  AVPacket* packet = nullptr;
  int64_t videoFrames = 0;
  int64_t audioSamples = 0;
  bool headerWritten = false;
  bool finished = false;
  bool writeFailed = false;

  ~Impl() {
    if (format && headerWritten && !finished) av_write_trailer(format);
    if (format && format->pb) avio_closep(&format->pb);
    avformat_free_context(format);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    sws_freeContext(scaler);
    swr_free(&resampler);
    if (fifo) av_audio_fifo_free(fifo);
    av_frame_free(&picture);
    av_frame_free(&source);
    av_frame_free(&inner);
    av_frame_free(&sound);
    av_packet_free(&packet);
  }

  // ---- opening, step by step (MediaWriter::Open) ----

  // The container's muxer for the file.
  bool MakeContainer(const std::string& path, const EncoderPreset& preset, std::string& why) {
    const char* container = preset.container == "webm" ? "webm" : "mp4";
    const int r = avformat_alloc_output_context2(&format, nullptr, container, path.c_str());
    if (r < 0 || !format) {
      why = "no " + std::string(container) + " muxer";
      return false;
    }
    return true;
  }

  // The packet and the frames every write reuses.
  bool AllocateFrames(std::string& why) {
    packet = av_packet_alloc();
    picture = av_frame_alloc();
    source = av_frame_alloc();
    sound = av_frame_alloc();
    if (!packet || !picture || !source || !sound) {
      why = "no memory for the encoder's packet and frames";
      return false;
    }
    return true;
  }

  // The preset's video encoder, its stream and the picture it encodes from.
  bool OpenVideo(const EncoderPreset& preset, std::string& why) {
    const char* name = EncoderOf(preset.videoCodec);
    const AVCodec* codec = name ? avcodec_find_encoder_by_name(name) : nullptr;
    if (!codec) {
      why = "no video encoder for " + preset.videoCodec;
      return false;
    }
    if (preset.width <= 0 || preset.height <= 0) {
      why = "video size " + std::to_string(preset.width) + " x " + std::to_string(preset.height) + " is not positive";
      return false;
    }
    if (preset.frameRate <= 0) {
      why = "video frame rate " + std::to_string(preset.frameRate.numerator()) + "/" +
            std::to_string(preset.frameRate.denominator()) + " is not positive";
      return false;
    }
    video = avcodec_alloc_context3(codec);
    if (!video) {
      why = "no memory for the video encoder";
      return false;
    }
    ConfigureVideo(preset);
    AVDictionary* options = nullptr;
    if (preset.videoCodec == "h264") av_dict_set(&options, "preset", "veryfast", 0);
    if (preset.videoCodec == "vp9") av_dict_set(&options, "deadline", "realtime", 0);
    const int r = avcodec_open2(video, codec, &options);
    av_dict_free(&options);
    if (r < 0) {
      why = "video encoder: " + AVText(r);
      return false;
    }
    videoStream = AddStream(video, why);
    if (!videoStream) return false;
    picture->format = video->pix_fmt;
    picture->width = video->width;
    picture->height = video->height;
    if (av_frame_get_buffer(picture, 0) < 0) {
      why = "picture buffer";
      return false;
    }
    return true;
  }

  void ConfigureVideo(const EncoderPreset& preset) {
    video->width = preset.width;
    video->height = preset.height;
    video->pix_fmt = AV_PIX_FMT_YUV420P;
    // Tagged so that players show the colours the engine rendered: the
    // converter writes BT.709 in limited range (see Scaler).
    video->color_primaries = AVCOL_PRI_BT709;
    video->color_trc = AVCOL_TRC_BT709;
    video->colorspace = AVCOL_SPC_BT709;
    video->color_range = AVCOL_RANGE_MPEG;
    video->time_base = AVRational{int(preset.frameRate.denominator()), int(preset.frameRate.numerator())};
    video->framerate = AVRational{int(preset.frameRate.numerator()), int(preset.frameRate.denominator())};
    video->gop_size = int(2 * preset.frameRate.numerator() / preset.frameRate.denominator());
    if (preset.videoBitRate > 0) video->bit_rate = preset.videoBitRate;
    video->thread_count = 0;  // the encoder's own choice: one per processor
    if (GlobalHeader()) video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }

  // The preset's audio encoder, its stream, the converter from interleaved
  // floats to the encoder's sample format and the queue of whole frames.
  bool OpenAudio(const EncoderPreset& preset, std::string& why) {
    const char* name = EncoderOf(preset.audioCodec);
    const AVCodec* codec = name ? avcodec_find_encoder_by_name(name) : nullptr;
    if (!codec) {
      why = "no audio encoder for " + preset.audioCodec;
      return false;
    }
    audio = avcodec_alloc_context3(codec);
    if (!audio) {
      why = "no memory for the audio encoder";
      return false;
    }
    audio->sample_rate = preset.audioSampleRate;
    audio->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&audio->ch_layout, preset.audioChannels);
    audio->time_base = AVRational{1, preset.audioSampleRate};
    if (preset.audioBitRate > 0) audio->bit_rate = preset.audioBitRate;
    if (GlobalHeader()) audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int r = avcodec_open2(audio, codec, nullptr);
    if (r < 0) {
      why = "audio encoder: " + AVText(r);
      return false;
    }
    audioStream = AddStream(audio, why);
    if (!audioStream) return false;
    if (swr_alloc_set_opts2(&resampler, &audio->ch_layout, audio->sample_fmt, audio->sample_rate, &audio->ch_layout,
                            AV_SAMPLE_FMT_FLT, audio->sample_rate, 0, nullptr) < 0 ||
        !resampler || swr_init(resampler) < 0) {
      why = "audio converter";
      return false;
    }
    fifo = av_audio_fifo_alloc(audio->sample_fmt, preset.audioChannels, 4096);
    if (!fifo) {
      why = "no memory for the audio queue";
      return false;
    }
    return true;
  }

  // The file itself and the container's header.
  bool OpenFile(const std::string& path, std::string& why) {
    int r = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) {
      why = "cannot open " + path + ": " + AVText(r);
      writeFailed = true;
      return false;
    }
    r = avformat_write_header(format, nullptr);
    if (r < 0 || format->pb->error < 0) {
      why = "header: " + AVText(r < 0 ? r : format->pb->error);
      writeFailed = format->pb->error < 0;
      return false;
    }
    headerWritten = true;
    return true;
  }

  // Whether the container wants the codecs' headers once, not in the stream.
  bool GlobalHeader() const { return (format->oformat->flags & AVFMT_GLOBALHEADER) != 0; }

  // Sends a frame (null: flush) and writes every packet that comes out.
  bool Encode(AVCodecContext* codec, AVStream* stream, AVFrame* frame, std::string& why) {
    int r = avcodec_send_frame(codec, frame);
    if (r < 0) {
      why = "encoding: " + AVText(r);
      return false;
    }
    for (;;) {
      r = avcodec_receive_packet(codec, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) {
        why = "encoding: " + AVText(r);
        return false;
      }
      // A picture lasts one frame (the video time base): the container's
      // length then ends after the last frame, not at its start.
      if (codec == video && packet->duration <= 0) packet->duration = 1;
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      r = av_interleaved_write_frame(format, packet);
      if (r < 0 || format->pb->error < 0) {
        why = "writing: " + AVText(r < 0 ? r : format->pb->error);
        writeFailed = true;
        return false;
      }
    }
  }

  // A stream of the file for an opened encoder, with its time base and
  // parameters.
  AVStream* AddStream(AVCodecContext* codec, std::string& why) {
    AVStream* stream = avformat_new_stream(format, nullptr);
    if (!stream) {
      why = "no room for a stream";
      return nullptr;
    }
    stream->time_base = codec->time_base;
    const int r = avcodec_parameters_from_context(stream->codecpar, codec);
    if (r < 0) {
      why = "stream parameters: " + AVText(r);
      return nullptr;
    }
    return stream;
  }

  // The converter from a `width` x `height` BGRA frame to the encoder's
  // picture, made again when the frame size changes. It works in slices on
  // threads of its own: on one thread the conversion of a 1080p frame
  // takes as long as the encoder's share of it.
  bool Scaler(int width, int height) {
    if (scaler && width == scalerWidth && height == scalerHeight) return true;
    sws_freeContext(scaler);
    scaler = sws_alloc_context();
    if (!scaler) return false;
    av_opt_set_int(scaler, "srcw", width, 0);
    av_opt_set_int(scaler, "srch", height, 0);
    av_opt_set_int(scaler, "src_format", AV_PIX_FMT_BGRA, 0);
    // A frame of another aspect keeps its own, between black bars.
    fit = FitPicture(width, height, video->width, video->height);
    av_opt_set_int(scaler, "dstw", fit.width, 0);
    av_opt_set_int(scaler, "dsth", fit.height, 0);
    av_opt_set_int(scaler, "dst_format", video->pix_fmt, 0);
    av_opt_set_int(scaler, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(scaler, "threads", kConverterThreads, 0);
    if (sws_init_context(scaler, nullptr, nullptr) < 0) {
      sws_freeContext(scaler);
      scaler = nullptr;
      return false;
    }
    // Full-range RGB into limited-range BT.709 YUV, the colour description
    // the stream is tagged with; the converter's default matrix is BT.601.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(scaler, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    source->format = AV_PIX_FMT_BGRA;
    source->width = scalerWidth = width;
    source->height = scalerHeight = height;
    return true;
  }

  // Where the scaler writes: the picture, or when the frame's aspect
  // differs, the part of it that the frame fills (a view that shares the
  // picture's buffer) after the picture has been made black.
  AVFrame* FramedPicture() {
    if (fit == PictureRect{0, 0, video->width, video->height}) return picture;
    if (!inner) inner = av_frame_alloc();
    if (!inner) return picture;
    const ptrdiff_t lines[4] = {picture->linesize[0], picture->linesize[1], picture->linesize[2], picture->linesize[3]};
    av_image_fill_black(picture->data, lines, AVPixelFormat(picture->format), AVCOL_RANGE_MPEG, picture->width,
                        picture->height);
    inner->format = picture->format;
    inner->width = fit.width;
    inner->height = fit.height;
    // 4:2:0: the colour planes are half the size in each direction.
    inner->data[0] = picture->data[0] + int64_t(fit.y) * picture->linesize[0] + fit.x;
    for (int plane = 1; plane <= 2; ++plane)
      inner->data[plane] = picture->data[plane] + int64_t(fit.y / 2) * picture->linesize[plane] + fit.x / 2;
    for (int plane = 0; plane < 3; ++plane) inner->linesize[plane] = picture->linesize[plane];
    // With a buffer, the scaler writes where the view points instead of
    // making a picture of its own.
    inner->buf[0] = av_buffer_ref(picture->buf[0]);
    return inner->buf[0] ? inner : picture;
  }

  // Encodes whole audio frames from the queue; with `last`, the rest too.
  bool DrainAudio(bool last, std::string& why) {
    const int size = audio->frame_size > 0 ? audio->frame_size : 1024;
    while (av_audio_fifo_size(fifo) >= size || (last && av_audio_fifo_size(fifo) > 0)) {
      const int n = std::min(size, av_audio_fifo_size(fifo));
      av_frame_unref(sound);
      sound->nb_samples = n;
      sound->format = audio->sample_fmt;
      sound->sample_rate = audio->sample_rate;
      av_channel_layout_copy(&sound->ch_layout, &audio->ch_layout);
      if (av_frame_get_buffer(sound, 0) < 0 ||
          av_audio_fifo_read(fifo, reinterpret_cast<void**>(sound->data), n) != n) {
        why = "audio buffer";
        return false;
      }
      sound->pts = audioSamples;
      audioSamples += n;
      if (!Encode(audio, audioStream, sound, why)) return false;
    }
    return true;
  }
};

MediaWriter::MediaWriter() : mImpl(new Impl) {}
MediaWriter::~MediaWriter() = default;

bool MediaWriter::HasAudio() const { return mImpl->audio != nullptr; }
bool MediaWriter::WriteFailed() const { return mImpl->writeFailed; }
int64_t MediaWriter::VideoFramesWritten() const { return mImpl->videoFrames; }

bool MediaWriter::Open(const std::string& path, const EncoderPreset& preset, std::string& why) {
  Impl& m = *mImpl;
  return m.MakeContainer(path, preset, why) && m.AllocateFrames(why) && m.OpenVideo(preset, why) &&
         (!WantsAudio(preset) || m.OpenAudio(preset, why)) && m.OpenFile(path, why);
}

bool MediaWriter::WriteVideoFrame(const uint8_t* pixels, int32_t width, int32_t height, int32_t rowBytes,
                                  std::string& why) {
  Impl& m = *mImpl;
  if (!m.video || width <= 0 || height <= 0 || rowBytes < 4 * width) {
    why = "frame " + std::to_string(width) + " x " + std::to_string(height) + " not writable";
    return false;
  }
  if (!m.Scaler(width, height) || av_frame_make_writable(m.picture) < 0) {
    why = "scaler";
    return false;
  }
  // The block is lent to the converter as a buffer that frees nothing: a
  // frame without a buffer would be copied whole before it is converted.
  uint8_t* block = const_cast<uint8_t*>(pixels);
  m.source->buf[0] = av_buffer_create(
      block, size_t(height) * size_t(rowBytes), [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
  if (!m.source->buf[0]) {
    why = "frame buffer";
    return false;
  }
  // Bottom row first: start at the last row and step backwards, so the
  // shared block is read once, straight into the encoder's picture.
  m.source->data[0] = block + int64_t(height - 1) * rowBytes;
  m.source->linesize[0] = -rowBytes;
  const int r = sws_scale_frame(m.scaler, m.FramedPicture(), m.source);
  if (m.inner) av_buffer_unref(&m.inner->buf[0]);
  av_buffer_unref(&m.source->buf[0]);
  m.source->data[0] = nullptr;
  if (r < 0) {
    why = "converting the frame: " + AVText(r);
    return false;
  }
  m.picture->pts = m.videoFrames++;
  return m.Encode(m.video, m.videoStream, m.picture, why);
}

bool MediaWriter::WriteAudio(const float* samples, int64_t frames, std::string& why) {
  Impl& m = *mImpl;
  if (!m.audio) return true;
  if (frames <= 0) return true;
  uint8_t** converted = nullptr;
  if (av_samples_alloc_array_and_samples(&converted, nullptr, m.audio->ch_layout.nb_channels, int(frames),
                                         m.audio->sample_fmt, 0) < 0) {
    why = "audio buffer";
    return false;
  }
  const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(samples)};
  const int n = swr_convert(m.resampler, converted, int(frames), in, int(frames));
  bool ok = n >= 0 && av_audio_fifo_write(m.fifo, reinterpret_cast<void**>(converted), n) == n;
  av_freep(&converted[0]);
  av_freep(&converted);
  if (!ok) {
    why = "audio conversion";
    return false;
  }
  return m.DrainAudio(false, why);
}

bool MediaWriter::Finish(std::string& why) {
  Impl& m = *mImpl;
  if (!m.headerWritten || m.finished) return m.finished;
  if (m.audio && (!m.DrainAudio(true, why) || !m.Encode(m.audio, m.audioStream, nullptr, why))) return false;
  if (!m.Encode(m.video, m.videoStream, nullptr, why)) return false;
  int r = av_write_trailer(m.format);
  m.finished = true;
  if (r < 0 || m.format->pb->error < 0) {
    why = "trailer: " + AVText(r < 0 ? r : m.format->pb->error);
    m.writeFailed = true;
    return false;
  }
  // Closing flushes what is still buffered: the last write can fail here.
  r = avio_closep(&m.format->pb);
  if (r < 0) {
    why = "closing: " + AVText(r);
    m.writeFailed = true;
    return false;
  }
  return true;
}

}  // namespace vxencoder
