// The content ranges claimed while an archive is enumerated, and the test that
// decides whether a new range collides with one claimed before it.
//
// Ranges are given as a start b and a length; their last byte is
// e = b + length - 1 in 32-bit arithmetic. Two ranges (b, e) and (c, d) collide
// when c <= b <= d, or b <= c <= e, or c <= e <= d, or b <= d <= e. For ranges
// that stay below 2^32 this is exactly "they share a byte". A range whose last
// byte wraps past 2^32 has e < b, and then [b, e] is empty in these tests, so:
//   - a wrapping range and a plain one collide when an end point (start or
//     last byte) of the wrapping range lies inside the plain one;
//   - two wrapping ranges never collide.
// The structure answers every question in O(log n) from two ordered sets,
// with the same answers as comparing the new range with each claimed one.
//
// Most archives have no collision at all. ranges_disjoint tells that from one
// sort of all the index's ranges, and then an enumeration need not consult the
// ordered sets: claims made that way are only counted, and recorded in the sets
// when a later enumeration of the same archive needs them.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

struct ClaimedRanges {
  // Plain (non-wrapping) ranges: start -> last byte. They never overlap each
  // other, since a range is only claimed after it was found free.
  std::map<uint32_t, uint32_t> plain;
  // Both end points of every wrapping range claimed so far.
  std::set<uint32_t> wrapping_ends;
  // True when no two non-empty ranges of the whole index collide.
  bool index_disjoint = false;
  // Claims counted but not yet recorded above: the first this many non-empty
  // entries in enumeration order.
  uint64_t unrecorded_claims = 0;
};

// Packs a non-empty range for ranges_disjoint.
inline uint64_t pack_range(uint32_t offset, uint32_t length) {
  return (uint64_t{offset} << 32) | length;
}

// Whether no two of the packed non-empty ranges collide. Sorts the vector.
bool ranges_disjoint(std::vector<uint64_t>& packed);

// Claims a non-empty range: 0 when it collides with nothing claimed before (it
// is then claimed), 1 on a collision (nothing claimed), -1 when memory runs out.
int claim_range(ClaimedRanges* ranges, uint32_t offset, uint32_t length);
