// The source of a render session as the export tests and the link fuzz
// target open it: 10 s from 0, 1920 x 1080 at 30 frames a second, audio at
// 48 kHz, square pixels, under the session GUID `id`.
#pragma once
#include <cstring>

#include "tovcore/Guid.h"
#include "vistarix/VistaroRenderSessionTypes.h"

inline void FillRenderSessionSource(QXNewRenderSessionParams& record, const tovcore::utility::Guid& id) {
  std::memcpy(&record.source.id, &id, sizeof id);
  record.source.duration = {10, 1};
  record.source.currentTime = {0, 1};
  record.source.workInPoint = {0, 1};
  record.source.workOutPoint = {10, 1};
  record.source.startTime = {0, 1};
  record.source.frameRect = {0, 0, 1920, 1080};
  record.source.frameRate = {1, 30};
  record.source.audioSampleRate = {1, 48000};
  record.source.pixelAspectRatio = {1, 1};
}
