/*
 * Makes random GUIDs and converts them to and from the 36-character hyphenated form. CreateUnique
 * draws 16 bytes from a per-thread block that is refilled from the kernel when it runs short, then
 * overwrites the version and variant bits. Parsing is one template for both character widths, and
 * it writes the result only after the entire text has been checked.
 */
#include "tovcore/Guid.h"

#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <sys/random.h>
#include <unistd.h>

namespace tovcore {
namespace utility {
namespace {

void KernelRandomBytes(uint8_t* out, size_t n) {
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop continues from what it has.
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r <= 0) break;
    got += size_t(r);
  }
  if (got < n) {  // no getrandom: fall back to the library's random device
    std::random_device rd;
    for (; got < n; ++got) out[got] = uint8_t(rd());
  }
}

// The kernel's random bytes, fetched a block at a time for each thread: one
// system call serves many GUIDs, and threads share nothing. A child process
// starts with an empty block, never with its parent's.
struct RandomBlock {
  uint8_t bytes[1024];
  // Starting at the end marks the block as empty, so the first request fills it. One fill of 1024
  // bytes serves 64 GUIDs.
  size_t used = sizeof bytes;
};
thread_local RandomBlock tRandom;
// Without this, a forked child would inherit the unused bytes and produce the same GUIDs as its
// parent. The handler runs in the forking thread, the only one the child has.
[[maybe_unused]] const int sForkReset = pthread_atfork(nullptr, nullptr, [] { tRandom.used = sizeof tRandom.bytes; });

void RandomBytes(uint8_t* out, size_t n) {
  if (n > sizeof tRandom.bytes) return KernelRandomBytes(out, n);
  // A remainder too short for the request is overwritten by the refill, not used in part.
  if (sizeof tRandom.bytes - tRandom.used < n) {
    KernelRandomBytes(tRandom.bytes, sizeof tRandom.bytes);
    tRandom.used = 0;
  }
  std::memcpy(out, tRandom.bytes + tRandom.used, n);
  // Handed out once only.
  std::memset(tRandom.bytes + tRandom.used, 0, n);
  tRandom.used += n;
}

int HexValue(unsigned c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  return -1;
}

template <class Char>
bool ParseText(const Char* text, size_t length, Guid* out) {
  if (!text || !out || length != 36) return false;
  uint8_t nibbles[32];
  int k = 0;
  for (size_t i = 0; i < 36; ++i) {
    // Keeps the full code unit. Cut to 8 bits, U+0141 would pass as 'A'.
    const unsigned c = unsigned(text[i]);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    int v = HexValue(c);
    if (v < 0) return false;
    nibbles[k++] = uint8_t(v);
  }
  // Joins hex digits, highest first. The hyphens were dropped, so data2 starts at digit 8, not 9.
  auto take = [&](int from, int count) {
    uint64_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 4) | nibbles[from + i];
    return v;
  };
  Guid g;
  g.data1 = uint32_t(take(0, 8));
  g.data2 = uint16_t(take(8, 4));
  g.data3 = uint16_t(take(12, 4));
  for (int i = 0; i < 8; ++i) g.data4[i] = uint8_t(take(16 + 2 * i, 2));
  *out = g;
  return true;
}

}  // namespace

Guid Guid::CreateUnique() {
  Guid g;
  uint8_t bytes[16];
  RandomBytes(bytes, 16);
  std::memcpy(&g, bytes, 16);
  // Replaces the top four bits only: 0xABCD becomes 0x4BCD.
  g.data3 = uint16_t((g.data3 & 0x0FFF) | 0x4000);   // version 4
  g.data4[0] = uint8_t((g.data4[0] & 0x3F) | 0x80);  // variant 1
  return g;
}

bool Guid::Parse(const char* text, size_t length, Guid* out) { return ParseText(text, length, out); }
bool Guid::Parse(const char16_t* text, size_t length, Guid* out) { return ParseText(text, length, out); }

bool Guid::IsNull() const {
  static const Guid zero;
  return *this == zero;
}

std::string Guid::ToUTF8String() const {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  s.reserve(36);
  auto put = [&](uint64_t v, int count) {
    // Emits exactly `count` digits with leading zeros: 0x2A in four digits is "002A".
    for (int i = count - 1; i >= 0; --i) s += digits[(v >> (4 * i)) & 0xF];
  };
  put(data1, 8);
  s += '-';
  put(data2, 4);
  s += '-';
  put(data3, 4);
  s += '-';
  put(data4[0], 2);
  put(data4[1], 2);
  s += '-';
  for (int i = 2; i < 8; ++i) put(data4[i], 2);
  return s;
}

std::u16string Guid::ToString() const {
  std::string s = ToUTF8String();
  // Widening each char is enough because the text is pure ASCII.
  return std::u16string(s.begin(), s.end());
}

}  // namespace utility
}  // namespace tovcore
