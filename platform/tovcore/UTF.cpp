/*
 * Converts by way of code points: each direction decodes one character, checks it, and hands it to
 * the append helper of the other encoding. Ill-formed input is replaced and decoding resumes after
 * it, so a bad sequence never ends the conversion. A null pointer gives an empty result.
 */
#include "tovcore/UTF.h"

#include <cstring>

namespace tovcore {
namespace {
constexpr char32_t kReplacement = 0xFFFD;

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

void AppendUTF16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += char16_t(c);
  } else {
    // U+1F600 leaves 0xF600 here; its top ten bits give 0xD83D and its low ten 0xDE00.
    c -= 0x10000;
    out += char16_t(0xD800 + (c >> 10));
    out += char16_t(0xDC00 + (c & 0x3FF));
  }
}
}  // namespace

std::string UTF16to8(const char16_t* text, size_t length) {
  std::string out;
  if (!text) return out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate counts only with a low one right after it; otherwise it alone is replaced
      // and the next unit is decoded afresh.
      if (i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      } else {
        c = kReplacement;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUTF8(out, c);
  }
  return out;
}

std::string UTF16to8(const std::u16string& text) { return UTF16to8(text.data(), text.size()); }

std::u16string UTF8to16(const char* text, size_t length) {
  std::u16string out;
  if (!text) return out;
  out.reserve(length);
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out += char16_t(b);
      ++i;
      continue;
    }
    int extra;
    char32_t c;
    // Smallest code point that needs this many bytes; it exposes overlong forms, such as C0 80,
    // which decodes to 0, below 0x80.
    char32_t min;
    if ((b & 0xE0) == 0xC0) {
      extra = 1;
      c = b & 0x1F;
      min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      c = b & 0x0F;
      min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      c = b & 0x07;
      min = 0x10000;
    } else {
      out += char16_t(kReplacement);
      ++i;
      continue;
    }
    size_t j = 1;
    bool ok = true;
    for (; j <= size_t(extra); ++j) {
      // Also stops at the end of the input, so a truncated sequence is never read past length.
      if (i + j >= length || (s[i + j] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (s[i + j] & 0x3F);
    }
    if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += char16_t(kReplacement);
      // For E2 82 41, j stops at 2, so two bytes become one replacement and the 'A' is still
      // decoded.
      i += ok ? size_t(extra) + 1 : j;  // skip the bad sequence as far as it went
      continue;
    }
    AppendUTF16(out, c);
    i += size_t(extra) + 1;
  }
  return out;
}

std::u16string UTF8to16(const std::string& text) { return UTF8to16(text.data(), text.size()); }

std::u16string ASCIIToUTF16(const char* text) {
  std::u16string out;
  if (!text) return out;
  // Read as unsigned so that byte 0xE9 becomes U+00E9 and is not sign-extended to 0xFFE9.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) out += char16_t(*p);
  return out;
}

// The bound is tested before each read, so the text needs no terminator within max units.
size_t u16strnlen(const char16_t* text, size_t max) {
  if (!text) return 0;
  size_t n = 0;
  while (n < max && text[n]) ++n;
  return n;
}

}  // namespace tovcore
