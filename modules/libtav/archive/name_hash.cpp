// The name hash that places index entries in buckets: CityHash64 as published
// in release 1.0.3. Later releases changed the function, so their values must
// not be used: the bucket of a name decides the listing and extraction order.
#include <cstring>

#include "archive_internal.h"

namespace {

// These values feed every branch below, so changing any of them changes what name_bucket returns
// for every name.
constexpr uint64_t K0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t K1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t K2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t K3 = 0xc949d7c7509e6557ULL;
constexpr uint64_t MUL = 0x9ddfea08eb382d69ULL;

// Words are read little-endian on every host, byte by byte, so unaligned
// positions and big-endian hosts give the same values.
uint64_t word64(const unsigned char* p) {
  uint64_t v = 0;
  // The loop runs from the highest byte down, so p[0] ends in the low 8 bits: bytes 01 02 … 08
  // read as 0x0807060504030201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The result is widened to 64 bits so callers can shift it without losing bits, as hash_0_to_16
// does with word32(s) << 3.
uint64_t word32(const unsigned char* p) {
  return uint64_t{p[0]} | (uint64_t{p[1]} << 8) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 24);
}

uint64_t rotate(uint64_t v, int shift) {
  // A shift of 0 is handled on its own because v << 64 is undefined in C++.
  return shift == 0 ? v : (v >> shift) | (v << (64 - shift));
}

uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

// Each step multiplies by MUL and folds the high bits down by 47, so high input bits reach the low
// 8 bits that name_bucket keeps.
uint64_t hash128_to_64(uint64_t u, uint64_t v) {
  uint64_t a = (u ^ v) * MUL;
  a ^= a >> 47;
  uint64_t b = (v ^ a) * MUL;
  b ^= b >> 47;
  return b * MUL;
}

struct Pair {
  uint64_t first;
  uint64_t second;
};

// c keeps a as it was before x and y are added, and it goes into the second half of the result.
Pair weak_hash32(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a, uint64_t b) {
  a += w;
  b = rotate(b + a + z, 21);
  uint64_t c = a;
  a += x;
  a += y;
  b += rotate(a, 44);
  return {a + z, b + c};
}

Pair weak_hash32_at(const unsigned char* p, uint64_t a, uint64_t b) {
  return weak_hash32(word64(p), word64(p + 8), word64(p + 16), word64(p + 24), a, b);
}

// For 9 to 16 bytes the first and last words overlap: with n = 12 they cover bytes 0..7 and 4..11,
// so every byte counts and nothing past the end is read. For 1 to 3 bytes the first, middle and
// last bytes are used; with n = 1 all three are s[0].
uint64_t hash_0_to_16(const unsigned char* s, uint64_t n) {
  if (n > 8) {
    uint64_t a = word64(s);
    uint64_t b = word64(s + n - 8);
    return hash128_to_64(a, rotate(b + n, static_cast<int>(n))) ^ b;
  }
  if (n >= 4) return hash128_to_64(n + (word32(s) << 3), word32(s + n - 4));
  if (n > 0) {
    uint64_t a = s[0];
    uint64_t b = s[n >> 1];
    uint64_t c = s[n - 1];
    uint64_t y = a + (b << 8);
    uint64_t z = n + (c << 2);
    return shift_mix(y * K2 ^ z * K3) * K2;
  }
  return K2;
}

// For n = 17 the words at n - 8 and n - 16 start at bytes 9 and 1, so they overlap the first two
// words but stay within the input.
uint64_t hash_17_to_32(const unsigned char* s, uint64_t n) {
  uint64_t a = word64(s) * K1;
  uint64_t b = word64(s + 8);
  uint64_t c = word64(s + n - 8) * K2;
  uint64_t d = word64(s + n - 16) * K0;
  return hash128_to_64(rotate(a - b, 43) + rotate(c, 30) + d, a + rotate(b ^ K3, 20) - c + n);
}

uint64_t hash_33_to_64(const unsigned char* s, uint64_t n) {
  uint64_t z = word64(s + 24);
  uint64_t a = word64(s) + (n + word64(s + n - 16)) * K0;
  uint64_t b = rotate(a + z, 52);
  uint64_t c = rotate(a, 37);
  a += word64(s + 8);
  c += rotate(a, 7);
  a += word64(s + 16);
  uint64_t vf = a + z;
  uint64_t vs = b + rotate(a, 31) + c;
  a = word64(s + 16) + word64(s + n - 32);
  z = word64(s + n - 8);
  b = rotate(a + z, 52);
  c = rotate(a, 37);
  a += word64(s + n - 24);
  c += rotate(a, 7);
  a += word64(s + n - 16);
  uint64_t wf = a + z;
  uint64_t ws = b + rotate(a, 31) + c;
  uint64_t r = shift_mix((vf + ws) * K2 + (wf + vs) * K0);
  return shift_mix(r * K0 + vs) * K2;
}

// The end of the input is hashed first, then 64-byte chunks from the start.
uint64_t hash_over_64(const unsigned char* s, uint64_t n) {
  // The last 64 bytes are hashed before the loop. chunks = (n - 1) / 64, so n = 65 or 128 gives 1
  // chunk and n = 129 gives 2; the tail may overlap the final chunk.
  uint64_t x = word64(s + n - 40);
  uint64_t y = word64(s + n - 16) + word64(s + n - 56);
  uint64_t z = hash128_to_64(word64(s + n - 48) + n, word64(s + n - 24));
  Pair v = weak_hash32_at(s + n - 64, n, z);
  Pair w = weak_hash32_at(s + n - 32, y + K1, x);
  x = x * K1 + word64(s);

  uint64_t chunks = (n - 1) / 64;
  for (const unsigned char* p = s; chunks > 0; --chunks, p += 64) {
    x = rotate(x + y + v.first + word64(p + 8), 37) * K1;
    y = rotate(y + v.second + word64(p + 48), 42) * K1;
    x ^= w.second;
    y += v.first + word64(p + 40);
    z = rotate(z + w.first, 33) * K1;
    v = weak_hash32_at(p, v.second * K1, x + w.first);
    w = weak_hash32_at(p + 32, z + w.second, y + word64(p + 16));
    // z and x trade places every round.
    uint64_t swap = z;
    z = x;
    x = swap;
  }
  return hash128_to_64(hash128_to_64(v.first, w.first) + shift_mix(y) * K1 + z,
                       hash128_to_64(v.second, w.second) + x);
}

}  // namespace

uint64_t city_hash64(const char* bytes, size_t length) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
  uint64_t n = length;
  // Each boundary length goes to the lower branch: n = 16 is hashed by hash_0_to_16.
  if (n <= 16) return hash_0_to_16(s, n);
  if (n <= 32) return hash_17_to_32(s, n);
  if (n <= 64) return hash_33_to_64(s, n);
  return hash_over_64(s, n);
}

unsigned name_bucket(const char* name, size_t length) {
  // The mask keeps 0..255, so there are 256 buckets.
  return static_cast<unsigned>(city_hash64(name, length) & 0xFF);
}
