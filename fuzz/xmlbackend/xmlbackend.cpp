// The XML parser backend over a document held in memory, as peers' project
// descriptions reach it. Refusing is fine; a parse that succeeds closes
// every element it opened, in order, and every namespace scope it opened.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/LibXML2ParseHandler.h"

namespace {

using namespace tovcore::xml;

constexpr size_t kMaxFuzzBytes = 256 * 1024;

struct Balance : AbstractParseHandler {
  std::vector<std::u16string> open;
  std::vector<std::u16string> prefixes;
  bool unbalanced = false;
  void StartElementNS(const std::u16string& qualifiedName, const std::u16string&, const std::u16string&,
                      const AttributeList&) override {
    open.push_back(qualifiedName);
  }
  void EndElementNS(const std::u16string& qualifiedName, const std::u16string&, const std::u16string&) override {
    if (open.empty() || open.back() != qualifiedName) unbalanced = true;
    if (!open.empty()) open.pop_back();
  }
  void StartPrefixMapping(const std::u16string& prefix, const std::u16string&) override { prefixes.push_back(prefix); }
  void EndPrefixMapping(const std::u16string& prefix) override {
    auto it = std::find(prefixes.rbegin(), prefixes.rend(), prefix);
    if (it == prefixes.rend())
      unbalanced = true;
    else
      prefixes.erase(std::next(it).base());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxFuzzBytes) return 0;
  auto owned = std::make_unique<Balance>();
  Balance* balance = owned.get();
  LibXML2ParseHandler parser(std::move(owned));
  const int32_t result = parser.ParseBuffer(std::string(reinterpret_cast<const char*>(data), size));
  if (result == AbstractDocParser::kParseOK &&
      (balance->unbalanced || !balance->open.empty() || !balance->prefixes.empty()))
    __builtin_trap();
  if (result != AbstractDocParser::kParseOK && parser.GetLastError().empty()) __builtin_trap();  // a failure says why
  return 0;
}
