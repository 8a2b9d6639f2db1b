// Which names an entry may have: the one rule that creation applies to the
// names it stores and extraction to the names it writes, so that an archive
// made here is one that extraction accepts.
#include <cstring>

#include "archive_internal.h"

EntryNameFault entry_name_fault(const char* name) {
  if (name[0] == '\0') return EntryNameFault::Empty;
  if (name[0] == '/') return EntryNameFault::Absolute;
  if (strnlen(name, MAX_ENTRY_NAME_LENGTH + 1) > MAX_ENTRY_NAME_LENGTH)
    return EntryNameFault::TooLong;
  for (const char* component = name; component != nullptr;) {
    const char* slash = strchr(component, '/');
    size_t length = slash != nullptr ? static_cast<size_t>(slash - component) : strlen(component);
    if (length == 2 && component[0] == '.' && component[1] == '.')
      return EntryNameFault::ParentComponent;
    component = slash != nullptr ? slash + 1 : nullptr;
  }
  return EntryNameFault::None;
}

bool is_unsafe_name(const char* name) { return entry_name_fault(name) != EntryNameFault::None; }
