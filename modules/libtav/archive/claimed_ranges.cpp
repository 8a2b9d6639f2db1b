#include "claimed_ranges.h"

#include <algorithm>
#include <new>  // std::bad_alloc

namespace {

constexpr unsigned WORD_BITS = 64;

uint64_t pack_plain(uint32_t start, uint32_t last) { return (uint64_t{start} << 32) | last; }
uint32_t plain_last(uint64_t packed) { return static_cast<uint32_t>(packed); }

size_t highest_bit(uint64_t word) { return WORD_BITS - 1 - static_cast<size_t>(__builtin_clzll(word)); }
size_t lowest_bit(uint64_t word) { return static_cast<size_t>(__builtin_ctzll(word)); }

// The claimed plain range with the greatest start not above x, or NONE. The
// claimed plain ranges are disjoint, so it also has the greatest last byte of
// those: it is the only one that can reach x or beyond.
size_t claimed_plain_at_or_before(const ClaimedRanges& ranges, uint32_t x) {
  auto after = std::upper_bound(ranges.plain.begin(), ranges.plain.end(),
                                pack_plain(x, UINT32_MAX));
  if (after == ranges.plain.begin()) return MarkSet::NONE;
  return ranges.plain_claimed.last_at_or_before(static_cast<size_t>(after - ranges.plain.begin()) - 1);
}

// Whether a plain range [b, e] shares a byte with a claimed plain range.
bool plain_overlaps(const ClaimedRanges& ranges, uint32_t b, uint32_t e) {
  size_t candidate = claimed_plain_at_or_before(ranges, e);
  return candidate != MarkSet::NONE && plain_last(ranges.plain[candidate]) >= b;
}

// Whether an end point of a claimed wrapping range lies within [b, e].
bool wrapping_end_within(const ClaimedRanges& ranges, uint32_t b, uint32_t e) {
  auto first = std::lower_bound(ranges.wrapping_ends.begin(), ranges.wrapping_ends.end(), b);
  size_t marked =
      ranges.ends_claimed.first_at_or_after(static_cast<size_t>(first - ranges.wrapping_ends.begin()));
  return marked != MarkSet::NONE && ranges.wrapping_ends[marked] <= e;
}

// The position of value in a sorted array, or NONE when it is not there.
template <typename T>
size_t position_of(const std::vector<T>& sorted, T value) {
  auto found = std::lower_bound(sorted.begin(), sorted.end(), value);
  if (found == sorted.end() || *found != value) return MarkSet::NONE;
  return static_cast<size_t>(found - sorted.begin());
}

// Plain ranges sorted by start overlap exactly when one starts at or before
// the furthest last byte seen so far; a wrapping range collides only with a
// plain range that holds one of its end points.
bool all_disjoint(const std::vector<uint64_t>& plain, const std::vector<uint32_t>& wrapping_ends) {
  for (size_t i = 1; i < plain.size(); ++i) {
    // Sorted by start, and no overlap so far: the previous range reaches furthest.
    if (static_cast<uint32_t>(plain[i] >> 32) <= plain_last(plain[i - 1])) return false;
  }
  for (uint32_t point : wrapping_ends) {
    auto after = std::upper_bound(plain.begin(), plain.end(), pack_plain(point, UINT32_MAX));
    if (after != plain.begin() && plain_last(*(after - 1)) >= point) return false;
  }
  return true;
}

}  // namespace

void MarkSet::reset(size_t count) {
  count_ = count;
  levels_.clear();
  size_t words = (count + WORD_BITS - 1) / WORD_BITS;
  do {
    levels_.emplace_back(words == 0 ? 1 : words, 0);
    words = (words + WORD_BITS - 1) / WORD_BITS;
  } while (levels_.back().size() > 1);
}

void MarkSet::mark(size_t position) {
  for (std::vector<uint64_t>& level : levels_) {
    level[position / WORD_BITS] |= uint64_t{1} << (position % WORD_BITS);
    position /= WORD_BITS;
  }
}

size_t MarkSet::last_in_level(size_t level, size_t position) const {
  const std::vector<uint64_t>& words = levels_[level];
  size_t word = position / WORD_BITS;
  unsigned bit = position % WORD_BITS;
  uint64_t below = bit == WORD_BITS - 1 ? ~uint64_t{0} : (uint64_t{2} << bit) - 1;
  if (uint64_t bits = words[word] & below) return word * WORD_BITS + highest_bit(bits);
  if (word == 0 || level + 1 == levels_.size()) return NONE;
  size_t earlier = last_in_level(level + 1, word - 1);
  if (earlier == NONE) return NONE;
  return earlier * WORD_BITS + highest_bit(words[earlier]);
}

size_t MarkSet::first_in_level(size_t level, size_t position) const {
  const std::vector<uint64_t>& words = levels_[level];
  size_t word = position / WORD_BITS;
  if (word >= words.size()) return NONE;
  if (uint64_t bits = words[word] & (~uint64_t{0} << (position % WORD_BITS)))
    return word * WORD_BITS + lowest_bit(bits);
  if (level + 1 == levels_.size()) return NONE;
  size_t later = first_in_level(level + 1, word + 1);
  if (later == NONE) return NONE;
  return later * WORD_BITS + lowest_bit(words[later]);
}

size_t MarkSet::last_at_or_before(size_t position) const {
  if (count_ == 0) return NONE;
  return last_in_level(0, std::min(position, count_ - 1));
}

size_t MarkSet::first_at_or_after(size_t position) const {
  if (position >= count_) return NONE;
  return first_in_level(0, position);
}

int prepare_claims(ClaimedRanges* ranges, std::vector<uint64_t>& packed) {
  try {
    std::sort(packed.begin(), packed.end());
    // Sorted by start and then length, the plain ranges come out sorted by
    // start and then last byte: they are rewritten in place.
    size_t plain_count = 0;
    std::vector<uint32_t> wrapping_ends;
    for (uint64_t range : packed) {
      uint32_t start = static_cast<uint32_t>(range >> 32);
      uint64_t last = uint64_t{start} + static_cast<uint32_t>(range) - 1;
      if (last > UINT32_MAX) {
        wrapping_ends.push_back(start);
        wrapping_ends.push_back(static_cast<uint32_t>(last));
      } else {
        packed[plain_count++] = pack_plain(start, static_cast<uint32_t>(last));
      }
    }
    packed.resize(plain_count);
    std::sort(wrapping_ends.begin(), wrapping_ends.end());
    ranges->index_disjoint = all_disjoint(packed, wrapping_ends);
    ranges->plain.swap(packed);
    ranges->wrapping_ends.swap(wrapping_ends);
    ranges->plain_claimed.reset(ranges->plain.size());
    ranges->ends_claimed.reset(ranges->wrapping_ends.size());
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int claim_range(ClaimedRanges* ranges, uint32_t offset, uint32_t length) {
  uint32_t b = offset;
  uint32_t e = offset + length - 1;
  if (e >= b) {
    if (plain_overlaps(*ranges, b, e) || wrapping_end_within(*ranges, b, e)) return 1;
    size_t position = position_of(ranges->plain, pack_plain(b, e));
    if (position == MarkSet::NONE) return -1;
    ranges->plain_claimed.mark(position);
    return 0;
  }
  // A wrapping range collides with no other wrapping range, and with a plain
  // one only when its start or last byte lies inside it.
  if (plain_overlaps(*ranges, b, b) || plain_overlaps(*ranges, e, e)) return 1;
  size_t start_position = position_of(ranges->wrapping_ends, b);
  size_t last_position = position_of(ranges->wrapping_ends, e);
  if (start_position == MarkSet::NONE || last_position == MarkSet::NONE) return -1;
  ranges->ends_claimed.mark(start_position);
  ranges->ends_claimed.mark(last_position);
  return 0;
}
