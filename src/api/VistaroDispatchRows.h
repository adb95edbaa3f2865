// The handlers of the dispatcher's rows, one per selector, in one file per
// kind of object the rows act on (the handle column of the row table):
//   no object, computed here     VistaroComputedCommands.cpp
//   the engine session           VistaroSessionRows.cpp
//   players                      VistaroPlayerRows.cpp
//   clips and sequences          VistaroSequenceRows.cpp (clip or sequence,
//                                clip only, sequence only, and their tracks)
//   video frames                 VistaroVideoFrameRows.cpp
//   render sessions              VistaroRenderSessionRows.cpp
// A registry of one kind installs that kind's resolver (SetDispatchResolver)
// beside itself; the rows of the kind then get their object found and pinned
// without a change to their handlers. A row whose handler is not built
// answers as an unknown selector.
#pragma once
#include "api/VistaroFunction.h"

namespace Vistarix {
namespace rows {

#define VX_DISPATCH_ROW(name) \
  uintptr_t name(const DispatchObject& target, void* p1, void* p2, QXNotifyProc notify, void* refCon)

// Identifiers, times, versions and the unit-test table.
VX_DISPATCH_ROW(MakeUniqueID);
VX_DISPATCH_ROW(MakeID);
VX_DISPATCH_ROW(GetIDString);
VX_DISPATCH_ROW(Time64Add);
VX_DISPATCH_ROW(Time64Subtract);
VX_DISPATCH_ROW(Time64Multiply);
VX_DISPATCH_ROW(Time64Divide);
VX_DISPATCH_ROW(Time64Archive);
VX_DISPATCH_ROW(Time64Unarchive);
VX_DISPATCH_ROW(IsCompatibleVersion);
VX_DISPATCH_ROW(GetVersion);
VX_DISPATCH_ROW(GetAppInstalled);
VX_DISPATCH_ROW(GetUnitTests);
// The engine session.
VX_DISPATCH_ROW(InitVistarix);
VX_DISPATCH_ROW(ShutDownVistaro);
VX_DISPATCH_ROW(InitMemoryBalancer);
VX_DISPATCH_ROW(MemoryBalancerSetApplicationState);
VX_DISPATCH_ROW(MemoryBalancerGetMinimumMemory);
VX_DISPATCH_ROW(MemoryBalancerGetMemory);
VX_DISPATCH_ROW(MemoryBalancerSetMemory);
VX_DISPATCH_ROW(GetSupportedFormats);
VX_DISPATCH_ROW(GetZULFormatNames);
VX_DISPATCH_ROW(GetZULPresetNames);
VX_DISPATCH_ROW(SetMediaCacheFolder);
VX_DISPATCH_ROW(GetMediaCacheFolder);
// Players and device sniffing (VistaroPlayerRows.cpp).
VX_DISPATCH_ROW(NewPlayer);
VX_DISPATCH_ROW(FreePlayer);
VX_DISPATCH_ROW(BindClipToPlayer);
VX_DISPATCH_ROW(Play);
VX_DISPATCH_ROW(Pause);
VX_DISPATCH_ROW(BeginScrub);
VX_DISPATCH_ROW(EndScrub);
VX_DISPATCH_ROW(SetNextFramePos);
VX_DISPATCH_ROW(GetCurrentFramePos);
VX_DISPATCH_ROW(Playing);
VX_DISPATCH_ROW(IsStopped);
VX_DISPATCH_ROW(IsPaused);
VX_DISPATCH_ROW(ReadyToPlay);
VX_DISPATCH_ROW(GetPlayRate);
VX_DISPATCH_ROW(SetPlayerOutputOptions);
VX_DISPATCH_ROW(SetPlayerInOutPoint);
VX_DISPATCH_ROW(SetVolume);
VX_DISPATCH_ROW(HeadsUpDisplay);
VX_DISPATCH_ROW(UpdateMatteColors);
VX_DISPATCH_ROW(SniffIODevices);
VX_DISPATCH_ROW(GetPerformanceData);
VX_DISPATCH_ROW(SetPosterImage);
VX_DISPATCH_ROW(EnablePlayerViewUpdates);
// Clips and sequences (VistaroSequenceRows.cpp).
VX_DISPATCH_ROW(OpenClip);
VX_DISPATCH_ROW(ListenToProgress);
VX_DISPATCH_ROW(GetSourceInfo);
VX_DISPATCH_ROW(CloseClip);
VX_DISPATCH_ROW(FreeSequence);
VX_DISPATCH_ROW(GetXMP);
VX_DISPATCH_ROW(GetClipFrameData);
VX_DISPATCH_ROW(RenderVideo);
VX_DISPATCH_ROW(CancelVideoRender);
VX_DISPATCH_ROW(SetClipOutputOptions);
VX_DISPATCH_ROW(CancelClipOperation);
VX_DISPATCH_ROW(FitClipToRect);
VX_DISPATCH_ROW(NewSequence);
VX_DISPATCH_ROW(NewSequenceTrack);
VX_DISPATCH_ROW(AddClip);
VX_DISPATCH_ROW(ProvideLayerTreeDefinition);
VX_DISPATCH_ROW(OpenTamuFileFromMemory);
VX_DISPATCH_ROW(ExecuteTamuCommand);
VX_DISPATCH_ROW(GetClipPixelProperties);
VX_DISPATCH_ROW(TamusyncTransitions);
VX_DISPATCH_ROW(ProvidePreparedMedia);
// Video frames (VistaroVideoFrameRows.cpp).
VX_DISPATCH_ROW(MakeVideoFrame);
VX_DISPATCH_ROW(MapVideoFrame);
VX_DISPATCH_ROW(FreeVideoFrame);
// Render sessions.
VX_DISPATCH_ROW(NewRenderSession);
VX_DISPATCH_ROW(FreeRenderSession);
VX_DISPATCH_ROW(RunRenderSession);
VX_DISPATCH_ROW(CancelRenderSession);
VX_DISPATCH_ROW(PublishRenderedFrame);
VX_DISPATCH_ROW(GetFrameDataForTest);
// Rows that reach no operation (in VistaroFunction.cpp).
VX_DISPATCH_ROW(TraceOnly);

}  // namespace rows

// The registry of the clips and sequences handed to the host installs the
// resolvers of the clip-or-sequence, clip, sequence and track kinds when the
// library loads; tests that replace resolvers put them back with this.
void InstallSequenceResolvers();
// How many clips and sequences the host holds.
size_t RegisteredSequenceCount();

// The registry of the players handed to the host installs the player
// resolver when the library loads; tests that replace resolvers put it back
// with this.
void InstallPlayerResolver();
// How many players the host holds.
size_t RegisteredPlayerCount();

// The registry of the host's video frames installs the video-frame resolver
// when the library loads; tests that replace resolvers put it back with this.
void InstallVideoFrameResolver();
}  // namespace Vistarix
