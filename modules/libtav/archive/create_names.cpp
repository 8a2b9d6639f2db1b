// The names creation stores: each one that extraction places below its
// working directory, and no two that extraction would write to one path.
#include <algorithm>
#include <cstring>
#include <vector>

#include "archive_internal.h"
#include "create_inputs.h"
#include "diagnostics.h"

int check_storable_name(const char* name) {
  switch (entry_name_fault(name)) {
    case EntryNameFault::None:
    case EntryNameFault::Empty:  // never stored: an empty name is not found
      return 0;
    case EntryNameFault::Absolute:
    case EntryNameFault::ParentComponent:
      report_error(
          "ERROR: cannot store the name %s: an entry name may not be absolute or contain "
          "'..'; use -C to set the folder names start from",
          name);
      return -1;
    case EntryNameFault::TooLong:
      report_error("ERROR: cannot store the name %s: an entry name may be at most %zu bytes", name,
                   MAX_ENTRY_NAME_LENGTH);
      return -1;
  }
  return -1;
}

// The names are sorted by where they land (ties in index order), so equal
// places stand side by side.
int check_distinct_places(const std::vector<const char*>& names) {
  struct Placed {
    const char* place;
    size_t order;  // in names
  };
  size_t rewritten_bytes = 0;
  for (const char* name : names)
    if (!is_placed_as_is(name)) rewritten_bytes += strlen(name) + 1;
  std::vector<char> rewritten(rewritten_bytes);
  std::vector<Placed> placed;
  placed.reserve(names.size());
  size_t used = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (is_placed_as_is(names[i])) {
      placed.push_back(Placed{names[i], i});
      continue;
    }
    char* place = rewritten.data() + used;
    used += write_placed(names[i], place);
    placed.push_back(Placed{place, i});
  }
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    int order = strcmp(a.place, b.place);
    return order != 0 ? order < 0 : a.order < b.order;
  });
  const Placed* first = nullptr;
  const Placed* second = nullptr;
  for (size_t i = 1; i < placed.size(); ++i) {
    if (strcmp(placed[i - 1].place, placed[i].place) != 0) continue;
    // Only the first two of a run of equal places can be the earliest pair.
    if (i >= 2 && strcmp(placed[i - 2].place, placed[i].place) == 0) continue;
    if (second == nullptr || placed[i].order < second->order) {
      first = &placed[i - 1];
      second = &placed[i];
    }
  }
  if (second == nullptr) return 0;
  report_error("ERROR: two names would be extracted to the same path: '%s' and '%s'",
               names[first->order], names[second->order]);
  return -1;
}
