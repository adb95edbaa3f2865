/*
 * Binds the source, video, audio and project messages to virtual operations and supplies the
 * answers used where a derived class overrides nothing. Each constructor hands its MessageGroup
 * the object's address as owner tag and the gate; a dispatched message passes that gate and then
 * reaches the operation through a member pointer. The defaults keep no state: they stay silent,
 * refuse with an error, answer a plain success or, for GetItemsAsXML, delegate. An override that
 * takes over a request must therefore answer through the responder itself.
 */
#include "link/CorvaneServerHandlers.h"

#include "corvane/ProjectItemsXML.h"

namespace corvane {
namespace server {
namespace {

// Error -10000 "<operation> not supported".
void NotSupported(Responder& responder, const char* operation) {
  // Takes the bare operation name, so the text reads "RenderVideoDirect not supported". A refusal
  // by an abandoned gate has the same code but the full name,
  // "com.quenra.corvane.RenderVideoDirect not supported", which tells the two apart.
  responder.SendError(tovmarshal::kErrorNotSupported, tovcore::UTF8to16(std::string(operation) + " not supported"));
}

}  // namespace

// ---- sources ----

Source::Source(const ServingGatePtr& gate) : mMessages(this, gate) {
  // AddRequest accepts only a member whose first parameter is Responder&, and the remaining
  // parameter types become the message's argument types. Changing a signature here therefore
  // changes what the message layer is asked to register.
  mMessages.AddRequest("RenderXMP", this, &Source::RenderXMP);
  mMessages.AddRequest("SetXMP", this, &Source::SetXMP);
  mMessages.AddRequest("GetXMLDescription", this, &Source::GetXMLDescription);
  mMessages.AddRequest("DoesSourceContainLink", this, &Source::DoesSourceContainLink);
}

// When this runs the derived part is already destroyed, and virtual calls reach Source's own
// versions. Withdrawing earlier with UnRegisterMessages keeps the overrides in reach until the
// last dispatch ends; this call then finds an empty list and returns.
Source::~Source() { mMessages.UnRegisterAll(); }

void Source::RenderXMP(Responder&, const File&, const Guid&, const RationalTime&, const RationalTime&) {}
void Source::SetXMP(Responder&, const File&, const std::string&) {}
void Source::GetXMLDescription(Responder&, const File&, const Guid&) {}
void Source::DoesSourceContainLink(Responder&, const File&, const Guid&) {}

// ---- video rendering ----

// DisposeVideoRenderingSession comes before the two session renders.
VideoRenderer::VideoRenderer(const ServingGatePtr& gate) : mMessages(this, gate) {
  mMessages.AddRequest("RenderVideo", this, &VideoRenderer::RenderVideo);
  mMessages.AddRequest("RenderVideoForOmnivia", this, &VideoRenderer::RenderVideoForOmnivia);
  mMessages.AddRequest("RenderVideoDirect", this, &VideoRenderer::RenderVideoDirect);
  // A notification carries no responder, so the sender learns nothing of whether a render was
  // cancelled. The same holds for DisposeVideoRenderingSession below.
  mMessages.AddNotification("CancelVideoRender", this, &VideoRenderer::CancelVideoRender);
  mMessages.AddRequest("CreateVideoRenderingSession", this, &VideoRenderer::CreateVideoRenderingSession);
  mMessages.AddRequest("CreateOmniviaVideoRenderingSession", this, &VideoRenderer::CreateOmniviaVideoRenderingSession);
  mMessages.AddNotification("DisposeVideoRenderingSession", this, &VideoRenderer::DisposeVideoRenderingSession);
  mMessages.AddRequest("RenderSessionVideo", this, &VideoRenderer::RenderSessionVideo);
  mMessages.AddRequest("RenderSessionVideoDirect", this, &VideoRenderer::RenderSessionVideoDirect);
}

VideoRenderer::~VideoRenderer() { mMessages.UnRegisterAll(); }

void VideoRenderer::RenderVideo(Responder&, const File&, const Guid&, const Guid&, const RationalTime&,
                                const VideoRenderOptions&) {}

void VideoRenderer::RenderVideoForOmnivia(Responder& responder, const OmniviaAssetRequestInfo&, const Guid&,
                                          const RationalTime&, const VideoRenderOptions&) {
  NotSupported(responder, "RenderVideoForOmnivia");
}

void VideoRenderer::RenderVideoDirect(Responder& responder, const File&, const Guid&, const Guid&, const RationalTime&,
                                      const VideoRenderOptions&, const BinaryReferenceDescription&) {
  NotSupported(responder, "RenderVideoDirect");
}

void VideoRenderer::CancelVideoRender(const Guid&) {}

void VideoRenderer::CreateVideoRenderingSession(Responder&, const File&, const Guid&, const VideoRenderOptions&) {}

// Unlike RenderVideoForOmnivia, this sends no refusal of its own, and neither does it match the
// audio counterpart, which answers with kErrorNotSupported.
void VideoRenderer::CreateOmniviaVideoRenderingSession(Responder&, const OmniviaAssetRequestInfo&,
                                                       const VideoRenderOptions&) {}

// The request ID comes before the time and the session ID last. Both are Guids, so exchanged
// arguments would still compile.
void VideoRenderer::RenderSessionVideo(Responder&, const File&, const Guid&, const Guid&, const RationalTime&,
                                       const Guid&) {}

void VideoRenderer::RenderSessionVideoDirect(Responder& responder, const File&, const Guid&, const Guid&,
                                             const RationalTime&, const BinaryReferenceDescription&, const Guid&) {
  NotSupported(responder, "RenderSessionVideoDirect");
}

// The default session requests create nothing, so there is nothing to release here. A class that
// overrides them to keep sessions needs its own version of this too.
void VideoRenderer::DisposeVideoRenderingSession(const Guid&) {}

// ---- audio rendering ----

// CreateOmniviaAudioRenderingSession comes second.
AudioRenderer::AudioRenderer(const ServingGatePtr& gate) : mMessages(this, gate) {
  // mMessages is complete before this body starts, so if the third registration raises, its
  // destructor withdraws the first two names although ~AudioRenderer does not run. That withdrawal
  // also abandons a gate still opening.
  mMessages.AddRequest("CreateAudioRenderingSession", this, &AudioRenderer::CreateAudioRenderingSession);
  mMessages.AddRequest("CreateOmniviaAudioRenderingSession", this, &AudioRenderer::CreateOmniviaAudioRenderingSession);
  mMessages.AddRequest("RenderAudio", this, &AudioRenderer::RenderAudio);
  mMessages.AddRequest("RenderAudioAtTime", this, &AudioRenderer::RenderAudioAtTime);
  mMessages.AddNotification("CancelAudioRender", this, &AudioRenderer::CancelAudioRender);
  mMessages.AddNotification("DisposeAudioRenderingSession", this, &AudioRenderer::DisposeAudioRenderingSession);
}

AudioRenderer::~AudioRenderer() { mMessages.UnRegisterAll(); }

void AudioRenderer::CreateAudioRenderingSession(Responder&, const File&, const Guid&, const AudioRenderOptions&,
                                                const RationalTime&, const uint32_t&) {}

void AudioRenderer::RenderAudio(Responder&, const Guid&, const Guid&) {}

void AudioRenderer::RenderAudioAtTime(Responder& responder, const Guid&, const Guid&, const RationalTime&) {
  // Succeeds for whatever session, request and time are given, as none of them is looked at.
  // RenderAudio, by contrast, leaves its request unanswered by default.
  responder.SendSimpleOK();
}

void AudioRenderer::CancelAudioRender(const Guid&, const Guid&) {}

void AudioRenderer::DisposeAudioRenderingSession(const Guid&) {}

void AudioRenderer::CreateOmniviaAudioRenderingSession(Responder& responder, const OmniviaAssetRequestInfo&,
                                                       const AudioRenderOptions&, const RationalTime&,
                                                       const uint32_t&) {
  NotSupported(responder, "CreateOmniviaAudioRenderingSession");
}

// ---- projects ----

Project::Project(const ServingGatePtr& gate) : mMessages(this, gate) {
  // The prefix holds no class name, so this group shares one set of names with the others:
  // GetSource becomes "com.quenra.corvane.GetSource". An operation name reused in another group
  // would be answered by the newest registration.
  mMessages.AddRequest("GetContainer", this, &Project::GetContainer);
  mMessages.AddRequest("GetSource", this, &Project::GetSource);
  mMessages.AddRequest("CreateSource", this, &Project::CreateSource);
  mMessages.AddRequest("CreateSourceFromXML", this, &Project::CreateSourceFromXML);
  // This and the next two are notifications, so an override has no responder through which to
  // report a failure to the sender.
  mMessages.AddNotification("CreateItemsFromXML", this, &Project::CreateItemsFromXML);
  mMessages.AddNotification("ShowSource", this, &Project::ShowSource);
  mMessages.AddNotification("SendFile", this, &Project::SendFile);
  mMessages.AddRequest("IsSourceLinked", this, &Project::IsSourceLinked);
  mMessages.AddRequest("GetItemsAsXML", this, &Project::GetItemsAsXML);
  mMessages.AddRequest("GetProjectSnapshot", this, &Project::GetProjectSnapshot);
}

Project::~Project() { mMessages.UnRegisterAll(); }

void Project::GetContainer(Responder&, const File&, const Guid&) {}
void Project::GetSource(Responder&, const File&, const Guid&) {}
void Project::CreateSource(Responder&, const File&, const SourceInfo&) {}
void Project::CreateSourceFromXML(Responder&, const File&, const std::string&, const SourceInfo&) {}
void Project::CreateItemsFromXML(const std::string&) {}
void Project::ShowSource(const File&, const Guid&) {}
void Project::SendFile(const File&, const File&) {}
void Project::IsSourceLinked(Responder&, const File&, const Guid&) {}

void Project::GetItemsAsXML(Responder& responder, const File& project, const std::vector<Guid>& items) {
  // The responder goes along with the unchanged arguments; nothing is sent from here directly.
  AnswerGetItemsAsXML(responder, project, items);
}

void Project::GetProjectSnapshot(Responder& responder, const File&, const Guid&) {
  // Uses kErrorFailed (-1), not the kErrorNotSupported (-10000) of NotSupported, and the text does
  // not name the operation.
  responder.SendError(tovmarshal::kErrorFailed, kUnimplementedText);
}

}  // namespace server
}  // namespace corvane
