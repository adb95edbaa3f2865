#include "media/QXClip.h"

#include "media/ClipTransitionState.h"
#include "media/QXTransitionJob.h"
#include "media/VideoRendererCache.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/KroffTypes.h"
#include "base/QXNotify.h"
#include "base/SessionHooks.h"
#include "base/SessionServices.h"
#include "base/VistaroErrorManager.h"
#include "model/QXCallbackManager.h"
#include "model/QXFrameHeader.h"
#include "model/QXSequence.h"
#include "model/QXStillFrame.h"
#include "os/StillImage.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"
#include "tovmediatypes/PixelFormat.h"
#include "tovplayer/PlayerFactory.h"

namespace Vistarix {

// Process-wide and never destroyed, so that clips released at exit and
// late link answers find them intact.
std::vector<ClipArchiveEntry>& sClipArchive = *new std::vector<ClipArchiveEntry>;
boost::mutex& sClipArchiveMutex = *new boost::mutex;

RawPointerAbstractor<QXClip>& QXClip::sClipsWaitingForAsyncProvidedMedia = *new RawPointerAbstractor<QXClip>;
std::map<QXClip*, MyTimer>& QXClip::sClipsWaitingTimeMap = *new std::map<QXClip*, MyTimer>;
boost::mutex& QXClip::sClipsWaitingMapMutex = *new boost::mutex;

namespace {

using tovcore::filesupport::File;

// The longest path ProvidePathForGUID reads, in UTF-16 units.
constexpr size_t kMaxPathUnits = 1 << 16;

// The still-image extensions, compared exactly.
bool IsStillExtension(const std::u16string& extension) {
  return extension == u".jpg" || extension == u".jpeg" || extension == u".tif" || extension == u".png";
}

// "Conforming" progress of the file server reaches the clips of that file.
void ConformProgress(const std::u16string& name, double fraction) {
  callOnClipsForClipName(
      name, [fraction](const boost::shared_ptr<QXClip>& clip) { clip->ProgressNotify(kQXConformProgress, fraction); });
}

// What the clips install for the session when the library loads: where
// conforming progress goes, and the last release's step for the clips that
// wait for host media.
[[maybe_unused]] const bool sSessionHooksInstalled = [] {
  SetConformProgressHandler(&ConformProgress);
  AddShutdownHook(kShutdownClipsWaitingForMedia, "clips waiting for host media", &QXClip::ClearClipsWaitingForMedia);
  return true;
}();

}  // namespace

// ---- the archive ----

ClipArchiveEntry::ClipArchiveEntry(const std::u16string& name, const boost::shared_ptr<QXClip>& clip)
    : mName(name), mClip(clip) {
  TOV_TRACE("ClipArchiveEntry", 6, "Created");
}

void callOnClipsForClipName(const std::u16string& name, const boost::function<void(boost::shared_ptr<QXClip>)>& fn) {
  std::vector<boost::shared_ptr<QXClip>> clips;
  {
    boost::mutex::scoped_lock lock(sClipArchiveMutex);
    for (const ClipArchiveEntry& entry : sClipArchive) {
      if (entry.mName != name) continue;
      if (boost::shared_ptr<QXClip> clip = entry.mClip.lock()) clips.push_back(clip);
    }
  }
  for (const boost::shared_ptr<QXClip>& clip : clips)
    if (fn) fn(clip);
  // `clips` goes here, without the lock: a clip the host closed meanwhile
  // is destroyed now, and its destructor takes the lock itself.
}

// ---- construction and destruction ----

QXClip::QXClip(QXNotifyProc notify, void* refCon)
    : QXBaseSequence(kQXClipKind, notify, refCon), mTransitions(new TransitionState) {}

QXClip::~QXClip() {
  if (mSource) {
    // The entries of clips that have gone, this one among them. Entries of
    // live clips opened on the same file stay: they still show progress.
    boost::mutex::scoped_lock lock(sClipArchiveMutex);
    sClipArchive.erase(std::remove_if(sClipArchive.begin(), sClipArchive.end(),
                                      [](const ClipArchiveEntry& e) { return e.mClip.expired(); }),
                       sClipArchive.end());
  }
  if (const boost::shared_ptr<QXSequence> sequence = mPlayerRenderers.SoundOnlySequence()) sequence->UnReference();
}

// ---- opening ----

void QXClip::OpenFile(const File& file) {
  boost::shared_ptr<QXClip> self = shared_from_this();
  if (IsStillExtension(file.GetExtension(true))) {
    return OpenStillFile(
        [self](QXStatusEnum status, boost::shared_ptr<QXStillFrame> frame) { self->SetupStillSource(status, frame); },
        file);
  }
  const _QXGUID openGuid = mOpenGuid;
  GetSourceServerRef([self, file, openGuid](corvane::ConnectionStatus, boost::shared_ptr<corvane::FileServer> server) {
    self->OpenFileFromServer(server, file, openGuid);
  });
}

void QXClip::ProvidePathForGUID(const unsigned short* path) {
  const char16_t* text = reinterpret_cast<const char16_t*>(path);
  OpenFile(File(text ? std::u16string(text, tovcore::u16strnlen(text, kMaxPathUnits)) : std::u16string()));
}

void QXClip::PostOpenResult(QXStatusEnum status) {
  boost::shared_ptr<QXClip> self = shared_from_this();
  CallOnExecutorAsync([self, status] { self->OpenFileNotify(status, nullptr, 0); });
}

void QXClip::OpenFileFromServer(boost::shared_ptr<corvane::FileServer> server, File file, _QXGUID openGuid) {
  if (!server) return OpenFileNotify(kQXOffline, nullptr, 0);
  // The answer holds the clip weakly: a clip the host closed while its open
  // was under way is not reached, and the source it was given is dropped.
  boost::weak_ptr<QXClip> weak = shared_from_this();
  try {
    server->OpenFile(
        [weak, openGuid](corvane::ConnectionStatus status, boost::shared_ptr<corvane::Source> source,
                         const std::u16string& name, int32_t code, const std::u16string& message) {
          if (boost::shared_ptr<QXClip> clip = weak.lock())
            clip->SetupSource(status, source, name, code, message, openGuid);
        },
        file);
  } catch (const std::exception& e) {
    // The link went away under the request: as a link error while the
    // source is set up.
    TOV_TRACE("QXClip", 1, "QXClip::OpenFileFromServer: " << e.what());
    PostOpenResult(kQXFailure);
  }
}

void QXClip::SetupSource(corvane::ConnectionStatus status, boost::shared_ptr<corvane::Source> source,
                         const std::u16string& /*name*/, int code, const std::u16string& message, _QXGUID openGuid) {
  if (!QXCallbackManager::Instance().GUIDExists(openGuid)) return;
  boost::shared_ptr<QXClip> self = shared_from_this();
  try {
    if (status == corvane::kConnectionStatus_Offline) {
      // The posted work keeps its own copy of the text until the host has
      // had it; the size counts the terminating zero unit.
      const QXStatusEnum result = StatusOfLinkError(code);
      const boost::shared_ptr<std::u16string> text(new std::u16string(message));
      CallOnExecutorAsync([self, result, text] {
        self->OpenFileNotifyWithString(result, reinterpret_cast<char*>(&(*text)[0]),
                                       (unsigned long)((text->size() + 1) * sizeof(char16_t)));
      });
      return;
    }
    if (!source) throw corvane::LinkError("the file server answered without a source");
    // Everything is read from the source before the clip takes it, so a link
    // error leaves the clip as it was.
    int32_t width = 0, height = 0;
    if (source->HasVideo()) {
      width = source->GetFrameSize().width;
      height = source->GetFrameSize().height;
    }
    QXSourceInfo info;
    std::memset(&info, 0, sizeof info);
    ConvertSourceInfo(source->GetSourceInfo(), info);
    const std::u16string mediaName = source->GetName();
    {
      std::lock_guard<std::mutex> lock(mSourceMutex);
      mSource = source;
      mSourceInfo = info;
    }
    mWidth = width;
    mHeight = height;
    {
      ClipArchiveEntry entry(mediaName, self);
      boost::mutex::scoped_lock lock(sClipArchiveMutex);
      sClipArchive.push_back(entry);
    }
    PostOpenResult(kQXSuccess);
  } catch (const corvane::LinkError& e) {
    TOV_TRACE("QXClip", 1, "QXClip::SetupSource: " << e.what());
    PostOpenResult(kQXFailure);
  }
}

// ---- still images ----

namespace {
// A BGRA still frame holding the decoded image, or empty (traced) when the
// frame cannot be made.
boost::shared_ptr<QXStillFrame> MakeStillFrame(const os::StillImage& image, bool topDown, const std::string& path) {
  QXVideoFrameInfo info;
  std::memset(&info, 0, sizeof info);
  info.pixelProperties = ConvertPixelProperties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  info.bounds = QXRect{0, 0, image.width, image.height};
  info.pixelAspectNumerator = info.pixelAspectDenominator = 1;
  info.rowBytes = image.width * 4;
  boost::shared_ptr<QXStillFrame> frame;
  try {
    frame = QXStillFrame::Create(info);
  } catch (const std::exception& e) {
    TOV_TRACE("QXClip", 2, "QXClip::DoOpenStillFile: no frame for " << path << ": " << e.what());
    return frame;
  }
  const int32_t stride = frame->GetHeader()->rowBytes;
  uint8_t* pixels = frame->GetPixels();
  const size_t channels = size_t(image.channels);
  const size_t width = size_t(image.width);
  for (int32_t r = 0; r < image.height; ++r) {
    const uint8_t* s = image.pixels.data() + size_t(r) * width * channels;
    uint8_t* d = pixels + size_t(topDown ? r : image.height - 1 - r) * size_t(stride);
    // One loop per layout, so that each runs without a test per pixel.
    if (channels == 4) {
      for (size_t x = 0; x < width; ++x, s += 4, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = s[3];
      }
    } else {
      for (size_t x = 0; x < width; ++x, s += 3, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 0xFF;
      }
    }
  }
  return frame;
}
}  // namespace

void QXClip::DoOpenStillFile(const StillCompletion& completion, const tovcore::filesupport::File& file, bool topDown) {
  const std::string path = file.GetFullPathUTF8();
  boost::shared_ptr<QXStillFrame> frame;
  {
    os::StillImage image;
    std::string why;
    if (os::DecodeStillImageFile(path, &image, &why))
      frame = MakeStillFrame(image, topDown, path);
    else
      TOV_TRACE("QXClip", 2, "QXClip::DoOpenStillFile: " << path << ": " << why);
  }
  if (!completion) return;
  if (frame)
    completion(kQXSuccess, frame);
  else
    completion(kQXFailure, boost::shared_ptr<QXStillFrame>());
}

void QXClip::OpenStillFile(const StillCompletion& completion, const File& file) {
  CallOnExecutorAsync([completion, file] { DoOpenStillFile(completion, file, false); });
}

void QXClip::SetupStillSource(QXStatusEnum status, boost::shared_ptr<QXStillFrame> frame) {
  if (status != kQXSuccess || !frame || !frame->GetHeader()) return PostOpenResult(kQXFailure);
  const tovmediatypes::VideoFrameHeader& header = *frame->GetHeader();
  QXSourceInfo info;
  std::memset(&info, 0, sizeof info);
  info.id = ConvertGUID(tovcore::utility::Guid::CreateUnique());
  info.duration = _QXTime64{0, 1};
  info.pixelAspectRatio = _QXPixelAspectRatio{1, 1};
  info.alphaChannelType = 1;
  info.frameRect = QXRect{header.boundsLeft, header.boundsTop, header.boundsLeft + header.boundsRight,
                          header.boundsTop + header.boundsBottom};
  info.frameRate = _QXRate64{tovmediatypes::kTicksPerSecond / 30, tovmediatypes::kTicksPerSecond};
  info.pixelProperties = ConvertPixelProperties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  info.hasVideo = 1;
  info.currentTime = info.workInPoint = info.workOutPoint = info.startTime = _QXTime64{0, 1};
  {
    std::lock_guard<std::mutex> lock(mSourceMutex);
    mStillFrame = frame;
    mSourceInfo = info;
  }
  mWidth = header.boundsRight;
  mHeight = header.boundsBottom;
  PostOpenResult(kQXSuccess);
}

// ---- media the host prepares ----

void QXClip::RequestAsyncProvidedFrame(const PrepareMediaAsyncInfo& info) {
  const boost::shared_ptr<QXClip> self = shared_from_this();
  const PrepareMediaAsyncInfo copy = info;
  CallOnExecutorAsync([copy, self] { RequestAsyncProvidedFrameHelper(copy, self); });
}

void RequestAsyncProvidedFrameHelper(PrepareMediaAsyncInfo info, boost::shared_ptr<QXClip> clip) {
  if (!clip) return;
  {
    boost::mutex::scoped_lock lock(QXClip::sClipsWaitingMapMutex);
    if (clip->mProvidedMediaUnwanted) return;  // its cache has dropped it meanwhile
    QXClip::sClipsWaitingForAsyncProvidedMedia.Insert(clip);
    MyTimer timer;
    timer.Start();
    QXClip::sClipsWaitingTimeMap[clip.get()] = timer;
  }
  TOV_TRACE("QXClip", 6,
            "RequestAsyncProvidedFrameHelper: clip " << static_cast<const void*>(clip->GetBindingHeader())
                                                     << " asks for " << ConvertGUID(info.mMediaGuid).ToUTF8String());
  _QXResult record = MakeResult(kQXPrepareMedia, kQXSenderClipOrSequence);
  record.binding = clip->GetBindingHeader();
  record.guid = info.mMediaGuid;
  QXCallbackManager::Instance().Notify(info.mCallbackGuid, record, kQXPrepareMedia);
}

namespace {
// The host's frame copied into a new still frame, or empty (traced) when it
// cannot be taken in whole.
boost::shared_ptr<QXStillFrame> CopyProvidedFrame(const QXVideoFrameInfo* info, const void* pixels) {
  boost::shared_ptr<QXStillFrame> none;
  if (!info || !pixels) {
    TOV_TRACE("QXClip", 2, "QXClip::CopyAsyncProvidedFrame: no frame description or no pixels");
    return none;
  }
  const int32_t height = info->bounds.bottom, rowBytes = info->rowBytes;
  if (height <= 0 || rowBytes <= 0) {
    TOV_TRACE("QXClip", 2, "QXClip::CopyAsyncProvidedFrame: refused " << height << " rows of " << rowBytes << " bytes");
    return none;
  }
  boost::shared_ptr<QXStillFrame> frame;
  try {
    frame = QXStillFrame::Create(*info);
  } catch (const std::exception& e) {
    TOV_TRACE("QXClip", 2, "QXClip::CopyAsyncProvidedFrame: no frame: " << e.what());
    return none;
  }
  const tovmediatypes::VideoFrameHeader& header = *frame->GetHeader();
  const uint64_t offset = FramePixelOffset(header);
  const uint64_t pixelBytes = frame->Size() > offset ? frame->Size() - offset : 0;
  const int64_t stride = header.rowBytes;
  // Every row must land inside the frame's pixels: the rows together, and
  // the last one at its stride.
  const bool fits = stride > 0 && pixelBytes <= os::kMaxStillImageBytes &&
                    uint64_t(height) * uint64_t(rowBytes) <= pixelBytes &&
                    uint64_t(height - 1) * uint64_t(stride) + uint64_t(rowBytes) <= pixelBytes;
  if (!fits) {
    TOV_TRACE("QXClip", 2,
              "QXClip::CopyAsyncProvidedFrame: " << height << " rows of " << rowBytes << " bytes do not fit a frame of "
                                                 << info->bounds.right << " x " << height << " (" << pixelBytes
                                                 << " bytes, rows " << stride << " apart)");
    return none;
  }
  const uint8_t* source = static_cast<const uint8_t*>(pixels);
  uint8_t* target = frame->GetPixels();
  for (int32_t r = 0; r < height; ++r) {
    const int32_t row = info->sameRowOrder ? r : height - 1 - r;
    std::memcpy(target + uint64_t(row) * uint64_t(stride), source + uint64_t(r) * uint64_t(rowBytes), size_t(rowBytes));
  }
  return frame;
}
}  // namespace

void QXClip::CopyAsyncProvidedFrame(const QXVideoFrameInfo* info, const void* pixels) {
  const boost::shared_ptr<QXStillFrame> frame = CopyProvidedFrame(info, pixels);
  SetupStillSource(frame ? kQXSuccess : kQXFailure, frame);
}

// ---- progress ----

void QXClip::ListenToProgress(QXNotifyProc notify, void* refCon) {
  std::lock_guard<std::mutex> lock(mProgressMutex);
  mProgressProc = notify;
  mProgressRefCon = refCon;
}

void QXClip::ProgressNotify(QXStatusEnum status, double fraction) {
  QXNotifyProc proc;
  void* refCon;
  {
    std::lock_guard<std::mutex> lock(mProgressMutex);
    proc = mProgressProc;
    refCon = mProgressRefCon;
  }
  if (!proc) return;
  _QXResult record = MakeResult(status, kQXSenderClipOrSequence);
  record.binding = GetBindingHeader();
  record.refCon = refCon;
  record.fraction = fraction;
  CallHostSwallowing(proc, record);
}

// ---- the waiting registry ----

boost::shared_ptr<QXClip> QXClip::FindWaitingClip(const void* handle) {
  if (!handle) return boost::shared_ptr<QXClip>();
  boost::mutex::scoped_lock lock(sClipsWaitingMapMutex);
  // The timer map holds exactly the waiting clips; only their addresses are
  // compared, never a word the handle points to.
  for (const auto& waiting : sClipsWaitingTimeMap)
    if (waiting.first->GetBindingHeader() == handle) return sClipsWaitingForAsyncProvidedMedia.Find(waiting.first);
  return boost::shared_ptr<QXClip>();
}

void QXClip::EndWaitForProvidedMedia(QXClip* clip, bool forGood) {
  if (!clip) return;
  boost::shared_ptr<QXClip> keep;  // the registry's reference, let go after the locks
  {
    boost::mutex::scoped_lock lock(sClipsWaitingMapMutex);
    if (forGood) clip->mProvidedMediaUnwanted = true;
    keep = sClipsWaitingForAsyncProvidedMedia.Find(clip);
    sClipsWaitingForAsyncProvidedMedia.Erase(clip);
    const auto it = sClipsWaitingTimeMap.find(clip);
    if (it == sClipsWaitingTimeMap.end()) return;
    it->second.Stop();
    TOV_TRACE("QXClip", 6,
              "QXClip: clip " << static_cast<const void*>(clip->GetBindingHeader()) << " waited "
                              << it->second.GetElapsedTime() << " s for its media");
    sClipsWaitingTimeMap.erase(it);
  }
}

void QXClip::ClearClipsWaitingForMedia() {
  std::map<QXClip*, boost::shared_ptr<QXClip>> clips;
  std::map<QXClip*, MyTimer> timers;
  {
    boost::mutex::scoped_lock lock(sClipsWaitingMapMutex);
    clips = sClipsWaitingForAsyncProvidedMedia.TakeAll();
    timers.swap(sClipsWaitingTimeMap);
  }
  // Both go here, with no lock held: a clip only the registry held is
  // destroyed now.
}

// ---- the base's operations ----

QXSourceInfo QXClip::CopySourceInfo() const {
  std::lock_guard<std::mutex> lock(mSourceMutex);
  return mSourceInfo;
}

corvane::SourcePtr QXClip::GetSource() const {
  std::lock_guard<std::mutex> lock(mSourceMutex);
  return mSource;
}

boost::shared_ptr<QXStillFrame> QXClip::GetStillFrame() const {
  std::lock_guard<std::mutex> lock(mSourceMutex);
  return mStillFrame;
}

void QXClip::GetSourceInfo(QXSourceInfo& info) const {
  corvane::SourcePtr source;
  {
    std::lock_guard<std::mutex> lock(mSourceMutex);
    source = mSource;
    if (!source && mStillFrame) info = mSourceInfo;
  }
  if (source) ConvertSourceInfo(source->GetSourceInfo(), info);
}

void QXClip::FitClipToRect(QXRect* rect) {
  if (!rect) return;
  tovcore::geom::RectT<int> area, out;
  FitFrameToArea(rect, mWidth, mHeight, GetPixelAspectRatio(), area, out);
  *rect = ConvertRect(out);
}

tovmediatypes::FrameRate QXClip::GetAudioSampleRate() { return ConvertFrameRate(CopySourceInfo().audioSampleRate); }

tovmediatypes::FrameRate QXClip::GetVideoFrameRate() { return ConvertFrameRate(CopySourceInfo().frameRate); }

boost::rational<long long> QXClip::GetDuration() {
  const _QXTime64 duration = CopySourceInfo().duration;
  // A description not filled in yet has a zero denominator: no duration.
  if (duration.denominator == 0) return boost::rational<long long>(0);
  try {
    return ConvertTime(duration);
  } catch (const boost::bad_rational&) {
    return boost::rational<long long>(0);
  }
}

bool QXClip::IsValidSequence() {
  std::lock_guard<std::mutex> lock(mSourceMutex);
  return mSource || mStillFrame;
}

int32_t QXClip::GetWidth() { return mWidth; }

int32_t QXClip::GetHeight() { return mHeight; }

tovmediatypes::PixelAspectRatio QXClip::GetPixelAspectRatio() const {
  return ConvertPAR(CopySourceInfo().pixelAspectRatio);
}

std::vector<tovmediatypes::AudioChannelDescription> QXClip::GetAudioChannelLayout() const {
  std::vector<tovmediatypes::AudioChannelDescription> channels;
  ConvertAudioChannelLayout(CopySourceInfo().audioChannelLayout, channels);
  return channels;
}

boost::intrusive_ptr<tovplayer::Player> QXClip::CreatePlayer(bool audioOnly) {
  if (!CopySourceInfo().hasVideo) {
    // Sound plays through the clip's one-track sequence. A player that
    // shows no picture set the renderers up without making it: it is made
    // now, and its player makes the sequence's render session.
    boost::shared_ptr<QXSequence> sequence = GetSoundOnlySequence();
    if (!sequence) {
      CreateRenderForSoundOnlyFile();
      sequence = GetSoundOnlySequence();
    }
    return sequence ? sequence->CreatePlayer(audioOnly) : boost::intrusive_ptr<tovplayer::Player>();
  }
  // The framework's own player over the clip's renderers; those of a player
  // that shows no picture, a still or a host frame are empty.
  const ClipPlayerRenderers::Snapshot r = mPlayerRenderers.ForPlayer();
  return tovplayer::PlayerFactory::Create(r.audio, r.audioOptions, r.preview, r.normal, GetVideoFrameRate(),
                                          GetDuration());
}

}  // namespace Vistarix
