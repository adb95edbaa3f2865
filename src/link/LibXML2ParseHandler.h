// The XML parser backend the library exports: a document parser on
// libxml2's SAX2 interface that forwards every event, as UTF-16, to a parse
// handler of the core framework's XML abstraction.
//
// Safety: internal entities are substituted within libxml2's own expansion
// limits; external entities are refused (never loaded, no network access),
// which fails the parse when the document uses one; external DTD subsets
// are not read. libxml2's process-wide defaults are left alone. An
// exception thrown by the handler stops the parse, which then answers
// kParseFailed; it never unwinds through libxml2.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "tovcore/XMLParser.h"

namespace tovcore {
namespace xml {

class __attribute__((visibility("default"))) LibXML2ParseHandler : public AbstractDocParser {
 public:
  explicit LibXML2ParseHandler(std::unique_ptr<AbstractParseHandler> handler);
  ~LibXML2ParseHandler() override;

  // The largest document ParseDocument reads.
  static constexpr uint64_t kMaxDocumentBytes = uint64_t(64) << 20;

  bool HasNamespaceSupport() const override { return true; }
  // kParseFailed when no file exists at `path`, when it is not a regular
  // file (a FIFO or a device) or when it is larger than kMaxDocumentBytes;
  // throws std::runtime_error when the file cannot be read; otherwise
  // ParseBuffer of its contents.
  int32_t ParseDocument(const std::u16string& path) override;
  // Parses `text` up to its first NUL byte: kParseOK or kParseFailed.
  int32_t ParseBuffer(const std::string& text) override;

  // Why the last parse failed ("" after a success).
  const std::string& GetLastError() const { return mLastError; }

 private:
  struct Callbacks;  // libxml2's SAX callbacks
  friend struct Callbacks;

  void Fail(const char* why, const char* detail) noexcept;

  void* mContext = nullptr;  // xmlParserCtxtPtr during a parse, else null
  // One map per open element: the prefixes it declares (the default
  // namespace under the empty prefix) and their URIs.
  std::deque<std::map<std::u16string, std::u16string>> mNamespaceScopes;
  bool mFailed = false;
  std::string mLastError;
};

class __attribute__((visibility("default"))) LibXML2ParserFactory : public DocParserFactory {
 public:
  ~LibXML2ParserFactory() override;
  std::unique_ptr<AbstractDocParser> GetParser(std::unique_ptr<AbstractParseHandler> handler) const override;
};

}  // namespace xml
}  // namespace tovcore
