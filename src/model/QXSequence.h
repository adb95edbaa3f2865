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
// the two player render sessions. A clip is asked before mModelMutex is
// taken; the tracks and the clip media cache have locks of their own.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>

#include "model/QXBaseSequence.h"
#include "model/QXInterpolator.h"
#include "model/QXSequenceMediaCache.h"
#include "model/QXTrack.h"
#include "tovcore/File.h"

namespace Vistarix {

class AudioSequenceRenderSession;
class ClipEntry;
class QXLayer;
class QXRootLayer;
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
  bool GetPixelProperties(QXPixelProperties* properties, int index) override;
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

  // Set by the slideshow reader once it has fixed the duration itself.
  void SetDurationLocked(bool locked);
  bool IsDurationLocked() const;

  void SetPlayerAudioRenderSession(const boost::shared_ptr<AudioSequenceRenderSession>& session);
  void SetPlayerVideoRenderSession(const boost::shared_ptr<VideoSequenceRenderSession>& session);
  bool HasPlayerRenderSessions() const;

  // The number of the next sublayer the layer-tree reader names; advances.
  int32_t TakeSublayerNumber();

  // The layers by name; "root" is the root layer.
  std::map<std::string, boost::shared_ptr<QXLayer>> GetLayers() const;

 private:
  QXSequence(const boost::rational<long long>& duration, QXNotifyProc notify, void* refCon);

  // The frame rectangle's size; the caller holds mModelMutex.
  int32_t WidthLocked() const;
  int32_t HeightLocked() const;

  // Guards the track list, the source description, the duration and its
  // lock: host edits take it exclusively, readers shared.
  mutable std::shared_mutex mModelMutex;
  std::vector<boost::shared_ptr<QXTrack>> mTracks;
  mutable std::mutex mSessionMutex;  // guards the two player sessions
  boost::shared_ptr<AudioSequenceRenderSession> mPlayerAudioRenderSession;
  boost::shared_ptr<VideoSequenceRenderSession> mPlayerVideoRenderSession;
  boost::rational<long long> mDuration;
  bool mDurationLocked = false;
  tovcore::filesupport::File mFile;
  boost::shared_ptr<QXRootLayer> mRootLayer;
  std::map<std::string, boost::shared_ptr<QXLayer>> mLayers;
  boost::shared_ptr<QXSequenceMediaCache> mClipMediaCache;
  int32_t mSublayerCount = 0;
  std::map<std::string, std::u16string> mStringParameters;
  std::map<std::string, float> mFloatParameters;
  std::vector<double> mAudioTransitionPoints;
  boost::property_tree::ptree mSegmentDefinitions;
};

// The test pattern of single-frame answers: a Mandelbrot set over the plane
// from -2.0 to 1.0 horizontally, with the image's aspect. The colour form
// writes blue, green, red, alpha; the grayscale form one byte a pixel.
void GenerateMandelbrotImage(QXPixelU8* pixels, int width, int height, int offset);
void GenerateMandelbrotGrayscale(uint8_t* pixels, int width, int height);

}  // namespace Vistarix
