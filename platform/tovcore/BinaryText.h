// Binary data carried as text: standard Base64 (RFC 4648 alphabet, "="
// padding, no line breaks).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tovcore {
namespace utility {

// Replaces `text` with the Base64 form of `size` bytes at `data`.
void EncodeBinaryDataToUTF8String(const void* data, size_t size, std::string& text);
// Replaces `bytes` with the decoded text. Only canonical Base64 is accepted
// (length a multiple of 4, padding only at the end, unused bits zero); on
// any other text returns false and leaves `bytes` empty.
bool DecodeBinaryDataFromUTF8String(const std::string& text, std::vector<uint8_t>& bytes);
bool DecodeBinaryDataFromUTF8String(const char* text, size_t length, std::vector<uint8_t>& bytes);

}  // namespace utility
}  // namespace tovcore
