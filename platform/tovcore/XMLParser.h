// The core framework's XML abstraction: a SAX-style parse handler, the
// document parser that drives it and a factory of parsers. A backend (the
// engine's libxml2 parser) derives from AbstractDocParser and
// DocParserFactory. Every text a handler receives is UTF-16.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#define TOVCORE_XML_EXPORT __attribute__((visibility("default")))

namespace tovcore {
namespace xml {

// One attribute of an element start.
struct TOVCORE_XML_EXPORT Attribute {
  Attribute() = default;
  Attribute(std::u16string qualifiedName, std::u16string namespaceURI, std::u16string localName, std::u16string value)
      : mQualifiedName(std::move(qualifiedName)),
        mNamespaceURI(std::move(namespaceURI)),
        mLocalName(std::move(localName)),
        mValue(std::move(value)) {}
  // Prefix, ":" and local name, or the local name alone without a prefix.
  std::u16string mQualifiedName;
  std::u16string mNamespaceURI;  // empty when none
  std::u16string mLocalName;
  std::u16string mValue;
  bool operator==(const Attribute& o) const {
    return mQualifiedName == o.mQualifiedName && mNamespaceURI == o.mNamespaceURI && mLocalName == o.mLocalName &&
           mValue == o.mValue;
  }
};

using AttributeMap = std::map<std::u16string, std::u16string>;
using AttributeList = std::vector<Attribute>;

// Receives the events of a parse, in document order, on the parsing thread.
// Every operation does nothing unless overridden. A handler may throw to
// end the parse; the parser then reports failure.
class TOVCORE_XML_EXPORT AbstractParseHandler {
 public:
  virtual ~AbstractParseHandler();
  virtual void StartDocument() {}
  // Element start without namespace processing: name and attributes.
  virtual void StartElement(const std::u16string& name, const AttributeMap& attributes) {
    (void)name;
    (void)attributes;
  }
  virtual void StartElementNS(const std::u16string& qualifiedName, const std::u16string& namespaceURI,
                              const std::u16string& localName, const AttributeList& attributes) {
    (void)qualifiedName;
    (void)namespaceURI;
    (void)localName;
    (void)attributes;
  }
  virtual void EndElement(const std::u16string& name) { (void)name; }
  virtual void EndElementNS(const std::u16string& qualifiedName, const std::u16string& namespaceURI,
                            const std::u16string& localName) {
    (void)qualifiedName;
    (void)namespaceURI;
    (void)localName;
  }
  virtual void StartCDATA() {}
  virtual void EndCDATA() {}
  virtual void Characters(const std::u16string& text) { (void)text; }
  virtual void Comment(const std::u16string& text) { (void)text; }
  virtual void EndDocument() {}
  // A namespace comes into scope (the default namespace has the empty prefix).
  virtual void StartPrefixMapping(const std::u16string& prefix, const std::u16string& namespaceURI) {
    (void)prefix;
    (void)namespaceURI;
  }
  virtual void EndPrefixMapping(const std::u16string& prefix) { (void)prefix; }
};

// A document parser that owns its parse handler for its whole life.
// Parse results: kParseOK or kParseFailed.
class TOVCORE_XML_EXPORT AbstractDocParser {
 public:
  static constexpr int32_t kParseOK = 0;
  static constexpr int32_t kParseFailed = 10;

  explicit AbstractDocParser(std::unique_ptr<AbstractParseHandler> handler) : mHandler(std::move(handler)) {}
  AbstractDocParser(const AbstractDocParser&) = delete;
  AbstractDocParser& operator=(const AbstractDocParser&) = delete;
  virtual ~AbstractDocParser();

  virtual bool HasNamespaceSupport() const = 0;
  // Parses the file at `path`.
  virtual int32_t ParseDocument(const std::u16string& path) = 0;
  // Parses a UTF-8 document held in memory.
  virtual int32_t ParseBuffer(const std::string& text) = 0;

  AbstractParseHandler* GetHandler() const { return mHandler.get(); }

 private:
  std::unique_ptr<AbstractParseHandler> mHandler;
};

class TOVCORE_XML_EXPORT DocParserFactory {
 public:
  virtual ~DocParserFactory();
  // A new parser that takes over `handler`.
  virtual std::unique_ptr<AbstractDocParser> GetParser(std::unique_ptr<AbstractParseHandler> handler) const = 0;
};

}  // namespace xml
}  // namespace tovcore
