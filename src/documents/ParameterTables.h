// The sequence's two parameter tables, as the readers fill and consult them
// (QXSequence's members ParseParameters, GetFloatParameterValue and
// MapParameterToString):
//   - float parameters: "$width", "$height", "$zoomWidth", "$zoomHeight",
//     "$centerX", "$centerY", set by the slideshow reader; a numeric field
//     whose text begins with "$" is looked up whole in them;
//   - string parameters: the members of each segment's "parameters", later
//     members and segments replacing earlier ones; asset and type texts equal
//     to a member name (any name, "$" or not) are replaced by its value.
// Touched only by the reading thread, under the model's lock.
#pragma once
