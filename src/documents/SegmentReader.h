// The segments of a slideshow (QXSequence::ReadSegments): each element of
// "section.segments" puts one layer tree on the show's timeline.
#pragma once
