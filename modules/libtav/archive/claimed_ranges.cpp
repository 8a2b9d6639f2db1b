#include "claimed_ranges.h"

#include <algorithm>
#include <new>  // std::bad_alloc

namespace {

uint32_t last_byte(uint32_t offset, uint32_t length) { return offset + length - 1; }

// Whether a plain range [b, e] shares a byte with any claimed plain range: the
// candidate is the one with the greatest start not above e, which also has the
// greatest last byte among those (the ranges are disjoint).
bool plain_overlaps(const ClaimedRanges& ranges, uint32_t b, uint32_t e) {
  auto after = ranges.plain.upper_bound(e);
  if (after == ranges.plain.begin()) return false;
  --after;
  return after->second >= b;
}

// Whether any plain range holds the byte x. The plain ranges are disjoint, so
// only the one with the greatest start not above x can hold it.
bool plain_holds(const ClaimedRanges& ranges, uint32_t x) { return plain_overlaps(ranges, x, x); }

// Whether an end point of a wrapping range lies within [b, e].
bool wrapping_end_within(const ClaimedRanges& ranges, uint32_t b, uint32_t e) {
  auto first = ranges.wrapping_ends.lower_bound(b);
  return first != ranges.wrapping_ends.end() && *first <= e;
}

}  // namespace

int claim_range(ClaimedRanges* ranges, uint32_t offset, uint32_t length) {
  uint32_t b = offset;
  uint32_t e = last_byte(offset, length);
  try {
    if (e >= b) {
      if (plain_overlaps(*ranges, b, e) || wrapping_end_within(*ranges, b, e)) return 1;
      ranges->plain.emplace(b, e);
    } else {
      // A wrapping range collides with no other wrapping range, and with a
      // plain one only when its start or last byte lies inside it.
      if (plain_holds(*ranges, b) || plain_holds(*ranges, e)) return 1;
      ranges->wrapping_ends.insert(b);
      ranges->wrapping_ends.insert(e);
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

bool ranges_disjoint(std::vector<uint64_t>& packed) {
  std::sort(packed.begin(), packed.end());
  // Plain ranges sorted by start overlap exactly when one starts at or before
  // the furthest last byte seen so far.
  std::vector<uint64_t> plain;  // packed start and last byte
  std::vector<uint32_t> wrapping_ends;
  uint64_t furthest = 0;
  for (uint64_t range : packed) {
    uint32_t start = static_cast<uint32_t>(range >> 32);
    uint64_t last = uint64_t{start} + static_cast<uint32_t>(range) - 1;
    if (last > UINT32_MAX) {
      wrapping_ends.push_back(start);
      wrapping_ends.push_back(static_cast<uint32_t>(last));
      continue;
    }
    if (!plain.empty() && start <= furthest) return false;
    furthest = last;
    plain.push_back((uint64_t{start} << 32) | last);
  }
  // Wrapping ranges only collide with a plain range that holds one of their
  // end points: the one with the greatest start not above the point.
  for (uint32_t point : wrapping_ends) {
    auto after = std::upper_bound(plain.begin(), plain.end(), (uint64_t{point} << 32) | UINT32_MAX);
    if (after != plain.begin() && static_cast<uint32_t>(*(after - 1)) >= point) return false;
  }
  return true;
}
