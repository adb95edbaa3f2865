// The job of one output item: pulls the export's frames and audio from the
// engine's link server and encodes them into the item's temporary file.
//
// It opens the source (GetSource by project file and source GUID, or
// OpenFile by project file when the engine gave no description), then asks
// for the frames of the item's range at the preset's frame rate, several
// at a time (kFramesInFlight) so that the engine renders the next frames
// while this one is encoded, and writes them in order; beside them an audio
// rendering session of the preset's rate and channels gives the audio
// block by block, requested ahead of the video it belongs to. Each block
// is opened in shared memory under its request GUID and handed to the
// writer straight from there; a frame block the engine writes again stays
// mapped for the next time it is named and is handed back once the writer
// is done with it. Progress is the fraction of frames written.
//
// It ends done, cancelled (the requests in flight are cancelled at the
// engine), with its source unavailable (no link server, the source not
// open, or the engine gone mid-export), its output unwritable, or failed
// (a frame or block the engine could not make, or one out of bounds);
// whatever the end, no partial file is left (FinishOutput puts a finished
// one in place).
//
// Runs on the caller's thread (an "Encoder job" thread of the service).
#pragma once
#include <atomic>

#include <boost/function.hpp>

#include "encoder/EncoderService.h"

namespace vxencoder {

// Frame requests a job keeps in flight, and audio requests.
constexpr size_t kFramesInFlight = 6;
constexpr size_t kAudioBlocksInFlight = 2;
// Sample frames (of all channels) in one audio block.
constexpr uint32_t kAudioBlockFrames = 16384;

JobOutcome RunExportJob(const JobSpec& spec, const boost::function<void(double)>& progress,
                        const std::atomic<bool>& cancelled);

}  // namespace vxencoder
