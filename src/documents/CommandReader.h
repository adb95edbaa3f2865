// Command documents (QXSequence::ExecuteTamuCommand): a JSON object whose
// "look" members, in order, set the sequence's global look from an image
// file. The answer is one of two constant texts; an image that cannot be
// decoded still answers success (the command was read).
#pragma once

namespace Vistarix {

extern const char* const kTamuCommandSuccess;  // { "status" : "kQXSuccess" }
extern const char* const kTamuCommandFailure;  // { "status" : "kQXFailure" }

}  // namespace Vistarix
