/*
 * Converts between bytes and Base64 text by packing three bytes into a 24-bit value and splitting
 * it into four 6-bit digits, or the reverse. Both directions share one alphabet; decoding inverts
 * it through a lookup table. The decoder checks as it goes and clears its output on a bad
 * character or stray bits, so a caller never sees a partial result.
 */
#include "tovcore/BinaryText.h"

namespace tovcore {
namespace utility {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The table is built from kAlphabet on the first call. Characters outside the alphabet give -1,
// and so does '=', which is how misplaced padding gets rejected.
int8_t DecodeChar(unsigned char c) {
  static const struct Table {
    int8_t v[256];
    Table() {
      for (int i = 0; i < 256; ++i) v[i] = -1;
      for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
    }
  } table;
  return table.v[c];
}

}  // namespace

void EncodeBinaryDataToUTF8String(const void* data, size_t size, std::string& text) {
  text.clear();
  if (!data || size == 0) return;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    text += kAlphabet[v >> 18];
    text += kAlphabet[(v >> 12) & 63];
    text += kAlphabet[(v >> 6) & 63];
    text += kAlphabet[v & 63];
  }
  // One or two bytes remain. The single byte 0x4D becomes "TQ==".
  if (i < size) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (i + 1 < size) v |= uint32_t(in[i + 1]) << 8;
    text += kAlphabet[v >> 18];
    text += kAlphabet[(v >> 12) & 63];
    text += (i + 1 < size) ? kAlphabet[(v >> 6) & 63] : '=';
    text += '=';
  }
}

bool DecodeBinaryDataFromUTF8String(const char* text, size_t length, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (length == 0) return true;
  if (!text || length % 4 != 0) return false;
  size_t padding = 0;
  // Reading length - 2 is in range because the length is at least 4 here.
  if (text[length - 1] == '=') padding = (text[length - 2] == '=') ? 2 : 1;
  bytes.reserve(length / 4 * 3);
  for (size_t i = 0; i < length; i += 4) {
    const bool last = i + 4 == length;
    const size_t pad = last ? padding : 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int8_t d = 0;
      if (k < 4 - pad) {
        d = DecodeChar(static_cast<unsigned char>(text[i + k]));
        if (d < 0) {
          bytes.clear();
          return false;
        }
      }
      v = (v << 6) | uint32_t(d);
    }
    // Bits that padding leaves unused must be zero in canonical text.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) {
      // "TR==" ends here: R is 17, whose low four bits belong to no output byte.
      bytes.clear();
      return false;
    }
    bytes.push_back(uint8_t(v >> 16));
    if (pad < 2) bytes.push_back(uint8_t(v >> 8));
    if (pad < 1) bytes.push_back(uint8_t(v));
  }
  return true;
}

bool DecodeBinaryDataFromUTF8String(const std::string& text, std::vector<uint8_t>& bytes) {
  return DecodeBinaryDataFromUTF8String(text.data(), text.size(), bytes);
}

}  // namespace utility
}  // namespace tovcore
