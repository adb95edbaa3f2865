// The file types the engine opens, from the file server's format list.
#include <set>

#include "api/Vistarix.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"

namespace Vistarix {

// Each key holds patterns separated by ";"; every "*" is dropped with the
// unit after it ("*.jpg" -> "jpg"). Tokens are kept once, compared whole (a
// "ts" after "mts" is a token of its own), in order of first appearance.
std::u16string BuildSupportedFormatsText(const std::map<std::u16string, std::u16string>& formats) {
  std::u16string text;
  std::set<std::u16string> seen;
  for (const auto& entry : formats) {
    std::u16string p = entry.first;
    for (size_t star = p.find(u'*'); star != std::u16string::npos; star = p.find(u'*', star)) {
      p.erase(star, star + 1 < p.size() ? 2 : 1);
    }
    if (p.empty()) continue;
    p += u';';
    size_t start = 0;
    for (size_t semi = p.find(u';'); semi != std::u16string::npos; semi = p.find(u';', start)) {
      const std::u16string token = p.substr(start, semi + 1 - start);
      start = semi + 1;
      if (token.size() == 1) continue;  // an empty pattern
      if (seen.insert(token).second) text += token;
    }
  }
  text += u"CSV;";
  return text;
}

void Vistarix::GetSupportedFormats() {
  Ptr s = Current();
  if (!s) return;
  boost::weak_ptr<Vistarix> weak = s;
  GetSourceServerRef([weak](corvane::ConnectionStatus status, boost::shared_ptr<corvane::FileServer> server) {
    if (Ptr session = weak.lock()) session->DoGetSupportedFormats(status, server);
  });
}

void Vistarix::DoGetSupportedFormats(corvane::ConnectionStatus status, boost::shared_ptr<corvane::FileServer> server) {
  if (status != corvane::kConnectionStatus_OK || !server) return VistaroNotify(kQXFailure);
  std::map<std::u16string, std::u16string> formats;
  try {
    server->GetSupportedFormats(formats);
  } catch (const std::exception& e) {
    // A failure is answered as one; no partial list follows it.
    TOV_TRACE("Vistarix", 1, "the file server's formats cannot be read: " << e.what());
    return VistaroNotify(kQXFailure);
  } catch (...) {
    return VistaroNotify(kQXFailure);
  }
  std::string utf8 = tovcore::UTF16to8(BuildSupportedFormatsText(formats));
  const size_t nul = utf8.find('\0');
  if (nul != std::string::npos) utf8.resize(nul);
  NotifyHost(&Vistarix::mNotify, &utf8[0], utf8.size(), kQXSupportedFormats);
}

}  // namespace Vistarix
