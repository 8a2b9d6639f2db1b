// Which names an entry may have, and where extraction places a name: the
// rules that creation applies to the names it stores and extraction to the
// names it writes, so that an archive made here is one that extraction
// accepts, and names given to choose entries compare as they would land.
#include <cstring>
#include <string>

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

namespace {

// The length of the component at component: up to the next '/' or the end.
size_t component_length(const char* component, const char* slash) {
  return slash != nullptr ? static_cast<size_t>(slash - component) : strlen(component);
}

}  // namespace

bool is_dropped_component(const char* component, size_t length) {
  return length == 0 || (length == 1 && component[0] == '.');
}

bool is_placed_as_is(const char* name) {
  const char* component = name;
  for (;;) {
    const char* slash = strchr(component, '/');
    if (is_dropped_component(component, component_length(component, slash))) return false;
    if (slash == nullptr) return true;
    component = slash + 1;
  }
}

size_t write_placed(const char* name, char* placed) {
  char* end = placed;
  const char* component = name;
  while (component != nullptr) {
    const char* slash = strchr(component, '/');
    size_t length = component_length(component, slash);
    if (!is_dropped_component(component, length)) {
      if (end != placed) *end++ = '/';
      memcpy(end, component, length);
      end += length;
    }
    component = slash != nullptr ? slash + 1 : nullptr;
  }
  *end++ = '\0';
  return static_cast<size_t>(end - placed);
}

void placed_name(const char* name, std::string* placed) {
  placed->resize(strlen(name) + 1);
  placed->resize(write_placed(name, placed->data()) - 1);
}
