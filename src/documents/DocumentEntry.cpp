#include "documents/DocumentEntry.h"

#include <exception>
#include <fstream>
#include <functional>

#include "documents/DocumentTree.h"
#include "media/QXClipMediaCache.h"
#include "model/QXSequence.h"
#include "tovcore/Trace.h"

namespace Vistarix {

namespace {
using boost::property_tree::json_parser::json_parser_error;
using tovcore::filesupport::File;

// Every reading ends here: the outcome goes to the host on the sequence
// executor, holding the sequence until it has run. A sequence that no shared
// pointer owns (a reader misused) reports nothing.
void PostOpenNotification(const boost::shared_ptr<QXSequence>& sequence, QXStatusEnum status) {
  if (!sequence) return;
  try {
    QXBaseSequence::CallOnExecutorAsync([sequence, status] { sequence->OpenFileNotify(status, nullptr, 0); });
  } catch (const std::exception& e) {
    TOV_TRACE("QXSequence", 5, "QXSequence: the open notification was not posted: " << e.what());
  }
}

// The frame of every reading: the text parsed into a document tree, the
// document read into the sequence, and the open notification, with status 1
// for an error at any point. Whatever the reading had built before an error
// stays in the sequence.
void ReadingFrame(QXSequence& sequence, const std::function<void(ptree&)>& parse,
                  const std::function<void(ptree&)>& read) {
  const boost::shared_ptr<QXSequence> self = sequence.weak_from_this().lock();
  QXStatusEnum status = kQXSuccess;
  try {
    if (const auto cache = QXClipMediaCache::Of(sequence)) cache->SetSequence(self);
    ptree document;
    parse(document);
    read(document);
  } catch (const json_parser_error& e) {
    GiveParseError("", e);
    status = kQXFailure;
  } catch (const std::exception& e) {
    // A missing required node, a value that must convert and does not, or
    // an exhausted resource: reported like a syntax error.
    GiveParseError(e.what());
    status = kQXFailure;
  } catch (...) {
    GiveParseError("unknown error");
    status = kQXFailure;
  }
  PostOpenNotification(self, status);
}
}  // namespace

void GiveParseError(std::string context, const json_parser_error& error) {
  TOV_TRACE("QXSequence", 5,
            "Error parsing: " << context << " :" << error.filename() << " on line: " << error.line() << "  :"
                              << error.message());
}

void GiveParseError(std::string context, const boost::property_tree::ptree_bad_path&) {
  TOV_TRACE("QXSequence", 5, "Error parsing: " << context);
}

void GiveParseError(std::string context) { TOV_TRACE("QXSequence", 5, "Error parsing: " << context); }

void QXSequence::CreateSequenceFromFile(const File& file) {
  try {
    const std::u16string extension = file.GetExtension(true);
    if (extension != u".json" && extension != u".tamu") return;
    {
      std::unique_lock<std::shared_mutex> lock(mModelMutex);
      mFile = file;
    }
    const std::string path = file.GetFullPathUTF8();
    std::ifstream stream(path);
    if (!stream.is_open()) {
      // Reported at once: the host would otherwise wait for the open time-out.
      TOV_TRACE("QXSequence", 5, "Error opening file: " << path);
      PostOpenNotification(weak_from_this().lock(), kQXFailure);
      return;
    }
    JsonParseSlideShow(stream, file);
  } catch (const std::exception& e) {
    GiveParseError(e.what());
    PostOpenNotification(weak_from_this().lock(), kQXFailure);
  }
}

void QXSequence::CreateSequenceFromMemory(const char* text, uint32_t /*length*/) {
  // Up to the first NUL, whatever length the host passed; no text is empty.
  // The copy is parsed as it stands: a stream over it would only copy it
  // twice more.
  ReadingFrame(
      *this, [&](ptree& document) { ParseDocumentText(std::string(text ? text : ""), document); },
      [this](ptree& document) { ReadSlideShow(document, File()); });
}

void QXSequence::JsonParseSlideShow(std::istream& stream, const File& file) {
  ReadingFrame(
      *this, [&](ptree& document) { ParseDocumentText(ReadDocumentStream(stream), document); },
      [&](ptree& document) { ReadSlideShow(document, file); });
}

}  // namespace Vistarix
