// Copies of the keyframe timing presets taken by a static initialiser of
// this file that runs before every initialiser of ordinary priority, as one
// of another library loaded with the engine may: the presets must hold their
// values from the moment the program is loaded.
#include <array>

#include "model/Keyframe.h"

namespace {
using Vistarix::QXAnimationControlPoints;

__attribute__((init_priority(101))) const std::array<QXAnimationControlPoints, 4> sEarlyCopies = {
    QXAnimationControlPoints::sLinearInterpolationPoints, QXAnimationControlPoints::sEaseInInterpolationPoints,
    QXAnimationControlPoints::sEaseOutInterpolationPoints, QXAnimationControlPoints::sEaseInOutInterpolationPoints};
}  // namespace

// Linear, ease-in, ease-out, ease-in-out, as the early initialiser saw them.
const QXAnimationControlPoints& EarlyPresetCopy(int which) { return sEarlyCopies[size_t(which)]; }
