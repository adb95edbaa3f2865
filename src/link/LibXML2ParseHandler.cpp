/*
 * Runs one XML document through libxml2's SAX parser and turns its events into calls on the owned
 * handler. ParseDocument loads a regular file into memory and hands it to ParseBuffer, which
 * creates a parser context, installs the static callbacks with the object itself as user data, and
 * tears the context down before it returns. The callbacks convert text and forward it through
 * Guard; the first failure recorded by Fail silences the later ones and decides the result.
 * mContext, mFailed and the namespace scopes belong to the running parse, so an object handles one
 * parse at a time.
 */
#include "link/LibXML2ParseHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include "tovcore/File.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"

namespace tovcore {
namespace xml {
namespace {

const char kTraceCategory[] = "LibXML2Parser";

std::u16string ToUTF16(const xmlChar* text) {
  if (!text) return std::u16string();
  const char* s = reinterpret_cast<const char*>(text);
  return UTF8to16(s, std::strlen(s));
}

// For SAX text that is a slice of the parser's buffer and has no NUL at its end.
std::u16string ToUTF16(const xmlChar* text, size_t length) {
  if (!text) return std::u16string();
  return UTF8to16(reinterpret_cast<const char*>(text), length);
}

// Prefix, ":" and local name; the local name alone without a prefix.
std::u16string QualifiedName(const xmlChar* localName, const xmlChar* prefix) {
  std::u16string name;
  if (prefix && *prefix) {
    name = ToUTF16(prefix);
    name += u':';
  }
  name += ToUTF16(localName);
  return name;
}

void InitLibXML2Once() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

// Each callback receives the parser as libxml2's user data. Handler calls
// run inside Guard: an exception stops the parser instead of unwinding
// through libxml2's C frames.
struct LibXML2ParseHandler::Callbacks {
  // Runs f with the parser object and its handler, unless an earlier callback already failed:
  // libxml2 may still deliver events after it was told to stop, and the handler must not see them.
  template <class F>
  static void Guard(void* ctx, F&& f) {
    LibXML2ParseHandler* self = static_cast<LibXML2ParseHandler*>(ctx);
    if (self->mFailed) return;
    try {
      f(self, *self->GetHandler());
    } catch (const std::exception& e) {
      self->Fail("parse handler threw: ", e.what());
    } catch (...) {
      self->Fail("parse handler threw a non-standard exception", "");
    }
  }

  // The user data is the LibXML2ParseHandler, not libxml2's context, so calls into libxml2's own
  // SAX2 functions must fetch the context here.
  static xmlParserCtxtPtr Context(void* ctx) {
    return static_cast<xmlParserCtxtPtr>(static_cast<LibXML2ParseHandler*>(ctx)->mContext);
  }

  static void internalSubset(void* ctx, const xmlChar* name, const xmlChar* externalID, const xmlChar* systemID) {
    Guard(ctx, [&](LibXML2ParseHandler*, AbstractParseHandler&) {
      xmlSAX2InternalSubset(Context(ctx), name, externalID, systemID);
    });
  }

  // Works without Guard because it has to return a value and calls no handler method. Null tells
  // libxml2 that the entity is not available.
  static xmlEntityPtr getEntity(void* ctx, const xmlChar* name) {
    LibXML2ParseHandler* self = static_cast<LibXML2ParseHandler*>(ctx);
    xmlParserCtxtPtr context = Context(ctx);
    if (self->mFailed || !context) return nullptr;
    // Look the entity up before libxml2's own lookup, which would load an
    // external entity's contents: external entities are refused here.
    xmlEntityPtr entity = nullptr;
    // inSubset is 0 in the document content, where amp, lt, gt, quot and apos resolve without a
    // document; inside a DTD this shortcut is skipped.
    if (context->inSubset == 0) entity = xmlGetPredefinedEntity(name);
    if (entity) return entity;
    if (context->myDoc) entity = xmlGetDocEntity(context->myDoc, name);
    if (entity && (entity->etype == XML_EXTERNAL_GENERAL_PARSED_ENTITY ||
                   entity->etype == XML_EXTERNAL_GENERAL_UNPARSED_ENTITY)) {
      self->Fail("external entity refused: ", reinterpret_cast<const char*>(name));
      return nullptr;
    }
    return xmlSAX2GetEntity(context, name);
  }

  static void startDocument(void* ctx) {
    Guard(ctx, [](LibXML2ParseHandler*, AbstractParseHandler& h) { h.StartDocument(); });
  }

  static void endDocument(void* ctx) {
    Guard(ctx, [](LibXML2ParseHandler*, AbstractParseHandler& h) { h.EndDocument(); });
  }

  static void characters(void* ctx, const xmlChar* text, int length) {
    Guard(ctx, [&](LibXML2ParseHandler*, AbstractParseHandler& h) {
      h.Characters(ToUTF16(text, length > 0 ? size_t(length) : 0));
    });
  }

  static void cdataBlock(void* ctx, const xmlChar* text, int length) {
    Guard(ctx, [&](LibXML2ParseHandler*, AbstractParseHandler& h) {
      // Converted before StartCDATA, so a failing conversion does not leave the handler with an
      // opened section.
      const std::u16string block = ToUTF16(text, length > 0 ? size_t(length) : 0);
      h.StartCDATA();
      h.Characters(block);
      h.EndCDATA();
    });
  }

  static void comment(void* ctx, const xmlChar* text) {
    Guard(ctx, [&](LibXML2ParseHandler*, AbstractParseHandler& h) { h.Comment(ToUTF16(text)); });
  }

  static void startElementWithNamespace(void* ctx, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri,
                                        int namespaceCount, const xmlChar** namespaces, int attributeCount,
                                        int /*defaultedCount*/, const xmlChar** attributes) {
    Guard(ctx, [&](LibXML2ParseHandler* self, AbstractParseHandler& h) {
      AttributeList list;
      list.reserve(attributeCount > 0 ? size_t(attributeCount) : 0);
      for (int i = 0; i < attributeCount; ++i) {
        // localname, prefix, URI, value begin, value end
        const xmlChar** a = attributes + 5 * i;
        // The value has no NUL at its end: a[3] points to its first byte and a[4] just past the
        // last, so id="abc" gives a length of 3. Missing pointers give an empty value.
        const size_t valueLength = (a[3] && a[4] && a[4] >= a[3]) ? size_t(a[4] - a[3]) : 0;
        list.emplace_back();
        Attribute& attribute = list.back();
        attribute.mQualifiedName = QualifiedName(a[0], a[1]);
        attribute.mNamespaceURI = ToUTF16(a[2]);
        attribute.mLocalName = ToUTF16(a[0]);
        attribute.mValue = ToUTF16(a[3], valueLength);
      }
      std::map<std::u16string, std::u16string> scope;
      for (int i = 0; i < namespaceCount; ++i) {
        const std::u16string declaredPrefix = ToUTF16(namespaces[2 * i]);
        const std::u16string declaredURI = ToUTF16(namespaces[2 * i + 1]);
        scope[declaredPrefix] = declaredURI;
        // Mappings are announced before the element that declares them, so the handler can already
        // resolve its prefixes in StartElementNS.
        h.StartPrefixMapping(declaredPrefix, declaredURI);
      }
      // Pushed even when the element declares nothing: endElementWithNamespace pops one map per
      // element, and skipping empty ones would end the mappings of an outer element too early.
      self->mNamespaceScopes.push_back(std::move(scope));
      h.StartElementNS(QualifiedName(localName, prefix), ToUTF16(uri), ToUTF16(localName), list);
    });
  }

  static void endElementWithNamespace(void* ctx, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri) {
    Guard(ctx, [&](LibXML2ParseHandler* self, AbstractParseHandler& h) {
      h.EndElementNS(QualifiedName(localName, prefix), ToUTF16(uri), ToUTF16(localName));
      if (self->mNamespaceScopes.empty()) return;
      const std::map<std::u16string, std::u16string> scope = std::move(self->mNamespaceScopes.back());
      self->mNamespaceScopes.pop_back();
      for (const auto& mapping : scope) h.EndPrefixMapping(mapping.first);  // ascending prefix order
    });
  }
};

LibXML2ParseHandler::LibXML2ParseHandler(std::unique_ptr<AbstractParseHandler> handler)
    : AbstractDocParser(std::move(handler)) {
  // Guard dereferences the handler without a check, so null is refused here.
  if (!GetHandler()) throw std::invalid_argument("LibXML2ParseHandler needs a parse handler");
}

LibXML2ParseHandler::~LibXML2ParseHandler() { mNamespaceScopes.clear(); }

void LibXML2ParseHandler::Fail(const char* why, const char* detail) noexcept {
  // Called from inside libxml2's callbacks: nothing may escape from here.
  const bool first = !mFailed;
  mFailed = true;
  if (mContext) xmlStopParser(static_cast<xmlParserCtxtPtr>(mContext));
  // Keeps the first reason. Building the text may run out of memory; then the reason is empty but
  // the parse still fails.
  if (first) {
    try {
      mLastError = std::string(why) + detail;
    } catch (...) {
      mLastError.clear();
    }
  }
}

int32_t LibXML2ParseHandler::ParseDocument(const std::u16string& path) {
  const filesupport::File file(path);
  if (!file.Exists() || file.IsFolder()) {
    mLastError = "no such file";
    return kParseFailed;
  }
  const std::string name = file.GetFullPathUTF8();
  // Non-blocking, so that opening a FIFO does not wait for a writer; what is
  // not a regular file (a FIFO or a device, which never end) is refused.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open XML file " + name + ": " + std::strerror(errno));
  // Closes the descriptor on each way out below, the throws included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info;
  if (::fstat(fd, &info) != 0) throw std::runtime_error("cannot read XML file " + name + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) {
    mLastError = "not a regular file";
    return kParseFailed;
  }
  if (uint64_t(info.st_size) > kMaxDocumentBytes) {
    mLastError =
        "document of " + std::to_string(info.st_size) + " bytes is larger than " + std::to_string(kMaxDocumentBytes);
    return kParseFailed;
  }
  // One byte more than the cap is asked for, so that a file that grew since
  // is noticed rather than cut short.
  std::string text(size_t(info.st_size) + 1, '\0');
  // have counts the bytes read. For a 10-byte file the buffer holds 11: one read returns 10, the
  // next 0, and the loop ends. If the file grew, the 11th byte fills the buffer and it doubles to
  // 22, up to one byte over the cap.
  size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = ::read(fd, &text[have], text.size() - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read XML file " + name + ": " + std::strerror(errno));
    }
    have += size_t(n);
    if (have > kMaxDocumentBytes) {
      mLastError = "document larger than " + std::to_string(kMaxDocumentBytes) + " bytes";
      return kParseFailed;
    }
    if (have == text.size()) text.resize(std::min<size_t>(text.size() * 2, kMaxDocumentBytes + 1));
  }
  text.resize(have);
  return ParseBuffer(text);
}

// Parses synchronously: each handler call happens before this returns. Calling it from within one
// of those calls on the same object would clear the state of the running parse.
int32_t LibXML2ParseHandler::ParseBuffer(const std::string& text) {
  InitLibXML2Once();
  // A fresh parse: nothing of an earlier, aborted one is left.
  mNamespaceScopes.clear();
  mFailed = false;
  mLastError.clear();

  // The document ends at its first NUL byte.
  const size_t length = std::strlen(text.c_str());
  if (length == 0 || length > size_t(INT_MAX)) {
    mLastError = length == 0 ? "empty document" : "document too large";
    return kParseFailed;
  }

  xmlSAXHandler sax;
  // Callbacks left null are skipped by libxml2, so events such as processing instructions do not
  // reach the handler.
  std::memset(&sax, 0, sizeof sax);
  // Without this marker libxml2 would not use the namespace-aware startElementNs and endElementNs.
  sax.initialized = XML_SAX2_MAGIC;
  sax.internalSubset = &Callbacks::internalSubset;
  sax.getEntity = &Callbacks::getEntity;
  sax.startDocument = &Callbacks::startDocument;
  sax.endDocument = &Callbacks::endDocument;
  sax.characters = &Callbacks::characters;
  sax.comment = &Callbacks::comment;
  sax.cdataBlock = &Callbacks::cdataBlock;
  sax.startElementNs = &Callbacks::startElementWithNamespace;
  sax.endElementNs = &Callbacks::endElementWithNamespace;

  xmlParserCtxtPtr context = xmlCreateMemoryParserCtxt(text.c_str(), int(length));
  if (!context) {
    mLastError = "no parser context";
    return kParseFailed;
  }
  // Per-context options only: internal entities substituted (within
  // libxml2's expansion limits, so never XML_PARSE_HUGE), no network.
  xmlCtxtUseOptions(context, XML_PARSE_NOENT | XML_PARSE_NONET);
  // The context allocated this table and frees it; it is put back before xmlFreeParserCtxt, which
  // would otherwise try to free sax on the stack.
  xmlSAXHandlerPtr ownSax = context->sax;
  context->sax = &sax;
  context->userData = this;
  mContext = context;

  const int result = xmlParseDocument(context);

  // When Fail stopped the parse, its reason stays and libxml2's error is ignored. libxml2's
  // messages end in a newline, which is stripped.
  if (!mFailed && result != 0) {
    const xmlError* error = xmlCtxtGetLastError(context);
    mLastError = (error && error->message) ? error->message : "not well-formed";
    while (!mLastError.empty() && mLastError.back() == '\n') mLastError.pop_back();
  }
  context->sax = ownSax;
  // Entity declarations of a SAX parse live in a document libxml2 made.
  if (context->myDoc) {
    // xmlFreeParserCtxt does not free myDoc, so it goes first.
    xmlFreeDoc(context->myDoc);
    context->myDoc = nullptr;
  }
  xmlFreeParserCtxt(context);
  mContext = nullptr;

  // Both are needed: a handler that throws in EndDocument sets mFailed even where libxml2 found
  // the document well-formed.
  const bool ok = result == 0 && !mFailed;
  if (!ok) TOV_TRACE(kTraceCategory, 4, "XML parse failed: " << mLastError);
  return ok ? kParseOK : kParseFailed;
}

LibXML2ParserFactory::~LibXML2ParserFactory() = default;

// Takes over the handler; a null one makes the constructor throw std::invalid_argument.
std::unique_ptr<AbstractDocParser> LibXML2ParserFactory::GetParser(
    std::unique_ptr<AbstractParseHandler> handler) const {
  return std::unique_ptr<AbstractDocParser>(new LibXML2ParseHandler(std::move(handler)));
}

}  // namespace xml
}  // namespace tovcore
