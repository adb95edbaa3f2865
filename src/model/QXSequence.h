// The slideshow: a playable object made of tracks of clip entries over a
// tree of layers, with a duration and the audio and video formats it renders
// in. It owns its tracks, its layer tree and its clip media cache, and keeps
// the render sessions made for its bound player.
//
// Owned by shared pointers (the registry behind the host's handle, a bound
// player, its render sessions, posted work). Threads: host threads and the
// document reader build and edit it; render sessions, stream threads and the
// display read it. mModelMutex guards the track list, the source description
// and the duration (edits exclusive, readers shared); mSessionMutex guards
// the two player render sessions; mReadyMutex the readiness marks, which
// the session callbacks and the cache's report set on their own threads. A
// clip is asked before mModelMutex is taken; the tracks and the clip media
// cache have locks of their own. The bound player is never called on those
// threads: what it must hear is posted to "Tamu Sequence Thread", holding
// the player weakly.
#pragma once
#include <atomic>
#include <cstdint>
#include <istream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>

#include "corvane/RenderOptions.h"
#include "model/QXBaseSequence.h"
#include "model/QXInterpolator.h"
#include "model/QXLayerProperties.h"
#include "model/QXSequenceMediaCache.h"
#include "model/QXTrack.h"
#include "tovcore/File.h"
#include "tovcore/Guid.h"

namespace Vistarix {

class AudioSequenceRenderSession;
class ClipEntry;
class ClipRenderOptions;
class QXLayer;
class QXRootLayer;
class QXStillFrame;
class VideoSequenceRenderSession;

class QXSequence : public QXBaseSequence, public boost::enable_shared_from_this<QXSequence> {
 public:
  // Sequences exist only inside a shared pointer, so that the weak self
  // reference that player and session creation take is always there.
  static boost::shared_ptr<QXSequence> Create(const boost::rational<long long>& duration, QXNotifyProc notify,
                                              void* refCon);
  // Drops the cache's ready notifications and the cache, then the tracks,
  // the layers and the tables.
  ~QXSequence() override;

  // Without tracks the caller's record is left as it was.
  void GetSourceInfo(QXSourceInfo& info) const override;
  // Answers at once, before returning, with empty metadata.
  void GetXMP(QXNotifyProc notify, void* refCon, _QXGUID* id) override;
  // Answers at once with a test image of the requested size; a size outside
  // 1 to 16384 on either side, or a failed allocation, answers status 1.
  void GetClipFrameData(_QXGetFrameOptions options, _QXGUID* id, QXNotifyProc notify, void* refCon) override;
  void RenderVideo(const QXVideoRenderRequestInfo& request, QXNotifyProc notify, void* refCon) override;
  void CancelVideoRender(const _QXGUID& request) override;
  // Fits a square-pixel frame of the rectangle's own size into it: a
  // rectangle of non-zero size comes back unchanged.
  void FitClipToRect(QXRect* rect) override;
  tovmediatypes::FrameRate GetAudioSampleRate() override;
  tovmediatypes::FrameRate GetVideoFrameRate() override;
  // Writes the 8-bit BGRA record when `properties` is given; answers 1.
  int GetPixelProperties(QXPixelProperties* properties, int capacity) override;
  boost::rational<long long> GetDuration() override;
  boost::intrusive_ptr<tovplayer::Player> CreatePlayer(bool audioOnly) override;
  int32_t GetYDownSampleFactor() override { return 1; }
  bool IsValidSequence() override { return mKind == kQXSequenceKind; }
  void SetupPlayerRenderers(DrawFrameParams* params, QXRect rect, const boost::rational<long long>& time) override;
  void SetupPlayerVideoRenderOptions(DrawFrameParams* params, QXRect rect) override;
  void SetupAudioRenderOptions(boost::rational<long long> time) override;
  bool RendersReady() override;
  bool GetHorizontalHalfWidth() override { return false; }
  // The width and height of the frame rectangle.
  int32_t GetWidth() override;
  int32_t GetHeight() override;
  // Releases the player render sessions, which hold the sequence: freeing
  // the host's handle then lets the sequence die.
  boost::shared_ptr<QXBaseSequence> GetSharedBase() override { return shared_from_this(); }
  void UnReference() override;

  boost::shared_ptr<QXRootLayer> GetRootSceneGraph() const { return mRootLayer; }
  // The root layer's width and height properties.
  float GetSceneGraphWidth() const;
  float GetSceneGraphHeight() const;
  int32_t GetAudioNumChannels() const { return 2; }
  // The sequence's clip media cache (QXClipMediaCache::Of gives the media
  // folder's own kind); empty when no media folder installed a factory.
  boost::shared_ptr<QXSequenceMediaCache> GetQXClipMediaCache() const { return mClipMediaCache; }

  // Tracks, in creation order. Names are not checked for uniqueness.
  boost::shared_ptr<QXTrack> CreateNewTrack(std::string name);
  size_t GetTrackCount() const;
  // A copy of the track list, taken under the sequence's lock.
  std::vector<boost::shared_ptr<QXTrack>> GetTracks() const;
  // Merges one new entry into the sequence: a clip widens the frame
  // rectangle and adds its audio and video; unless the duration is locked
  // it extends the duration and lowers the frame and sample durations.
  void AddClip(const boost::shared_ptr<ClipEntry>& entry);

  // The format of a sequence built to play one sound: the sound's channel
  // layout and sample duration, no video and an empty frame rectangle.
  void SetSoundOnlyFormat(const QXAudioChannelLayout& layout, const _QXRate64& sampleRate);

  // Set by the slideshow reader once it has fixed the duration itself.
  void SetDurationLocked(bool locked);
  bool IsDurationLocked() const;

  // ---- render set-up ----
  // The sequence's render options: audio (true) at the source description's
  // sample rate with at most two of its channels, quality 1; video (false)
  // 8-bit BGRA at the frame rectangle's size, quality 1, the frame duration
  // as time step. Empty when no render folder installed its factory.
  boost::shared_ptr<ClipRenderOptions> GetRenderOptions(bool audio);
  // Options wrapping a copy of the media link's own.
  boost::shared_ptr<ClipRenderOptions> GetRenderOptions(const corvane::AudioRenderOptions& options);
  boost::shared_ptr<ClipRenderOptions> GetRenderOptions(const corvane::VideoRenderOptions& options);

  using RenderStatusCallback = boost::function<void(QXStatusEnum)>;
  // Sessions for an export: returned, not kept. The callback hears 0 once
  // every track is ready. Empty without a render factory. The audio
  // variants' flag is taken for their callers and changes nothing.
  boost::shared_ptr<VideoSequenceRenderSession> CreateVideoRenderSession(
      const RenderStatusCallback& callback, const boost::shared_ptr<ClipRenderOptions>& options);
  boost::shared_ptr<AudioSequenceRenderSession> CreateAudioRenderSession(
      const RenderStatusCallback& callback, const boost::shared_ptr<ClipRenderOptions>& options, bool,
      unsigned long requestSize);
  // Sessions for the bound player: kept (replacing the earlier ones) and
  // returned. The audio session's request size is the options' own.
  boost::shared_ptr<VideoSequenceRenderSession> CreatePlayerVideoRenderSession(
      const RenderStatusCallback& callback, const boost::shared_ptr<ClipRenderOptions>& options);
  boost::shared_ptr<AudioSequenceRenderSession> CreatePlayerAudioRenderSession(
      const RenderStatusCallback& callback, const boost::shared_ptr<ClipRenderOptions>& options, bool);
  // The kept sessions, empty before the first set-up; the options are not used.
  boost::shared_ptr<AudioSequenceRenderSession> GetPlayerAudioRenderSession(
      const boost::shared_ptr<ClipRenderOptions>& options = boost::shared_ptr<ClipRenderOptions>()) const;
  boost::shared_ptr<VideoSequenceRenderSession> GetPlayerVideoRenderSession(
      const boost::shared_ptr<ClipRenderOptions>& options = boost::shared_ptr<ClipRenderOptions>()) const;
  void SetPlayerAudioRenderSession(const boost::shared_ptr<AudioSequenceRenderSession>& session);
  void SetPlayerVideoRenderSession(const boost::shared_ptr<VideoSequenceRenderSession>& session);
  bool HasPlayerRenderSessions() const;

  // ---- readiness ----
  // The session callbacks of the player's sessions: status 0 marks that
  // medium's renderers ready and, with a player bound, tells it when the
  // whole sequence is ready (NotifyIfReady, posted to the sequence
  // executor); any other status leaves the mark clear and passes the
  // failure to the player's bind callback (BindNotify). The still-frame
  // notification is the video one.
  void VideoRenderSessionReady(QXStatusEnum status);
  void AudioRenderSessionReady(QXStatusEnum status);
  void StillFrameReadyNotification(QXStatusEnum status);

  // The number of the next sublayer the layer-tree reader names; advances.
  int32_t TakeSublayerNumber();

  // The layers by name; "root" is the root layer.
  std::map<std::string, boost::shared_ptr<QXLayer>> GetLayers() const;

  // Called by the clip media cache once it has loaded a clip for the layer
  // of that name: records the clip's half-width flag for the layer (nothing
  // when the sequence has no such layer). The layer itself is not written
  // from the cache's thread, since the display's render thread may be
  // walking the tree: the flag reaches the layer in its updates, which the
  // video render session fills from GetLayerHorizontalHalfWidth.
  void PropagateClipPropertyToLayerProperty(const std::string& layerName,
                                            const boost::shared_ptr<QXBaseSequence>& clip);
  bool GetLayerHorizontalHalfWidth(const std::string& layerName) const;

  // Called by the clip media cache when the media of its first window are
  // loaded (at once when none needed loading), with 1 when a load failed:
  // marks the initial media loaded (whatever the status, so a later report
  // can still find the sequence ready) and tells a bound player: a failure
  // through its bind callback, readiness through NotifyIfReady.
  void InitialCacheLoadComplete(QXStatusEnum status);
  bool IsInitialMediaLoaded() const { return mInitialMediaLoaded; }
  // Clears the mark before a first window is loaded (or sets it when there
  // is nothing to load).
  void SetInitialMediaLoaded(bool loaded);

  // ---- looks ----
  // A look image is 225 x 15 pixels holding the output colours of a 15 x 15
  // x 15 grid of input colours. The file form is a decoded 8-bit BGRA frame;
  // the packed form (host-provided) holds three bytes R, G, B a pixel. A
  // frame too small for the grid (or with rows that do not fit its buffer)
  // gives no table and is traced.
  static boost::shared_ptr<_QXOutputOptions> CreateLookTable(const boost::shared_ptr<QXStillFrame>& still, bool packed);
  // Status 0 makes the look the sequence's output options, replacing what
  // was there; any other status, or a frame that gives no table, leaves them.
  void SetupGlobalLookTable(QXStatusEnum status, boost::shared_ptr<QXStillFrame> still, bool packed);
  // Status 0 gives the layer its own colour lookup: the look, then the
  // sequence's output options as they stand now. The layer's interpolator
  // is exchanged atomically (boost::atomic_store), so a render thread that
  // reads it with boost::atomic_load sees the old or the new one whole.
  void SetupLocalLookTable(QXStatusEnum status, boost::shared_ptr<QXStillFrame> still, boost::shared_ptr<QXLayer> layer,
                           bool packed);
  // The same for the layer of that name in the layer map; nothing when absent.
  void SetVideoLookTable(boost::shared_ptr<QXStillFrame> still, const std::string& layerName, bool packed);

  // ---- document readers (defined in src/documents; nothing in the model calls them) ----
  // They run on the caller's thread. A sequence being read is new and not yet
  // handed to the host; the readers change its tables, layers and tracks
  // under the model's own locks.

  // Slideshow documents: a file whose extension is exactly ".json" or
  // ".tamu" (any other file is left alone), or text read up to its first NUL
  // (the length is not used; a null text reads as empty). Every reading of a
  // document ends in one open notification on "Tamu Sequence Thread", status
  // 0 or 1; nothing is thrown.
  void CreateSequenceFromFile(const tovcore::filesupport::File& file);
  void CreateSequenceFromMemory(const char* text, uint32_t length);
  void JsonParseSlideShow(std::istream& stream, const tovcore::filesupport::File& file);
  // One entry of the audio bed, read as a layer tree under the root layer.
  void ParseAudioEntry(const boost::property_tree::ptree& entry, const tovcore::filesupport::File& document,
                       int32_t frameRate, double duration, bool fadeOut);

  // Parameter tables: floats that numeric fields name with "$", and the
  // texts of the segments' "parameters" that asset and type texts map through.
  void ParseParameters(const boost::property_tree::ptree::value_type& segment);
  float GetFloatParameterValue(const boost::property_tree::ptree& tree, const std::string& path,
                               float defaultValue) const;
  std::u16string MapParameterToString(const std::u16string& text) const;
  std::u16string MapParameterToString(const std::string& text) const;
  std::map<std::string, float> GetFloatParameters() const;
  std::map<std::string, std::u16string> GetStringParameters() const;
  std::vector<double> GetAudioTransitionPoints() const;

  // Segment definitions: layer trees keyed by GUID text, provided by the host
  // or by a document's map. A text that does not parse keeps the old ones.
  void ProvideSegmentDefinition(const char* text, uint32_t length);
  void GetSegmentFromGUID(tovcore::utility::Guid guid, boost::property_tree::ptree& out) const;
  // The layer tree a reference names (a definition by GUID text, or a file
  // resolved against the document), and in treeFile the file its relative
  // paths resolve against. A file that does not parse throws its error.
  boost::property_tree::ptree GetJsonTreeFromPath(const std::string& reference,
                                                  const tovcore::filesupport::File& document,
                                                  tovcore::filesupport::File& treeFile) const;
  boost::property_tree::ptree GetSegmentDefinitions() const;

  // Layer trees: one node and its sublayers become layers under `parent`,
  // their media and animations tracks with one clip entry each.
  void JsonLayerTree(std::string name, const boost::property_tree::ptree& node,
                     const tovcore::filesupport::File& document, const boost::shared_ptr<QXLayer>& parent, double begin,
                     int64_t frameRate, double duration, bool fadeOut);
  void JsonParseAnimations(const std::string& name, const boost::property_tree::ptree& node,
                           QXLayerProperties properties, const tovcore::filesupport::File& document,
                           const std::u16string& asset, double parentBegin, int64_t frameRate, double parentDuration,
                           double mediaOffset, bool audio, bool photo, bool fadeOut, uint32_t kind,
                           tovcore::utility::Guid lookGuid, float volume);

  // Multiplies one property's keyframes of every track of that name.
  void ScaleKeyframesOnTrack(std::string name, QXPropertyIndex index, float factor);
  // Traces every track ("DumpTracks", level 6) in creation order.
  void DumpTracks() const;

  // A command document; answers the address of a constant status text.
  const char* ExecuteTamuCommand(const char* command);

 private:
  struct SlideShowReading;
  // The parts of one slideshow reading, in the order they run.
  // Takes the document's segment-definition map out of it instead of copying.
  void ReadSlideShow(boost::property_tree::ptree& document, const tovcore::filesupport::File& file);
  // Its steps: the picture's size, parameters and rates; the segment
  // definitions and the global look; the audio bed's transition points
  // (the bed's tree is kept for its layers); the layers of the show; the
  // audio bed's layers; the children's marks and sizes; the media cache's
  // first window.
  void ReadSlideShowFrame(const boost::property_tree::ptree& document, SlideShowReading& reading);
  void ReadSlideShowLook(boost::property_tree::ptree& document, SlideShowReading& reading);
  void ReadAudioTransitionPoints(const boost::property_tree::ptree& document, SlideShowReading& reading,
                                 boost::property_tree::ptree& audioTree);
  void ReadSlideShowLayers(const boost::property_tree::ptree& document, SlideShowReading& reading);
  void ReadAudioBed(const boost::property_tree::ptree& document, const boost::property_tree::ptree& audioTree,
                    SlideShowReading& reading);
  void MeasureRootChildren(SlideShowReading& reading);
  void SetInitialCacheWindow(SlideShowReading& reading);
  void ReadSegments(const boost::property_tree::ptree& segments, SlideShowReading& reading);
  bool ReadTransition(const boost::property_tree::ptree& transition, QXTrackClipInfo& clip,
                      QXLayerProperties& properties, const boost::shared_ptr<QXLayer>& layer, double duration,
                      SlideShowReading& reading);
  void EndReading(const boost::property_tree::ptree& document, SlideShowReading& reading);
  // The definition stored under the GUID, held with the definitions it
  // belongs to; empty when there is none.
  boost::shared_ptr<const boost::property_tree::ptree> FindSegmentDefinition(const tovcore::utility::Guid& guid) const;
  void ReplaceSegmentDefinitions(boost::property_tree::ptree& definitions);
  // Enters the layer in the layer map under its name (replacing an entry).
  void StoreLayer(const boost::shared_ptr<QXLayer>& layer);

  QXSequence(const boost::rational<long long>& duration, QXNotifyProc notify, void* refCon);

  enum class Readiness { kVideo, kAudio, kInitialMedia };
  // Sets one mark (or, for a failed session, leaves it clear) and tests the
  // sequence's readiness in one step under mReadyMutex, then posts what the
  // bound player must hear after the lock is let go.
  void ReadinessChanged(Readiness which, QXStatusEnum status);
  // RendersReady's rules; the caller holds mReadyMutex.
  bool RendersReadyLocked(bool playerBound, bool hasVideo, bool hasAudio) const;
  void SourceFlags(bool& hasVideo, bool& hasAudio) const;

  // The frame rectangle's size; the caller holds mModelMutex.
  int32_t WidthLocked() const;
  int32_t HeightLocked() const;

  // Guards the track list, the source description, the duration and its
  // lock: host edits take it exclusively, readers shared.
  mutable std::shared_mutex mModelMutex;
  std::vector<boost::shared_ptr<QXTrack>> mTracks;
  // Guards the three readiness marks of the base (set and tested in one
  // step); taken after no other lock of the sequence, and nothing is called
  // under it. The marks are atomic so that plain readers see whole values.
  mutable std::mutex mReadyMutex;
  // The bound player's answer to "audio only?", stored when it sets up its
  // renderers (it draws no picture): readiness is tested on session and
  // cache threads, where the player is never asked.
  std::atomic<bool> mPlayerAudioOnly{false};
  mutable std::mutex mSessionMutex;  // guards the two player sessions
  boost::shared_ptr<AudioSequenceRenderSession> mPlayerAudioRenderSession;
  boost::shared_ptr<VideoSequenceRenderSession> mPlayerVideoRenderSession;
  // Set by UnReference: player sessions made afterwards (a player's
  // streams set up after the close) are handed out but not kept, since
  // each holds the sequence and nothing would break that cycle again.
  bool mPlayerSessionsReleased = false;
  // Keeps a session made for a player unless the sessions were released.
  template <class Session>
  void KeepPlayerSession(const boost::shared_ptr<Session>& session, boost::shared_ptr<Session>& slot);
  boost::rational<long long> mDuration;
  bool mDurationLocked = false;
  tovcore::filesupport::File mFile;
  boost::shared_ptr<QXRootLayer> mRootLayer;
  std::map<std::string, boost::shared_ptr<QXLayer>> mLayers;
  std::map<std::string, bool> mLayerHalfWidth;  // by layer name, from loaded clips
  boost::shared_ptr<QXSequenceMediaCache> mClipMediaCache;
  int32_t mSublayerCount = 0;
  std::map<std::string, std::u16string> mStringParameters;
  std::map<std::string, float> mFloatParameters;
  std::vector<double> mAudioTransitionPoints;
  // Replaced whole, never changed in place: a reading holds the tree it
  // looks definitions up in while the host may provide new ones.
  boost::shared_ptr<const boost::property_tree::ptree> mSegmentDefinitions;
};

// The test pattern of single-frame answers: a Mandelbrot set over the plane
// from -2.0 to 1.0 horizontally, with the image's aspect. The colour form
// writes blue, green, red, alpha; the grayscale form one byte a pixel.
void GenerateMandelbrotImage(QXPixelU8* pixels, int width, int height, int offset);
void GenerateMandelbrotGrayscale(uint8_t* pixels, int width, int height);

}  // namespace Vistarix
