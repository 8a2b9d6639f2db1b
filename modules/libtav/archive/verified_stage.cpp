// The one-pass stage of a verified extraction: every byte of the archive is
// read once, and each piece read is handed to the hashing of the signed data
// and written into the staged files of the entries it belongs to, so that
// what is staged is exactly what was hashed.
//
// The plan comes first, from bytes read before the stream: the header and the
// signature entries (as the layout reader found them) and the index. The
// header bytes the stream starts with are compared with the layout, and the
// index met in the stream with the copy the plan was made from; a difference
// means the file changed meanwhile, and the stage ends as CHANGED. An archive
// whose index the extraction would refuse, or whose staging would fail before
// anything is written, is left to the caller's other way (NOT_STREAMED), which
// reports it with the extraction's messages in their order.
#include <fcntl.h>     // openat, O_* flags

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive_internal.h"
#include "diagnostics.h"  // report_message, report_system_error
#include "file_copy.h"    // read_file_at, write_file_all
#include "pause_point.h"
#include "tav_layout.h"
#include "unique_fd.h"

namespace {

// As the index parse: the smallest byte count taken as the start of an entry.
constexpr uint64_t PARSE_STEP_MIN = TAV_INDEX_ENTRY_MIN_SIZE + 1;
// The most bytes before the data region that the plan reads: eight signature
// entries of the longest signature verification takes fit many times.
constexpr uint64_t MAX_SIGNATURE_BLOCK = 1 << 20;

// One index entry as the plan read it; name points into the plan's index copy.
struct IndexEntry {
  uint32_t offset;
  uint32_t length;
  uint32_t flags;
  const char* name;
};

// One chosen entry: its file in the staging folder and where its bytes lie.
struct StagedFile {
  uint32_t offset;
  uint32_t length;
  mode_t mode;
  std::string staged_name;
  const char* name;
};

struct Plan {
  std::vector<unsigned char> signature_block;  // bytes [0, signature block end)
  std::vector<unsigned char> index;            // the index size field and the entries
  std::vector<IndexEntry> entries;             // in index order
  std::vector<StagedFile> files;               // chosen entries with content, by offset
  std::vector<StagedFile> empty_files;         // chosen entries without
};

bool read_all_at(int fd, unsigned char* buffer, size_t length, uint64_t offset) {
  return read_file_at(fd, buffer, length, offset) == static_cast<int64_t>(length);
}

// What the layout says the stream's first bytes hold: the magic, the header
// fields and each signature entry's algorithm ID and length.
bool signature_block_matches(const TavLayout& layout, const std::vector<unsigned char>& bytes) {
  const unsigned char* p = bytes.data();
  if (memcmp(p, TAV_MAGIC, TAV_MAGIC_SIZE) != 0 ||
      read_be32(p + TAV_INDEX_OFFSET_POS) != layout.index_offset ||
      (layout.has_archive_size && read_be64(p + TAV_ARCHIVE_SIZE_POS) != layout.archive_size) ||
      read_be32(p + TAV_SIGNATURE_COUNT_POS) != layout.signature_count)
    return false;
  for (uint32_t i = 0; i < layout.signature_count; ++i) {
    const TavSignatureEntry& entry = layout.signatures[i];
    const unsigned char* fields = p + entry.bytes_offset - TAV_SIGNATURE_ENTRY_HEADER;
    if (read_be32(fields) != entry.algorithm_id || read_be32(fields + 4) != entry.length)
      return false;
  }
  return true;
}

// The layout facts the stream relies on: a new-format archive whose signature
// entries all lie in the file, and an index in the file after them, where the
// stream meets it (the content area, where every entry's bytes must lie, ends
// there too).
bool layout_streamable(const TavLayout& layout) {
  const uint64_t size = layout.file_size;
  return !layout.read_failed && !layout.old_format && layout.has_signature_count &&
         layout.signature_count > 0 && layout.signature_count <= TAV_MAX_SIGNATURES &&
         layout.signatures_walked == layout.signature_count &&
         layout.first_overflowing_signature == TavLayout::NONE &&
         layout.signature_block_end <= MAX_SIGNATURE_BLOCK && layout.has_index_offset &&
         layout.has_index_size && layout.index_offset >= layout.signature_block_end &&
         size >= TAV_SIGNATURE_ENTRIES_POS && layout.index_offset <= size - 4 &&
         layout.index_size <= size - 4 - layout.index_offset;
}

// The entries of the index copy, as the index parse walks them: false where
// that parse fails.
bool parse_entries(Plan* plan) {
  const unsigned char* begin = plan->index.data() + 4;
  const unsigned char* end = plan->index.data() + plan->index.size();
  const unsigned char* cursor = begin;
  while (static_cast<uint64_t>(end - cursor) >= PARSE_STEP_MIN) {
    const unsigned char* name = cursor + TAV_INDEX_ENTRY_FIXED_SIZE;
    const void* nul = memchr(name, '\0', static_cast<size_t>(end - name));
    if (nul == nullptr) return false;
    plan->entries.push_back(IndexEntry{read_be32(cursor), read_be32(cursor + 4),
                                       read_be32(cursor + 8),
                                       reinterpret_cast<const char*>(name)});
    cursor = static_cast<const unsigned char*>(nul) + 1;
  }
  return cursor == end;
}

// The content-range rule and the collision check of the enumeration: every
// entry with content inside the content area, no two sharing a byte.
bool contents_apart(const TavLayout& layout, const std::vector<IndexEntry>& entries) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const IndexEntry& entry : entries) {
    if (!tav_content_area_holds(layout, entry.offset, entry.length)) return false;
    if (entry.length != 0) ranges.emplace_back(entry.offset, entry.length);
  }
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (uint64_t{ranges[i - 1].first} + ranges[i - 1].second > ranges[i].first) return false;
  return true;
}

// The entries in enumeration order (bucket by bucket, index order within a
// bucket), as the staging records and places them.
std::vector<size_t> enumeration_order(const std::vector<IndexEntry>& entries) {
  std::vector<std::pair<unsigned, size_t>> keyed;
  keyed.reserve(entries.size());
  for (size_t k = 0; k < entries.size(); ++k)
    keyed.emplace_back(name_bucket(entries[k].name, strlen(entries[k].name)), k);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<size_t> order;
  order.reserve(keyed.size());
  for (const auto& key : keyed) order.push_back(key.second);
  return order;
}

// Reads and checks what the stream will rely on, and records every chosen
// entry in a new staging folder. False when the archive is not streamed;
// nothing is printed and no staging is left then.
bool make_plan(const TavArchive* archive, const TavLayout& layout, const TavSelection* chosen,
               Plan* plan, TavStagingPtr* staging) {
  if (layout.file_size != archive->size() || !layout_streamable(layout)) return false;
  plan->signature_block.resize(layout.signature_block_end);
  plan->index.resize(uint64_t{layout.index_size} + 4);
  if (!read_all_at(archive->fd(), plan->signature_block.data(), plan->signature_block.size(), 0) ||
      !signature_block_matches(layout, plan->signature_block) ||
      !read_all_at(archive->fd(), plan->index.data(), plan->index.size(), layout.index_offset) ||
      read_be32(plan->index.data()) != layout.index_size || !parse_entries(plan) ||
      !contents_apart(layout, plan->entries))
    return false;
  if (chosen != nullptr && !chosen->chooses_all()) {
    std::vector<const char*> names;
    names.reserve(plan->entries.size());
    for (const IndexEntry& entry : plan->entries) names.push_back(entry.name);
    if (!chosen->each_chooses_one_of(names)) return false;
  }
  if (tav_staging_begin(staging, chosen) != 0) return false;
  for (size_t k : enumeration_order(plan->entries)) {
    const IndexEntry& entry = plan->entries[k];
    std::string staged_name;
    int planned = tav_staging_plan(staging->get(), entry.name, &staged_name);
    if (planned < 0) {
      staging->reset();
      return false;
    }
    if (planned == 0) continue;
    StagedFile file{entry.offset, entry.length, static_cast<mode_t>(entry.flags & 0777),
                    std::move(staged_name), entry.name};
    (entry.length == 0 ? plan->empty_files : plan->files).push_back(std::move(file));
  }
  std::sort(plan->files.begin(), plan->files.end(),
            [](const StagedFile& a, const StagedFile& b) { return a.offset < b.offset; });
  return true;
}

// Writes the staged files from the pieces as they pass, one file open at a
// time; the first failure is kept in the stage and ends the writing (the
// hashing goes on).
class StagedWriter {
 public:
  StagedWriter(const Plan& plan, int folder, TavStreamedStage* stage)
      : plan_(plan), folder_(folder), stage_(stage) {}
  StagedWriter(const StagedWriter&) = delete;
  StagedWriter& operator=(const StagedWriter&) = delete;

  void write_empty_files() {
    for (const StagedFile& file : plan_.empty_files) {
      if (stopped()) return;
      UniqueFd fd = create(file);
      if (fd.get() >= 0 && fd.close_checked() != 0) fail(file, true);
    }
  }

  // Takes the bytes [position, position + length) of the archive.
  void take(const unsigned char* bytes, uint64_t position, uint64_t length) {
    const uint64_t end = position + length;
    while (!stopped() && next_ < plan_.files.size() && plan_.files[next_].offset < end) {
      const StagedFile& file = plan_.files[next_];
      if (out_.get() < 0 && (out_ = create(file)).get() < 0) return;
      const uint64_t file_end = uint64_t{file.offset} + file.length;
      const uint64_t from = std::max<uint64_t>(file.offset, position);
      const uint64_t to = std::min(file_end, end);
      size_t written = 0;
      if (write_file_all(out_.get(), bytes + (from - position), static_cast<size_t>(to - from),
                         &written) != 0)
        return fail(file, true);
      if (file_end > end) return;
      int closed = out_.close_checked();
      // A failed close loses data just as a failed write does.
      if (closed != 0) return fail(file, true);
      ++next_;
    }
  }

 private:
  bool stopped() const { return stage_->write_failed || stage_->create_failed; }

  UniqueFd create(const StagedFile& file) {
    UniqueFd fd(openat(folder_, file.staged_name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file.mode));
    if (fd.get() < 0) fail(file, false);
    return fd;
  }

  void fail(const StagedFile& file, bool writing) {
    stage_->failed_errno = errno;
    stage_->failed_entry = file.name;
    (writing ? stage_->write_failed : stage_->create_failed) = true;
    out_.reset();
  }

  const Plan& plan_;
  int folder_;
  TavStreamedStage* stage_;
  size_t next_ = 0;  // the first file of plan_.files not yet complete
  UniqueFd out_;     // its descriptor, once its first bytes came
};

// Whether the bytes [position, position + length) agree with the index copy
// where they overlap it.
bool index_agrees(const Plan& plan, const TavLayout& layout, const unsigned char* bytes,
                  uint64_t position, uint64_t length) {
  const uint64_t index_begin = layout.index_offset;
  const uint64_t index_end = index_begin + plan.index.size();
  const uint64_t from = std::max(index_begin, position);
  const uint64_t to = std::min(index_end, position + length);
  return from >= to ||
         memcmp(bytes + (from - position), plan.index.data() + (from - index_begin),
                static_cast<size_t>(to - from)) == 0;
}

int read_failed(int64_t got) {
  report_message(got < 0 ? "ERROR: Failed to read TAV"
                         : "ERROR: TAV file was cut short while it was read");
  report_message("ERROR: Could not read data block");
  return -1;
}

// Hands the signed data to the hasher and the chosen entries' bytes to the
// writer: the signature block's signed fields from the plan's copy, then the
// data region piece by piece. Sets the outcome unless a read failed or the
// index changed.
void stream(const TavArchive* archive, const TavLayout& layout, const Plan& plan,
            TavDataHasher* hasher, StagedWriter* writer, TavStreamedStage* stage) {
  TavSignedRange ranges[TAV_MAX_SIGNED_RANGES];
  int range_count = tav_signed_ranges(layout, ranges);
  for (int i = 0; i < range_count; ++i) {
    const TavSignedRange& range = ranges[i];
    if (range.kind != TavSignedRange::DATA &&
        hasher->update(plan.signature_block.data() + range.offset, range.length) != 0) {
      report_message("ERROR: Error updating verify context with data block.");
      stage->outcome = TavStreamedStage::READ_FAILED;
      return;
    }
  }
  writer->write_empty_files();
  const uint64_t size = archive->size();
  for (uint64_t position = layout.signature_block_end; position < size;) {
    unsigned char* buffer = hasher->next_buffer();
    uint64_t left = size - position;
    size_t want = left < hasher->piece_size() ? static_cast<size_t>(left) : hasher->piece_size();
    int64_t got = buffer == nullptr ? -1 : read_file_at(archive->fd(), buffer, want, position);
    if (got != static_cast<int64_t>(want)) {
      read_failed(got);
      stage->outcome = TavStreamedStage::READ_FAILED;
      return;
    }
    if (!index_agrees(plan, layout, buffer, position, want)) {
      stage->outcome = TavStreamedStage::CHANGED;
      return;
    }
    hasher->queue(want);
    writer->take(buffer, position, want);
    position += want;
  }
  stage->outcome = TavStreamedStage::STAGED;
}

}  // namespace

void tav_stage_streamed(TavArchive* archive, const TavLayout& layout, const TavSelection* chosen,
                        TavDataHasher* hasher, TavStreamedStage* stage) {
  stage->outcome = TavStreamedStage::NOT_STREAMED;
  stage->staging.reset();
  Plan plan;
  TavStagingPtr staging;
  if (!make_plan(archive, layout, chosen, &plan, &staging)) return;
  pause_point(PAUSE_STAGE_PLANNED);
  {
    StagedWriter writer(plan, tav_staging_folder(staging.get()), stage);
    stream(archive, layout, plan, hasher, &writer, stage);
  }
  if (stage->outcome == TavStreamedStage::STAGED) stage->staging = std::move(staging);
}

int tav_report_stage_failure(const TavStreamedStage& stage) {
  if (!stage.write_failed && !stage.create_failed) return 0;
  report_message(stage.create_failed ? "ERROR: could not create file in tav_test_callback()"
                                     : "ERROR: could not write file in tav_test_callback()");
  report_system_error(stage.failed_entry.c_str(), stage.failed_errno);
  return -1;
}
