// The numbered stream of the delivery tests: fixed-size records whose every
// byte can be checked and whose position can be recovered from the record
// header alone. A record is 'R', its index as 15 decimal digits, and 48
// lower-case letters derived from the index; 'R' occurs nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmar::reliability {

inline constexpr std::size_t recordSize = 64;
inline constexpr std::size_t recordDigits = 15;

// The byte at position `p` of the stream.
inline char streamByte(std::uint64_t p) {
  const std::uint64_t n = p / recordSize;
  const std::size_t o = static_cast<std::size_t>(p % recordSize);
  if (o == 0) return 'R';
  if (o <= recordDigits) {
    std::uint64_t d = n;
    for (std::size_t i = recordDigits; i > o; --i)
      d /= 10;
    return static_cast<char>('0' + d % 10);
  }
  return static_cast<char>('a' + (n * 7 + o * 13) % 26);
}

// Fills `out` with `count` whole records starting at record `first`.
inline void fillRecords(char* out, std::uint64_t first, std::size_t count) {
  for (std::size_t r = 0; r < count; ++r) {
    const std::uint64_t n = first + r;
    char* rec = out + r * recordSize;
    rec[0] = 'R';
    std::uint64_t d = n;
    for (std::size_t i = recordDigits; i >= 1; --i) {
      rec[i] = static_cast<char>('0' + d % 10);
      d /= 10;
    }
    for (std::size_t o = recordDigits + 1; o < recordSize; ++o) {
      rec[o] = static_cast<char>('a' + (n * 7 + o * 13) % 26);
    }
  }
}

}  // namespace velmar::reliability
