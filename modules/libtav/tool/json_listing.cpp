// -t and -T with --json: the listing and the detailed information as one JSON
// document. The records are those of the text printers (the entries that
// tav_enum_items hands out, the InfoRecord of -T), read from one open file;
// entries are written as they come.
#include <cstdio>

#include "json_output.h"
#include "tav_archive.h"
#include "tool.h"

namespace {

// The user value of add_entry.
struct ListedEntries {
  JsonStreamedArray* entries;
  const TavSelection* chosen;  // null for all
};

int add_entry(TavArchive*, const TavEntry* entry, void* user) {
  const ListedEntries* listed = static_cast<const ListedEntries*>(user);
  if (listed->chosen != nullptr && !listed->chosen->chooses(entry->name)) return 0;
  Json element = Json::object();
  set_byte_string(element, "name", entry->name);
  element["size"] = entry->length;
  element["mode"] = entry->flags;
  element["offset"] = entry->offset;
  listed->entries->add(element);
  // Once a write has failed, the rest of a long listing cannot arrive either.
  return ferror(stdout) ? 1 : 0;
}

// The entries, after head's members, as the listing has them (the chosen ones
// only, with a selection): unless -t has
// checked the index before, an invalid index lists none and a content
// collision stops the list (reported on standard error), and the document is
// complete either way. -1 when the file was cut
// short or changed while it was read, or the document could not be written.
int write_entries(TavArchive* archive, const Json& head, const TavSelection* chosen = nullptr) {
  // An entry outside the content area refuses the archive before the document.
  if (tav_parse_index(archive) == 2) return -1;
  JsonStreamedArray entries(stdout, head, "entries");
  ListedEntries listed{&entries, chosen != nullptr && !chosen->chooses_all() ? chosen : nullptr};
  tav_enum_items(archive, add_entry, &listed);
  entries.finish();
  if (tav_check_unchanged(archive) != 0) return -1;
  if (!standard_output_written()) {
    report_output_failure("ERROR: could not write the listing\n");
    return -1;
  }
  return 0;
}

Json document_head(const char* operation, const char* path) {
  Json head = Json::object();
  head["operation"] = operation;
  set_byte_string(head, "archive", path);
  return head;
}

// An old-format archive has neither signatures nor additional blocks.
Json old_format_header() {
  return Json{{"signature_block", false},
              {"signature_count", 0},
              {"signatures", Json::array()},
              {"additional_block_count", 0}};
}

// The header of the record; null where -T prints no information lines
// because the header cannot be read, and where a signature entry cannot be.
Json header_of(const InfoRecord& record) {
  if (!record.header_read) return nullptr;
  if (!record.signature_block) return old_format_header();
  if (!record.slots_read) return nullptr;
  Json signatures = Json::array();
  for (const InfoRecord::Slot& slot : record.slots) {
    if (slot.empty < 0) return nullptr;
    signatures.push_back(Json{{"index", signatures.size()},
                              {"algorithm_id", slot.algorithm_id},
                              {"length", slot.length},
                              {"bits", uint64_t{slot.length} * 8},
                              {"empty", slot.empty == 1}});
  }
  return Json{{"signature_block", true},
              {"signature_count", record.signature_count},
              {"signatures", std::move(signatures)},
              {"additional_block_count", record.additional_block_count}};
}

Json product_information_of(const InfoRecord& record) {
  if (!record.product_read) return nullptr;
  Json product = Json::object();
  set_byte_string(product, "channel_name", record.product.channel_name.get());
  set_byte_string(product, "product_version", record.product.product_version.get());
  return product;
}

}  // namespace

int list_archive_json(const char* path, const TavSelection* chosen) {
  TavArchivePtr archive;
  if (tav_open(path, &archive) != 0) return -1;
  if (check_listable(archive.get(), path) != 0) return -1;
  if (chosen != nullptr && chosen->check_found(archive.get(), path) != 0) return -1;
  return write_entries(archive.get(), document_head("list", path), chosen);
}

int print_detailed_info_json(const char* path) {
  TavArchivePtr archive;
  if (tav_open(path, &archive) != 0) return -1;
  InfoRecord record;
  read_info_record(archive->fd(), &record);
  Json head = document_head("info", path);
  head["header"] = header_of(record);
  // Only the new format has a product information block.
  const bool new_format = head["header"].is_object() && record.signature_block;
  head["product_information"] = new_format ? product_information_of(record) : nullptr;
  return write_entries(archive.get(), head);
}
