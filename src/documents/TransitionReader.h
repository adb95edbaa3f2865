// Transitions between segments and the end of a slideshow reading: the
// picture's size, the root track and the show's duration.
#pragma once
