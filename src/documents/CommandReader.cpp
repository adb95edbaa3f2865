/*
 * Parses a command text into a tree and hands each top-level "look" path to the still-file opener,
 * whose callback passes status and image on to the sequence; a standard exception on the way
 * becomes the failure text.
 */
#include "documents/CommandReader.h"

#include <exception>
#include <string>

#include "documents/DocumentTree.h"
#include "media/QXClip.h"
#include "model/QXSequence.h"
#include "model/QXStillFrame.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"

namespace Vistarix {

const char* const kTamuCommandSuccess = "{ \"status\" : \"kQXSuccess\" }";
const char* const kTamuCommandFailure = "{ \"status\" : \"kQXFailure\" }";

const char* QXSequence::ExecuteTamuCommand(const char* command) {
  // Built before the try so that the handler can trace it; null becomes empty because std::string
  // cannot take a null pointer.
  const std::string text = command ? command : "";
  try {
    if (!command) throw std::invalid_argument("no command text");
    ptree tree;
    ParseDocumentText(text, tree);
    // A ptree keeps duplicate keys, so two "look" members open two files; with none, the command
    // still succeeds.
    for (const ptree::value_type& member : tree) {
      if (member.first != "look") continue;
      // The path as it stands: a command has no folder to resolve against.
      QXClip::DoOpenStillFile(
          [this](QXStatusEnum status, boost::shared_ptr<QXStillFrame> still) {
            SetupGlobalLookTable(status, still, false);
          },
          tovcore::filesupport::File(tovcore::UTF8to16(member.second.data())), true);
    }
    return kTamuCommandSuccess;
  } catch (const std::exception& e) {
    // Looks requested by earlier members are not undone.
    TOV_TRACE("QXSequence", 5, "Error parsing command: <" << text << ">,  Reason: " << e.what());
    return kTamuCommandFailure;
  }
}

}  // namespace Vistarix
