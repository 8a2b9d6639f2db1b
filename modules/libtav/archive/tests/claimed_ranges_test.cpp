// The ordered collision structure against the plain definition: a new range
// collides when the four-way test holds against any range claimed before it.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "claimed_ranges.h"

namespace {

struct Range {
  uint32_t offset;
  uint32_t length;
};

bool within(uint32_t x, uint32_t low, uint32_t high) { return low <= x && x <= high; }

// Whether no two of the packed non-empty ranges collide, as the index parse
// finds it. Consumes the vector.
bool ranges_disjoint(std::vector<uint64_t>& packed) {
  ClaimedRanges ranges;
  return prepare_claims(&ranges, packed) == 0 && ranges.index_disjoint;
}

// The four-way test exactly as defined, with 32-bit wrapping sums.
bool four_way_collide(Range a, Range c) {
  uint32_t b = a.offset;
  uint32_t e = a.offset + a.length - 1;
  uint32_t cs = c.offset;
  uint32_t d = c.offset + c.length - 1;
  return within(b, cs, d) || within(cs, b, e) || within(e, cs, d) || within(d, b, e);
}

// Registers every non-empty range, as the index parse does before any claim.
void prepare(ClaimedRanges* claimed, const std::vector<Range>& ranges) {
  std::vector<uint64_t> packed;
  for (const Range& r : ranges)
    if (r.length != 0) packed.push_back(pack_range(r.offset, r.length));
  ASSERT_EQ(prepare_claims(claimed, packed), 0);
}

// Feeds the ranges to both the structure and a quadratic reference and checks
// that every claim gets the same answer; collisions are not claimed by either.
void expect_same_as_reference(const std::vector<Range>& ranges) {
  ClaimedRanges claimed;
  prepare(&claimed, ranges);
  std::vector<Range> reference;
  for (size_t i = 0; i < ranges.size(); ++i) {
    Range r = ranges[i];
    if (r.length == 0) continue;
    bool collides = false;
    for (const Range& old : reference) collides = collides || four_way_collide(r, old);
    int result = claim_range(&claimed, r.offset, r.length);
    ASSERT_EQ(result, collides ? 1 : 0)
        << "range " << i << ": offset " << r.offset << " length " << r.length;
    if (!collides) reference.push_back(r);
  }
}

TEST(ClaimedRanges, BoundaryCases) {
  struct Case {
    const char* label;
    std::vector<Range> ranges;
    std::vector<int> results;  // claim_range result for each range in turn
  };
  const uint32_t top = 0xFFFFFFFFu;
  const std::vector<Case> cases = {
      {"last byte shared", {{100, 10}, {109, 10}}, {0, 1}},
      {"adjacent", {{100, 10}, {110, 10}}, {0, 0}},
      {"adjacent below", {{110, 10}, {100, 10}}, {0, 0}},
      {"first byte shared from below", {{109, 10}, {100, 10}}, {0, 1}},
      {"inside", {{100, 10}, {103, 2}}, {0, 1}},
      {"around", {{103, 2}, {100, 10}}, {0, 1}},
      {"identical", {{100, 10}, {100, 10}}, {0, 1}},
      {"gap filled exactly", {{100, 10}, {120, 10}, {110, 10}}, {0, 0, 0}},
      {"gap overfilled", {{100, 10}, {120, 10}, {110, 11}}, {0, 0, 1}},
      {"ends at the top", {{top - 9, 10}, {top, 1}}, {0, 1}},
      // A wrapping range: only its start and last byte count against plain ranges.
      {"wrapping start inside", {{top - 9, 10}, {top - 2, 10}}, {0, 1}},
      {"wrapping last byte inside", {{5, 3}, {top - 2, 10}}, {0, 1}},
      {"wrapping spans a plain range", {{2, 3}, {top - 2, 10}}, {0, 0}},
      {"plain holds a wrapping end", {{top - 2, 10}, {6, 1}}, {0, 1}},
      {"plain inside a wrapping span", {{top - 2, 10}, {3, 2}}, {0, 0}},
      {"two wrapping ranges", {{top - 2, 10}, {top - 2, 10}}, {0, 0}},
      {"whole space", {{0, top}, {top, 1}, {5, 1}}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    ClaimedRanges claimed;
    prepare(&claimed, c.ranges);
    for (size_t i = 0; i < c.ranges.size(); ++i)
      EXPECT_EQ(claim_range(&claimed, c.ranges[i].offset, c.ranges[i].length), c.results[i])
          << c.label << ", range " << i;
    expect_same_as_reference(c.ranges);
  }
}

// Small ranges crowded near 0 and near 2^32 so that overlaps and wraps are
// frequent, plus lengths that reach far around the 32-bit space.
TEST(ClaimedRanges, AgreesWithQuadraticReference) {
  auto random = [engine = std::mt19937(20260613)]() mutable {
    return static_cast<uint32_t>(engine());
  };
  auto pick_offset = [&]() -> uint32_t {
    uint32_t near = random() % 48;
    switch (random() % 4) {
      case 0: return near;
      case 1: return 0xFFFFFFFFu - near;
      case 2: return 0x80000000u + near - 24;
      default: return static_cast<uint32_t>(random());
    }
  };
  auto pick_length = [&]() -> uint32_t {
    switch (random() % 6) {
      case 0: return 0;
      case 1: return 0xFFFFFFFFu - random() % 48;
      case 2: return 0x80000000u + random() % 48 - 24;
      case 3: return static_cast<uint32_t>(random());
      default: return 1 + random() % 40;
    }
  };
  int disjoint_sets = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<Range> ranges(1 + random() % 24);
    for (Range& r : ranges) r = {pick_offset(), pick_length()};
    expect_same_as_reference(ranges);
    if (HasFatalFailure()) return;

    // The one-sort test of a whole set agrees with testing every pair.
    std::vector<uint64_t> packed;
    bool any_pair = false;
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (ranges[i].length == 0) continue;
      packed.push_back(pack_range(ranges[i].offset, ranges[i].length));
      for (size_t j = 0; j < i; ++j)
        any_pair = any_pair || (ranges[j].length != 0 && four_way_collide(ranges[i], ranges[j]));
    }
    ASSERT_EQ(ranges_disjoint(packed), !any_pair) << "round " << round;
    disjoint_sets += any_pair ? 0 : 1;
  }
  // Both answers must have been exercised often.
  EXPECT_GT(disjoint_sets, 300);
  EXPECT_LT(disjoint_sets, 2700);
}

// Nearest marked positions across several levels of the bit tree, against an
// ordered set: sparse marks far apart, dense runs, and the ends of the range.
TEST(MarkSet, AgreesWithOrderedSet) {
  std::mt19937 random(99);
  for (size_t count : {size_t{1}, size_t{64}, size_t{65}, size_t{4096}, size_t{300000}}) {
    MarkSet marks;
    marks.reset(count);
    std::set<size_t> reference;
    EXPECT_EQ(marks.last_at_or_before(count - 1), MarkSet::NONE);
    EXPECT_EQ(marks.first_at_or_after(0), MarkSet::NONE);
    for (int round = 0; round < 2000; ++round) {
      size_t position = round % 3 == 0 ? random() % count : (count - 1) - random() % std::min<size_t>(count, 70);
      marks.mark(position);
      reference.insert(position);
      size_t probe = random() % count;
      auto after = reference.lower_bound(probe);
      size_t first = after == reference.end() ? MarkSet::NONE : *after;
      auto upto = reference.upper_bound(probe);
      size_t last = upto == reference.begin() ? MarkSet::NONE : *std::prev(upto);
      ASSERT_EQ(marks.first_at_or_after(probe), first) << count << " probe " << probe;
      ASSERT_EQ(marks.last_at_or_before(probe), last) << count << " probe " << probe;
    }
    EXPECT_EQ(marks.first_at_or_after(count), MarkSet::NONE);
  }
}

}  // namespace
