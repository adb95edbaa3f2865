// Text conversion between UTF-8, UTF-16 and ASCII. Never throws: ill-formed
// input becomes U+FFFD, one per bad sequence.
#pragma once
#include <cstddef>
#include <string>

namespace tovcore {

std::string UTF16to8(const std::u16string& text);
std::string UTF16to8(const char16_t* text, size_t length);
std::u16string UTF8to16(const std::string& text);
std::u16string UTF8to16(const char* text, size_t length);
// Each byte becomes one code unit (bytes above 0x7F map as Latin-1).
std::u16string ASCIIToUTF16(const char* text);
// Length of a NUL-terminated UTF-16 text, reading at most `max` units.
size_t u16strnlen(const char16_t* text, size_t max);

}  // namespace tovcore
