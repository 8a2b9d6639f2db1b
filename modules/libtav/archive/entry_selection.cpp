// The entries chosen by names from the command line (-x and -t with names).
#include <cstring>

#include "archive_internal.h"
#include "diagnostics.h"  // report_error

TavSelection::TavSelection(char* const* names, int count) {
  const size_t name_count = count > 0 ? static_cast<size_t>(count) : 0;
  // The map's keys view these strings: the reserve keeps them from moving.
  places_text_.reserve(name_count);
  std::string placed;
  for (size_t i = 0; i < name_count; ++i) {
    names_.push_back(names[i]);
    placed_name(names[i], &placed);
    auto found = places_.find(placed);
    if (found == places_.end()) {
      places_text_.push_back(placed);
      found = places_.emplace(places_text_.back(), places_text_.size() - 1).first;
    }
    place_of_name_.push_back(found->second);
  }
}

template <typename Mark>
void TavSelection::for_each_choosing(const char* entry_name, Mark mark) const {
  placed_name(entry_name, &scratch_);
  const std::string_view placed(scratch_);
  // The placed form has no empty component, so each '/' ends a folder above
  // the entry; the empty prefix is the folder above everything.
  for (size_t end = 0;; ++end) {
    if (end == placed.size() || placed[end] == '/' || end == 0) {
      auto found = places_.find(placed.substr(0, end));
      if (found != places_.end()) mark(found->second);
    }
    if (end == placed.size()) break;
  }
}

bool TavSelection::chooses(const char* entry_name) const {
  if (chooses_all()) return true;
  bool chosen = false;
  for_each_choosing(entry_name, [&chosen](size_t) { chosen = true; });
  return chosen;
}

bool TavSelection::each_chooses_one_of(const std::vector<const char*>& entry_names) const {
  std::vector<bool> found(places_text_.size());
  size_t missing = places_text_.size();
  for (size_t k = 0; k < entry_names.size() && missing > 0; ++k)
    for_each_choosing(entry_names[k], [&found, &missing](size_t place) {
      if (!found[place]) {
        found[place] = true;
        --missing;
      }
    });
  return missing == 0;
}

int TavSelection::check_found(TavArchive* archive, const char* path) const {
  if (chooses_all()) return 0;
  struct Walk {
    const TavSelection* selection;
    std::vector<bool> found;
    size_t missing;
  } walk{this, std::vector<bool>(places_text_.size()), places_text_.size()};
  int result = tav_walk_index(
      archive,
      [](TavArchive*, const TavEntry* entry, void* user) {
        Walk* state = static_cast<Walk*>(user);
        state->selection->for_each_choosing(entry->name, [state](size_t place) {
          if (!state->found[place]) {
            state->found[place] = true;
            --state->missing;
          }
        });
        // Every name has chosen an entry: the rest of the index adds nothing.
        return state->missing == 0 ? 1 : 0;
      },
      &walk);
  if (result < 0) {
    report_error("ERROR: not a TAV archive, or its index is damaged: %s", path);
    return -1;
  }
  if (walk.missing == 0) return 0;
  for (size_t i = 0; i < names_.size(); ++i)
    if (!walk.found[place_of_name_[i]])
      report_error("ERROR: not found in archive: %s", names_[i]);
  return -1;
}
