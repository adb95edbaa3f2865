// The slideshow reader's top level (QXSequence::ReadSlideShow, between the
// parse and the open notification, and QXSequence::ParseAudioEntry) and the
// state that one reading shares between the top level, the segments and
// the transitions.
#pragma once
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "documents/DocumentTree.h"
#include "model/QXSequence.h"
#include "model/QXTrack.h"
#include "tovcore/File.h"
#include "tovcore/Guid.h"

namespace Vistarix {

class QXLayer;

// Frames per second of every time a slideshow document gives.
constexpr int32_t kDocumentFrameRate = 30;

struct QXSequence::SlideShowReading {
  tovcore::filesupport::File documentFile;
  // The document's size as whole pixels, and its zoom rate.
  int32_t width = 0;
  int32_t height = 0;
  float zoomRate = 0.05f;
  // The media cache's hints: the first time to load and the window around
  // it (-1 when not given).
  double startHint = 0.0;
  double windowBefore = -1.0;
  double windowAfter = -1.0;
  // The document's heads-up mark, given to every child of the root.
  bool headsUp = false;
  // The root clip's prepared media: the look named by GUID, and the
  // sequence's registration without time-out.
  PrepareMediaAsyncInfo rootMedia;
  // From the segments: the show's end in seconds and whether any segment
  // read has a transition (the audio bed's fade-out).
  double sequenceEnd = 0.0;
  bool hasTransitions = false;
  // Segment layers whose centre a move-in transition writes as a fraction
  // of the picture, scaled to pixels at the end of the reading.
  std::vector<boost::shared_ptr<QXLayer>> horizontal;
  std::vector<boost::shared_ptr<QXLayer>> vertical;
  // The largest width and height among the root layer's children.
  int32_t largestChildWidth = 0;
  int32_t largestChildHeight = 0;
};

}  // namespace Vistarix
