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
//
// Every range that can be claimed is known before the first claim: the ranges
// of the index. They are kept sorted in two arrays (plain ranges by start, the
// end points of wrapping ranges by value), and a claim only marks its place
// there. Each question is a binary search plus a predecessor or successor
// query among the marked places, O(log n), and the whole structure costs
// about 8 bytes per non-empty entry.
//
// Most archives have no collision at all. prepare_claims tells that from the
// sorted arrays, and then an enumeration need not mark anything: claims made
// that way are only counted, and marked when a later enumeration of the same
// archive needs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Marks over the positions 0 .. n-1, with the nearest marked position before
// or after a given one found in O(log n): one bit per position, and above it
// levels with one bit per non-zero word of the level below.
class MarkSet {
 public:
  static constexpr size_t NONE = SIZE_MAX;
  void reset(size_t count);
  void mark(size_t position);
  size_t last_at_or_before(size_t position) const;  // NONE when there is none
  size_t first_at_or_after(size_t position) const;  // NONE when there is none
  bool empty() const { return levels_.empty() || levels_.back()[0] == 0; }

 private:
  size_t last_in_level(size_t level, size_t position) const;
  size_t first_in_level(size_t level, size_t position) const;
  size_t count_ = 0;
  std::vector<std::vector<uint64_t>> levels_;
};

struct ClaimedRanges {
  // Every plain range of the index as start << 32 | last byte, sorted, and
  // which of them are claimed. Claimed plain ranges never overlap each other,
  // since a range is only claimed after it was found free.
  std::vector<uint64_t> plain;
  MarkSet plain_claimed;
  // Both end points of every wrapping range of the index, sorted, and which
  // of them belong to a claimed range.
  std::vector<uint32_t> wrapping_ends;
  MarkSet ends_claimed;
  // True when no two non-empty ranges of the whole index collide.
  bool index_disjoint = false;
  // Claims counted but not yet marked above: the first this many non-empty
  // entries in enumeration order.
  uint64_t unrecorded_claims = 0;
};

// Packs a non-empty range as given by the index.
inline uint64_t pack_range(uint32_t offset, uint32_t length) {
  return (uint64_t{offset} << 32) | length;
}

// Registers the packed non-empty ranges that may be claimed (the vector is
// consumed) and sets index_disjoint. 0, or -1 when memory runs out.
int prepare_claims(ClaimedRanges* ranges, std::vector<uint64_t>& packed);

// Claims a registered non-empty range: 0 when it collides with nothing claimed
// before (it is then claimed), 1 on a collision (nothing claimed), -1 when the
// range was never registered or memory runs out.
int claim_range(ClaimedRanges* ranges, uint32_t offset, uint32_t length);
