// The framework bases of a link server's four handler objects: sources,
// video rendering, audio rendering and projects. Each constructor registers
// its group's messages bound to its virtual operations (the most derived
// override answers); each destructor withdraws them, in registration order.
// A constructor that fails part-way withdraws what it had registered before
// passing the failure on. The defaults are the framework's answers; a
// default said to do nothing sends no answer, and the message layer answers
// such a request "request not answered" once its last responder copy goes.
//
// Owned by the link server's private state. Constructed and destroyed on
// the thread that builds or tears the server down; the operations run on
// the message layer's threads.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "link/CorvaneServer.h"

namespace corvane {
namespace server {

using RationalTime = boost::rational<long long>;
using BinaryReferenceDescription = corvanemanager::processcoordinationprotocol::BinaryReferenceDescription;

class Source {
 public:
  using Guid = tovcore::utility::Guid;
  using File = tovcore::filesupport::File;

  explicit Source(const ServingGatePtr& gate = ServingGatePtr());
  virtual ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The defaults do nothing.
  virtual void RenderXMP(Responder& responder, const File& file, const Guid& sourceID, const RationalTime& start,
                         const RationalTime& end);
  virtual void SetXMP(Responder& responder, const File& file, const std::string& xmp);
  virtual void GetXMLDescription(Responder& responder, const File& file, const Guid& sourceID);
  virtual void DoesSourceContainLink(Responder& responder, const File& file, const Guid& sourceID);

  const std::vector<std::string>& GetMessageNames() const { return mMessages.GetNames(); }
  void UnRegisterMessages() { mMessages.UnRegisterAll(); }

 private:
  MessageGroup mMessages;
};

class VideoRenderer {
 public:
  using Guid = tovcore::utility::Guid;
  using File = tovcore::filesupport::File;

  explicit VideoRenderer(const ServingGatePtr& gate = ServingGatePtr());
  virtual ~VideoRenderer();
  VideoRenderer(const VideoRenderer&) = delete;
  VideoRenderer& operator=(const VideoRenderer&) = delete;

  // Does nothing.
  virtual void RenderVideo(Responder& responder, const File& file, const Guid& sourceID, const Guid& requestID,
                           const RationalTime& time, const VideoRenderOptions& options);
  // Error -10000 "RenderVideoForOmnivia not supported".
  virtual void RenderVideoForOmnivia(Responder& responder, const OmniviaAssetRequestInfo& asset, const Guid& requestID,
                                     const RationalTime& time, const VideoRenderOptions& options);
  // Error -10000 "RenderVideoDirect not supported".
  virtual void RenderVideoDirect(Responder& responder, const File& file, const Guid& sourceID, const Guid& requestID,
                                 const RationalTime& time, const VideoRenderOptions& options,
                                 const BinaryReferenceDescription& target);
  // Does nothing.
  virtual void CancelVideoRender(const Guid& requestID);
  virtual void CreateVideoRenderingSession(Responder& responder, const File& file, const Guid& sourceID,
                                           const VideoRenderOptions& options);
  virtual void CreateOmniviaVideoRenderingSession(Responder& responder, const OmniviaAssetRequestInfo& asset,
                                                  const VideoRenderOptions& options);
  virtual void RenderSessionVideo(Responder& responder, const File& file, const Guid& sourceID, const Guid& requestID,
                                  const RationalTime& time, const Guid& sessionID);
  // Error -10000 "RenderSessionVideoDirect not supported".
  virtual void RenderSessionVideoDirect(Responder& responder, const File& file, const Guid& sourceID,
                                        const Guid& requestID, const RationalTime& time,
                                        const BinaryReferenceDescription& target, const Guid& sessionID);
  // Does nothing.
  virtual void DisposeVideoRenderingSession(const Guid& sessionID);

  const std::vector<std::string>& GetMessageNames() const { return mMessages.GetNames(); }
  void UnRegisterMessages() { mMessages.UnRegisterAll(); }

 private:
  MessageGroup mMessages;
};

class AudioRenderer {
 public:
  using Guid = tovcore::utility::Guid;
  using File = tovcore::filesupport::File;

  explicit AudioRenderer(const ServingGatePtr& gate = ServingGatePtr());
  virtual ~AudioRenderer();
  AudioRenderer(const AudioRenderer&) = delete;
  AudioRenderer& operator=(const AudioRenderer&) = delete;

  // Does nothing.
  virtual void CreateAudioRenderingSession(Responder& responder, const File& file, const Guid& sourceID,
                                           const AudioRenderOptions& options, const RationalTime& start,
                                           const uint32_t& requestSize);
  virtual void RenderAudio(Responder& responder, const Guid& sessionID, const Guid& requestID);
  // Answers a plain success ({}).
  virtual void RenderAudioAtTime(Responder& responder, const Guid& sessionID, const Guid& requestID,
                                 const RationalTime& time);
  // Do nothing.
  virtual void CancelAudioRender(const Guid& sessionID, const Guid& requestID);
  virtual void DisposeAudioRenderingSession(const Guid& sessionID);
  // Error -10000 "CreateOmniviaAudioRenderingSession not supported".
  virtual void CreateOmniviaAudioRenderingSession(Responder& responder, const OmniviaAssetRequestInfo& asset,
                                                  const AudioRenderOptions& options, const RationalTime& start,
                                                  const uint32_t& requestSize);

  const std::vector<std::string>& GetMessageNames() const { return mMessages.GetNames(); }
  void UnRegisterMessages() { mMessages.UnRegisterAll(); }

 private:
  MessageGroup mMessages;
};

class Project {
 public:
  using Guid = tovcore::utility::Guid;
  using File = tovcore::filesupport::File;

  explicit Project(const ServingGatePtr& gate = ServingGatePtr());
  virtual ~Project();
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  // The defaults do nothing, but for the last two.
  virtual void GetContainer(Responder& responder, const File& project, const Guid& containerID);
  virtual void GetSource(Responder& responder, const File& project, const Guid& sourceID);
  virtual void CreateSource(Responder& responder, const File& project, const SourceInfo& source);
  virtual void CreateSourceFromXML(Responder& responder, const File& project, const std::string& xml,
                                   const SourceInfo& source);
  virtual void CreateItemsFromXML(const std::string& xml);
  virtual void ShowSource(const File& project, const Guid& sourceID);
  virtual void SendFile(const File& project, const File& file);
  virtual void IsSourceLinked(Responder& responder, const File& project, const Guid& sourceID);
  // The media-link framework's answer.
  virtual void GetItemsAsXML(Responder& responder, const File& project, const std::vector<Guid>& items);
  // Error -1 "unimplemented".
  virtual void GetProjectSnapshot(Responder& responder, const File& project, const Guid& sourceID);

  const std::vector<std::string>& GetMessageNames() const { return mMessages.GetNames(); }
  void UnRegisterMessages() { mMessages.UnRegisterAll(); }

 private:
  MessageGroup mMessages;
};

}  // namespace server
}  // namespace corvane
