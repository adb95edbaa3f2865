#include "mediaserver/AudioDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include "corvane/ProcessCoordination.h"

namespace vxmediaserver {

AudioDecoder::~AudioDecoder() {
  swr_free(&mResampler);
  av_frame_free(&mFrame);
  av_packet_free(&mPacket);
  avcodec_free_context(&mCodec);
}

bool AudioDecoder::Open(const std::string& path, uint32_t rate, uint32_t channels, uint32_t requestSize,
                        std::string& why) {
  if (!mFile.Open(path, why)) return false;
  if (mFile.AudioStream() < 0) {
    why = "no audio: " + path;
    return false;
  }
  mStream = mFile.Context()->streams[mFile.AudioStream()];
  const AVCodec* codec = avcodec_find_decoder(mStream->codecpar->codec_id);
  mCodec = avcodec_alloc_context3(codec);
  if (!mCodec || avcodec_parameters_to_context(mCodec, mStream->codecpar) < 0 ||
      avcodec_open2(mCodec, codec, nullptr) < 0) {
    why = "cannot open the audio decoder";
    return false;
  }
  for (unsigned i = 0; i < mFile.Context()->nb_streams; ++i)
    if (int(i) != mFile.AudioStream()) mFile.Context()->streams[i]->discard = AVDISCARD_ALL;
  AVChannelLayout out;
  av_channel_layout_default(&out, int(channels));
  const int made = swr_alloc_set_opts2(&mResampler, &out, AV_SAMPLE_FMT_FLT, int(rate), &mCodec->ch_layout,
                                       mCodec->sample_fmt, mCodec->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&out);
  // A mono medium plays at its own level on every channel (the default
  // matrix would put it 3 dB lower).
  if (made >= 0 && mCodec->ch_layout.nb_channels == 1) {
    const std::vector<double> matrix(channels, 1.0);
    swr_set_matrix(mResampler, matrix.data(), 1);
  }
  if (made < 0 || swr_init(mResampler) < 0) {
    why = "cannot set up the resampler";
    return false;
  }
  mPacket = av_packet_alloc();
  mFrame = av_frame_alloc();
  mRate = rate;
  mChannels = channels;
  mRequestSize = requestSize;
  return true;
}

namespace {
// A seek decodes from this fraction of a second before the time asked.
constexpr int64_t kSeekPrerollDivisor = 5;
}  // namespace

void AudioDecoder::Seek(int64_t sample) {
  const corvane::RationalTime t(sample, mRate);
  av_seek_frame(mFile.Context(), mFile.AudioStream(), StreamTimestamp(mStream, t), AVSEEK_FLAG_BACKWARD);
  avcodec_flush_buffers(mCodec);
  swr_init(mResampler);  // drops what it held of the old position
  mEnd = false;
  mQueue.clear();
  mQueueRead = 0;
  mQueueStart = -1;
}

void AudioDecoder::Append(const AVFrame* frame) {
  const uint8_t* const* data = frame ? const_cast<const uint8_t* const*>(frame->extended_data) : nullptr;
  int samples = frame ? frame->nb_samples : 0;
  std::vector<const uint8_t*> skipped;
  if (mQueueStart < 0 && frame) {
    // The first frame after a seek. The resampler starts on an input sample
    // that falls exactly on an output sample (every in / gcd(in, out)
    // input samples), so its output has the same phase as when it decodes
    // on from the start: a block is the same however it was reached.
    const int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    const int64_t start = mStream->start_time == AV_NOPTS_VALUE ? 0 : mStream->start_time;
    const int64_t in = mCodec->sample_rate > 0 ? mCodec->sample_rate : int64_t(mRate);
    if (ts == AV_NOPTS_VALUE) {
      mQueueStart = 0;
    } else {
      const int64_t first = av_rescale_q_rnd(ts - start, mStream->time_base, AVRational{1, int(in)},
                                             AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
      const int64_t step = in / std::gcd(in, int64_t(mRate));
      const int64_t skip = ((step - first % step) % step + step) % step;
      if (skip >= samples) return;  // no aligned sample in this frame: the next one has one
      const bool planar = av_sample_fmt_is_planar(AVSampleFormat(frame->format));
      const int bytes = av_get_bytes_per_sample(AVSampleFormat(frame->format));
      const int planes = planar ? frame->ch_layout.nb_channels : 1;
      const int64_t offset = skip * bytes * (planar ? 1 : frame->ch_layout.nb_channels);
      for (int i = 0; i < planes; ++i) skipped.push_back(frame->extended_data[i] + offset);
      data = skipped.data();
      samples -= int(skip);
      mQueueStart = (first + skip) / step * (int64_t(mRate) / std::gcd(in, int64_t(mRate)));
    }
  }
  const int room = swr_get_out_samples(mResampler, samples);
  if (room <= 0) return;
  const size_t at = mQueue.size();
  mQueue.resize(at + size_t(room) * mChannels);
  uint8_t* out = reinterpret_cast<uint8_t*>(mQueue.data() + at);
  const int n = swr_convert(mResampler, &out, room, const_cast<const uint8_t**>(data), samples);
  mQueue.resize(at + size_t(std::max(n, 0)) * mChannels);
}

bool AudioDecoder::DecodeMore() {
  for (;;) {
    const int r = avcodec_receive_frame(mCodec, mFrame);
    if (r == 0) {
      Append(mFrame);
      av_frame_unref(mFrame);
      return true;
    }
    if (r != AVERROR(EAGAIN)) {
      if (mQueueStart >= 0) Append(nullptr);  // what the resampler still holds
      return false;
    }
    if (mEnd) return false;
    if (av_read_frame(mFile.Context(), mPacket) < 0) {
      mEnd = true;
      avcodec_send_packet(mCodec, nullptr);
      continue;
    }
    if (mPacket->stream_index == mFile.AudioStream()) avcodec_send_packet(mCodec, mPacket);
    av_packet_unref(mPacket);
  }
}

int32_t AudioDecoder::Render(const corvane::RationalTime& time, const tovcore::utility::Guid& request) {
  const double seconds = boost::rational_cast<double>(time);
  const int64_t first = int64_t(std::floor(seconds * mRate + 0.5));
  // A seek starts a little earlier than asked: the decoder's and the
  // resampler's first samples after a seek are not yet those of the
  // stream (a codec's overlapping frames, a filter's start), and they fall
  // in the part that is dropped. So a block is the same whether it was
  // reached by a seek or by decoding on from the one before.
  if (first != mNextSample || mQueueStart < 0) Seek(std::max<int64_t>(first - int64_t(mRate) / kSeekPrerollDivisor, 0));
  const size_t want = size_t(mRequestSize) * mChannels;

  processcoordination::WritableBinaryReferencePtr block;
  if (!processcoordination::GetWritableBinaryData(uint64_t(want) * sizeof(float), block, &request)) return 1;
  auto* out = static_cast<float*>(block->MapIntoCurrentProcess());  // zero-filled: silence
  size_t written = 0;
  int64_t position = first;
  bool more = true;
  while (written < want) {
    const size_t available = mQueue.size() - mQueueRead;
    if (available == 0 || mQueueStart < 0) {
      if (!more || !(more = DecodeMore())) {
        if (mQueue.size() == mQueueRead) break;
      }
      continue;
    }
    if (mQueueStart < position) {
      // Samples before the time asked (after a seek): dropped.
      const size_t drop = std::min<size_t>(available, size_t(position - mQueueStart) * mChannels);
      mQueueRead += drop;
      mQueueStart += int64_t(drop / mChannels);
      continue;
    }
    if (mQueueStart > position) {
      // The medium starts later than asked: silence until it does.
      const size_t gap = std::min(want - written, size_t(mQueueStart - position) * mChannels);
      written += gap;
      position += int64_t(gap / mChannels);
      continue;
    }
    const size_t n = std::min(available, want - written);
    std::memcpy(out + written, mQueue.data() + mQueueRead, n * sizeof(float));
    written += n;
    mQueueRead += n;
    position += int64_t(n / mChannels);
    mQueueStart += int64_t(n / mChannels);
  }
  if (mQueueRead > (1u << 16) && mQueueRead * 2 > mQueue.size()) {
    mQueue.erase(mQueue.begin(), mQueue.begin() + long(mQueueRead));
    mQueueRead = 0;
  }
  mNextSample = first + int64_t(mRequestSize);
  return processcoordination::PutCompletedBinaryData(request, block, false) ? 0 : 1;
}

}  // namespace vxmediaserver
