// The C boundary of the library: turns the opaque handles of tav.h into the
// archive, verification and creation internals. Every call runs inside
// api_call(), which collects the internals' messages into the caller's error
// object, holds SIGPIPE and SIGXFSZ off the calling thread of a host program,
// and turns any
// exception into a failure: nothing crosses the boundary but a status.
#include "tav/tav.h"

#include <fcntl.h>     // O_RDONLY, openat
#include <nss.h>       // NSS_InitContext, NSS_ShutdownContext
#include <prinit.h>    // PR_Initialized
#include <pthread.h>   // pthread_sigmask
#include <signal.h>    // sigtimedwait, sigpending
#include <sys/stat.h>  // fstat
#include <unistd.h>    // pread, lseek

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "archive_internal.h"  // tav_read_at, tav_copy_to_fd, tav_failure_reported
#include "certificate_bytes.h"  // read_certificate_bytes
#include "diagnostics.h"
#include "private_copy.h"  // make_private_copy
#include "regular_file.h"  // open_regular_file
#include "tav_archive.h"
#include "output_guard.h"  // UniqueFd, signal_handlers_kept
#include "signed_digest.h"  // begin_sha384, finish_sha384
#include "tav_layout.h"     // tav_read_layout_of, tav_signed_ranges
#include "tav_signing.h"    // tav_insert_signature, tav_insert_signature_checked
#include "tav_verification.h"

struct tav_error {
  std::vector<std::string> messages;
  int kind = TAV_ERROR_OTHER;
};

struct tav_trust {
  std::vector<std::string> certificates;  // DER
  int threshold = 0;
};

struct tav_extract_options {
  unsigned jobs = 1;
};

struct tav_create_options {
  bool has_file_list = false;
  std::string file_list;  // as the internals open it: "-" is "./-"
  bool null_separated = false;
  bool dereference = false;
};

// One entry as the index holds it, copied when the handle first lists it.
struct ApiEntry {
  std::string name;
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t flags = 0;
};

struct tav_archive {
  std::string name;  // the path, or "descriptor N", for messages
  bool verified = false;
  // The reader of the file every operation reads: the verified private copy,
  // or the archive file itself. Its descriptor is the handle's only one.
  TavArchivePtr archive;
  bool entries_listed = false;
  std::vector<ApiEntry> entries;
  // Whether an extraction, a listing or a verification has used archive: an
  // enumeration claims its contents, so the next one needs a fresh reader.
  bool archive_enumerated = false;

  tav_archive() = default;
  tav_archive(const tav_archive&) = delete;
  tav_archive& operator=(const tav_archive&) = delete;
  ~tav_archive() = default;

  int fd() const { return archive->fd(); }
};

namespace {

// Holds SIGPIPE and SIGXFSZ blocked in the calling thread for one call, so
// that a write to a closed pipe or past the file size limit fails with EPIPE
// or EFBIG instead of ending the host; one such signal the call raised is
// taken off the thread before the mask comes back. The handlers stay as the
// host set them. Held in a host that loaded the shared library (see
// host_library.cpp); the command line, which links these functions into its
// own program, keeps its own handling of both signals.
class HeldSignals {
 public:
  HeldSignals() {
    sigemptyset(&held_);
    sigaddset(&held_, SIGPIPE);
    sigaddset(&held_, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &held_, &previous_);
    sigpending(&pending_before_);
  }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
  ~HeldSignals() {
    int saved = errno;
    sigset_t pending_now;
    sigpending(&pending_now);
    for (int signo : {SIGPIPE, SIGXFSZ}) {
      // Only what this call raised: one pending before it, or one the host
      // blocked itself, is left where it was.
      if (sigismember(&previous_, signo) == 1 || sigismember(&pending_before_, signo) == 1 ||
          sigismember(&pending_now, signo) != 1)
        continue;
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signo);
      const struct timespec no_wait = {0, 0};
      sigtimedwait(&one, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved;
  }

 private:
  sigset_t held_;
  sigset_t previous_;
  sigset_t pending_before_;
};

// A body's result for a failure by colliding contents: the call fails with
// TAV_ERROR_COLLISION as its kind.
constexpr int COLLISION_FAILURE = 1 << 20;

// Runs body as one call of the API: 0 or -1, with the messages in error.
template <typename Body>
int api_call(tav_error* error, Body body) {
  if (error != nullptr) {
    error->messages.clear();
    error->kind = TAV_ERROR_OTHER;
  }
  Diagnostics diagnostics;
  int result = -1;
  bool collided = false;
  {
    std::optional<HeldSignals> held;
    if (signal_handlers_kept()) held.emplace();
    DiagnosticsScope scope(diagnostics);
    try {
      const int status = body();
      collided = status == COLLISION_FAILURE;
      result = status == 0 ? 0 : -1;
    } catch (const std::bad_alloc&) {
      report_message("ERROR: out of memory");
      result = -1;
    } catch (...) {
      report_message("ERROR: internal error");
      result = -1;
    }
  }
  // A failure always says something.
  if (result != 0 && diagnostics.messages.empty())
    diagnostics.messages.push_back("ERROR: the call failed");
  if (error != nullptr) {
    if (collided) error->kind = TAV_ERROR_COLLISION;
    try {
      error->messages = std::move(diagnostics.messages);
    } catch (...) {
    }
  }
  return result;
}

// A listing callback's stop, as the walk returns it.
constexpr int LISTING_STOPPED = 2;

// The most threads an extraction takes, as the command line's --jobs.
constexpr unsigned MAX_EXTRACT_JOBS = 64;

int invalid_argument(const char* what) {
  report_error("ERROR: invalid argument: %s", what);
  return -1;
}

// A signature slot named by the caller: 0, or -1 with the message when it is
// past the last one an archive can have.
int check_slot(unsigned slot) {
  if (slot < TAV_MAX_SIGNATURES) return 0;
  report_error("ERROR: the slot must be 0 to %u", TAV_MAX_SIGNATURES - 1);
  return -1;
}

// NSS opened for this library alone, without a database, for as long as it
// lives; a host that uses NSS itself keeps its own initialisation.
class NssContext {
 public:
  NssContext() {
    // NSPR, when it starts, sets SIGPIPE to be ignored for the whole
    // process. A host that had not started it keeps its own disposition: the
    // library holds SIGPIPE off its calls by itself (HeldSignals).
    std::lock_guard<std::mutex> lock(start_mutex_);
    struct sigaction host_pipe;
    const bool nspr_starts = PR_Initialized() == PR_FALSE;
    if (nspr_starts) sigaction(SIGPIPE, nullptr, &host_pipe);
    context_ = NSS_InitContext("", "", "", "", nullptr,
                               NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB |
                                   NSS_INIT_FORCEOPEN | NSS_INIT_NOROOTINIT |
                                   NSS_INIT_OPTIMIZESPACE);
    if (nspr_starts) sigaction(SIGPIPE, &host_pipe, nullptr);
  }
  NssContext(const NssContext&) = delete;
  NssContext& operator=(const NssContext&) = delete;
  ~NssContext() {
    if (context_ != nullptr) NSS_ShutdownContext(context_);
  }
  // 0, or -1 after a message.
  int check() const {
    if (context_ != nullptr) return 0;
    report_message("ERROR: Could not initialize NSS");
    return -1;
  }

 private:
  static inline std::mutex start_mutex_;
  NSSInitContext* context_ = nullptr;
};

// A fresh reader of the handle's file: each operation that enumerates the
// index gets its own, so that one operation's claims never meet another's.
int load_archive(const tav_archive* handle, TavArchivePtr* out) {
  if (tav_load_buffer(handle->fd(), out) != 0) {
    report_message("ERROR: Could not open TAV file.");
    return -1;
  }
  return 0;
}

// Verifies the archive open as archive against trust, with the messages of
// the verification itself. 0, or -1.
int verify_with_trust(TavArchive* archive, const tav_trust& trust) {
  const int count = static_cast<int>(trust.certificates.size());
  if (count == 0) return invalid_argument("no trusted certificate");
  if (trust.threshold > count) {
    report_error("ERROR: the threshold %d is more than the %d trusted certificates", trust.threshold,
                 count);
    return -1;
  }
  NssContext nss;
  if (nss.check() != 0) return -1;
  const unsigned char* der[TAV_MAX_SIGNATURES];
  uint32_t lengths[TAV_MAX_SIGNATURES];
  for (int i = 0; i < count; ++i) {
    der[i] = reinterpret_cast<const unsigned char*>(trust.certificates[static_cast<size_t>(i)].data());
    lengths[i] = static_cast<uint32_t>(trust.certificates[static_cast<size_t>(i)].size());
  }
  TavVerifyReport report;
  int result = tav_verify_report(archive, der, lengths, count, trust.threshold, &report);
  if (trust.threshold > 0 && report.checked && !report.passed)
    report_error("ERROR: Only %d of the %d trusted keys required verified a signature.",
                 report.keys_verified, trust.threshold);
  if (tav_check_unchanged(archive) != 0) result = -1;
  return result;
}

// Verifies the archive open as archive against trust; names it in messages.
int verify_loaded(TavArchive* archive, const tav_trust& trust, const std::string& name) {
  const int result = verify_with_trust(archive, trust);
  if (result != 0) report_error("ERROR: the archive did not verify: %s", name.c_str());
  return result;
}

// What "tav -v" adds to a failed verification: whether the archive is in the
// old format, which has no signature to verify.
void explain_format(const TavArchive* archive) {
  int has_signature_block = 0;
  if (get_tav_file_info(archive, &has_signature_block, nullptr, nullptr, nullptr, nullptr) != 0)
    report_message("ERROR: could not determine if TAV is old or new.");
  else if (has_signature_block == 0)
    report_message("ERROR: The TAV file is in the old format so has no signature to verify.");
}

// Opens the handle on fd (the caller's): a private copy, verified, with
// trust; a duplicate without.
int open_handle(int fd, const std::string& name, const tav_trust* trust, tav_archive** out) {
  std::unique_ptr<tav_archive> handle(new tav_archive);
  handle->name = name;
  UniqueFd copy;
  if (trust != nullptr) {
    // From here on only the copy is read: what is handed out is what was verified.
    copy.reset(make_private_copy(fd, name.c_str(), TAV_MAX_SIZE));
    if (copy.get() < 0) return -1;
  }
  // The reader holds a duplicate of its own; what the load reports says why
  // it failed, as tav_open's callers print it.
  if (tav_load_buffer(trust != nullptr ? copy.get() : fd, &handle->archive) != 0) return -1;
  if (trust != nullptr) {
    TavArchivePtr checked;
    if (load_archive(handle.get(), &checked) != 0 ||
        verify_loaded(checked.get(), *trust, name) != 0)
      return -1;
    handle->verified = true;
  }
  *out = handle.release();
  return 0;
}

int collect_entry(TavArchive*, const TavEntry* entry, void* user) {
  auto* entries = static_cast<std::vector<ApiEntry>*>(user);
  entries->push_back(ApiEntry{entry->name, entry->offset, entry->length, entry->flags});
  return 0;
}

// Lists the entries once per handle, after the checks an extraction makes of
// the whole index (an entry outside the content area, colliding contents).
int list_entries(tav_archive* handle) {
  if (handle->entries_listed) return 0;
  int status = tav_check_index(handle->archive.get());
  if (status < 0)
    report_error("ERROR: not a TAV archive, or its index is damaged: %s", handle->name.c_str());
  if (status != 0) return -1;
  std::vector<ApiEntry> entries;
  if (tav_walk_index(handle->archive.get(), collect_entry, &entries) != 0) {
    report_error("ERROR: not a TAV archive, or its index is damaged: %s", handle->name.c_str());
    return -1;
  }
  handle->entries = std::move(entries);
  handle->entries_listed = true;
  return 0;
}

// The entry named name (the first in index order), or null after a message.
const ApiEntry* find_entry(tav_archive* handle, const char* name) {
  if (name == nullptr) {
    invalid_argument("no entry name");
    return nullptr;
  }
  if (list_entries(handle) != 0) return nullptr;
  for (const ApiEntry& entry : handle->entries)
    if (entry.name == name) return &entry;
  report_error("ERROR: not found in archive: %s", name);
  return nullptr;
}

// The entry's content must lie in the archive as it was opened.
int check_content_present(const tav_archive* handle, const ApiEntry& entry) {
  if (uint64_t{entry.offset} + entry.length > handle->archive->size()) {
    report_error("ERROR: entry runs past the end of the archive: %s", entry.name.c_str());
    return -1;
  }
  return 0;
}

int require_verified(const tav_archive* handle, const char* unverified_name) {
  if (handle->verified) return 0;
  report_error("ERROR: the archive was opened without trusted certificates: its contents are "
               "read through %s",
               unverified_name);
  return -1;
}

int read_to_fd(tav_archive* handle, const char* name, int fd) {
  const ApiEntry* entry = find_entry(handle, name);
  if (entry == nullptr || check_content_present(handle, *entry) != 0) return -1;
  if (entry->length > 0 &&
      tav_copy_to_fd(handle->archive.get(), entry->offset, entry->length, fd) != 0) {
    if (!tav_failure_reported(handle->archive.get()))
      report_error("ERROR: could not write the entry %s: %s", name, strerror(errno));
    return -1;
  }
  return tav_check_unchanged(handle->archive.get());
}

int read_to_buffer(tav_archive* handle, const char* name, void* buffer, uint64_t capacity,
                   uint64_t* size) {
  if (size == nullptr) return invalid_argument("no size");
  const ApiEntry* entry = find_entry(handle, name);
  if (entry == nullptr) return -1;
  *size = entry->length;
  if (check_content_present(handle, *entry) != 0) return -1;
  if (entry->length > capacity) {
    report_error("ERROR: the buffer holds %llu bytes, the entry %s has %llu",
                 static_cast<unsigned long long>(capacity), name,
                 static_cast<unsigned long long>(entry->length));
    return -1;
  }
  if (entry->length > 0 && buffer == nullptr) return invalid_argument("no buffer");
  if (entry->length > 0 &&
      tav_read_at(handle->archive.get(), buffer, entry->offset, entry->length) != 0)
    return -1;
  return tav_check_unchanged(handle->archive.get());
}

// The reader an extraction, a listing or a verification reads: the handle's
// own the first time (no second load of the archive), a fresh one after that.
int enumeration_reader(tav_archive* handle, TavArchivePtr* fresh, TavArchive** reader) {
  if (!handle->archive_enumerated) {
    handle->archive_enumerated = true;
    *reader = handle->archive.get();
    return 0;
  }
  if (load_archive(handle, fresh) != 0) return -1;
  *reader = fresh->get();
  return 0;
}

// Checks names (count of them) as tav_archive_extract does: each must choose
// an entry.
int check_names(const char* const* names, uint64_t count) {
  if (count > 0 && names == nullptr) return invalid_argument("no names");
  if (count > static_cast<uint64_t>(INT32_MAX)) return invalid_argument("too many names");
  for (uint64_t i = 0; i < count; ++i)
    if (names[i] == nullptr) return invalid_argument("a null name");
  return 0;
}

int check_listing(tav_archive* handle, const char* const* names, uint64_t count) {
  if (check_names(names, count) != 0) return -1;
  TavArchive* archive = handle->archive.get();
  const int status = tav_check_index(archive);
  if (status < 0)
    report_error("ERROR: not a TAV archive, or its index is damaged: %s", handle->name.c_str());
  if (status != 0) return status == 1 ? COLLISION_FAILURE : -1;
  TavSelection chosen(const_cast<char* const*>(names), static_cast<int>(count));
  return chosen.check_found(archive, handle->name.c_str());
}

struct Listing {
  const TavSelection* chosen;
  tav_listing_callback callback;
  void* context;
};

int list_one(TavArchive*, const TavEntry* entry, void* user) {
  const Listing* listing = static_cast<const Listing*>(user);
  if (!listing->chosen->chooses(entry->name)) return 0;
  const tav_listed_entry listed{entry->name, entry->length, entry->flags};
  // The client's stop ends the walk; it is no failure.
  return listing->callback(&listed, listing->context) != 0 ? LISTING_STOPPED : 0;
}

// tav_archive_verify_explained: the handle's own reader the first time.
int verify_explained(tav_archive* handle, const tav_trust& trust) {
  TavArchivePtr fresh;
  TavArchive* reader = nullptr;
  if (enumeration_reader(handle, &fresh, &reader) != 0) return -1;
  if (verify_with_trust(reader, trust) == 0) return 0;
  explain_format(reader);
  return -1;
}

// The extraction's result as the call's: a collision (1) gives its kind.
int extraction_result(int result) { return result == 1 ? COLLISION_FAILURE : result; }

int extract(tav_archive* handle, int dir_fd, const char* const* names, uint64_t count,
            bool staged, unsigned jobs = 1) {
  if (count > 0 && names == nullptr) return invalid_argument("no names");
  if (count > static_cast<uint64_t>(INT32_MAX)) return invalid_argument("too many names");
  for (uint64_t i = 0; i < count; ++i)
    if (names[i] == nullptr) return invalid_argument("a null name");
  struct stat folder{};
  if (dir_fd != AT_FDCWD && (fstat(dir_fd, &folder) != 0 || !S_ISDIR(folder.st_mode))) {
    report_error("ERROR: the destination is not an open folder: %s",
                 strerror(S_ISDIR(folder.st_mode) ? errno : ENOTDIR));
    return -1;
  }
  TavArchivePtr fresh;
  TavArchive* archive = nullptr;
  if (enumeration_reader(handle, &fresh, &archive) != 0) return -1;
  TavSelection chosen(const_cast<char* const*>(names), static_cast<int>(count));
  const char* path = handle->name.c_str();
  if (count > 0 && chosen.check_found(archive, path) != 0) return -1;
  TavExtractionRoot root(dir_fd);
  if (!staged) return extraction_result(tav_unpack_archive(archive, path, &chosen, jobs));
  TavStagingPtr staging;
  int staged_result = tav_stage_archive(archive, path, &staging, &chosen);
  if (staged_result != 0) return extraction_result(staged_result);
  return tav_place_staged(staging.get());
}

// A path of the API as the internals must see it: "-" would be a standard
// stream there, here it is a file of that name.
std::string file_path(const char* path) { return strcmp(path, "-") == 0 ? "./-" : path; }

// Copies of the client's strings, for internals that take them as char*
// (argv's type) and must not write to what the client owns.
struct OwnedStrings {
  std::vector<std::string> copies;
  std::vector<char*> pointers;

  // Copies count strings; false when one of them is null.
  bool copy(const char* const* strings, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      if (strings[i] == nullptr) return false;
      copies.emplace_back(strings[i]);
    }
    for (std::string& copied : copies) pointers.push_back(copied.data());
    return true;
  }
};

// The check of an imported signature: it must verify the source's signed
// data, put in its slot, with the one trusted certificate's key.
int check_imported_signature(FILE* source, uint32_t index, const unsigned char* signature,
                             uint32_t length, void* user) {
  const std::string* der = static_cast<const std::string*>(user);
  TavArchivePtr archive;
  if (tav_load_buffer(fileno(source), &archive) != 0) {
    report_message("ERROR: Could not open TAV file.");
    return -1;
  }
  int result = tav_verify_replacement(archive.get(),
                                      reinterpret_cast<const unsigned char*>(der->data()),
                                      static_cast<uint32_t>(der->size()), index, signature, length);
  if (tav_check_unchanged(archive.get()) != 0) result = -1;
  if (result != 0)
    report_message("ERROR: the signature to import does not verify with the trusted certificate");
  return result;
}

// Hashes length bytes of fd from offset into digest. 0, or -1 after a message.
int hash_file_range(int fd, uint64_t offset, uint64_t length, Sha384* digest,
                    const std::string& name) {
  std::vector<unsigned char> piece(256 * 1024);
  while (length > 0) {
    size_t want = length < piece.size() ? static_cast<size_t>(length) : piece.size();
    ssize_t got = pread(fd, piece.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) report_error("ERROR: %s ended before its signed data", name.c_str());
      else report_system_error(name.c_str(), errno);
      return -1;
    }
    if (digest->update(piece.data(), static_cast<size_t>(got)) != 0) {
      report_message("ERROR: could not hash the signed data");
      return -1;
    }
    offset += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
  }
  return 0;
}

int signed_digest(const tav_archive* handle, unsigned char* digest) {
  TavLayout layout;
  if (tav_read_layout_of(handle->fd(), TAV_MAX_SIGNATURES, &layout) != 0 || layout.read_failed) {
    report_error("ERROR: could not read %s", handle->name.c_str());
    return -1;
  }
  TavSignedRange ranges[TAV_MAX_SIGNED_RANGES];
  int count = layout.old_format || !layout.has_signature_count ? -1
                                                               : tav_signed_ranges(layout, ranges);
  if (count < 0) {
    report_error("ERROR: %s has no signature block whose signed data can be told",
                 handle->name.c_str());
    return -1;
  }
  NssContext nss;
  if (nss.check() != 0) return -1;
  DigestContextPtr context = begin_sha384();
  if (!context) {
    report_message("ERROR: could not begin the digest");
    return -1;
  }
  for (int i = 0; i < count; ++i)
    if (hash_file_range(handle->fd(), ranges[i].offset, ranges[i].length, context.get(),
                        handle->name) != 0)
      return -1;
  if (finish_sha384(context.get(), digest) != 0) {
    report_message("ERROR: could not finish the digest");
    return -1;
  }
  return 0;
}

}  // namespace

// ---- Errors ----

tav_error* tav_error_new(void) { return new (std::nothrow) tav_error; }

void tav_error_free(tav_error* error) { delete error; }

uint64_t tav_error_count(const tav_error* error) {
  return error == nullptr ? 0 : error->messages.size();
}

const char* tav_error_message(const tav_error* error, uint64_t index) {
  if (error == nullptr || index >= error->messages.size()) return nullptr;
  return error->messages[index].c_str();
}

void tav_error_clear(tav_error* error) {
  if (error != nullptr) error->messages.clear();
}

int tav_error_kind(const tav_error* error) {
  return error == nullptr ? TAV_ERROR_OTHER : error->kind;
}

// ---- Trusted certificates ----

tav_trust* tav_trust_new(void) { return new (std::nothrow) tav_trust; }

void tav_trust_free(tav_trust* trust) { delete trust; }

int tav_trust_add_certificate(tav_trust* trust, const void* bytes, uint64_t length,
                              tav_error* error) {
  return api_call(error, [&] {
    if (trust == nullptr || (bytes == nullptr && length > 0))
      return invalid_argument("no trust set or no bytes");
    if (trust->certificates.size() >= TAV_MAX_SIGNATURES) {
      report_error("ERROR: a trust set holds at most %u certificates", TAV_MAX_SIGNATURES);
      return -1;
    }
    if (length > 1024 * 1024) {
      report_message("ERROR: certificate holds no certificate: it is too large");
      return -1;
    }
    NssContext nss;
    if (nss.check() != 0) return -1;
    std::string text(static_cast<const char*>(bytes), static_cast<size_t>(length));
    std::string der;
    CertificateFault fault;
    if (read_certificate_bytes(text, &der, nullptr, &fault) != 0) {
      if (fault.undecodable)
        report_error("ERROR: certificate holds no certificate: %s cannot be decoded",
                     fault.pem ? "its PEM block" : "it");
      else
        report_error(fault.no_certificate ? "ERROR: certificate holds no certificate: %s"
                                          : "ERROR: certificate: %s",
                     fault.reason);
      return -1;
    }
    trust->certificates.push_back(std::move(der));
    return 0;
  });
}

int tav_trust_set_threshold(tav_trust* trust, unsigned threshold, tav_error* error) {
  return api_call(error, [&] {
    if (trust == nullptr) return invalid_argument("no trust set");
    if (threshold > TAV_MAX_SIGNATURES) {
      report_error("ERROR: the threshold must be 0 to %u", TAV_MAX_SIGNATURES);
      return -1;
    }
    trust->threshold = static_cast<int>(threshold);
    return 0;
  });
}

// ---- Opening ----

int tav_archive_open(const char* path, const tav_trust* trust, tav_archive** out,
                     tav_error* error) {
  return api_call(error, [&] {
    if (path == nullptr || out == nullptr) return invalid_argument("no path or no handle");
    *out = nullptr;
    // "-" is a file of that name here, never standard input.
    std::string name = path;
    int fd = open_regular_file(name == "-" ? "./-" : path, O_RDONLY);
    if (fd == NOT_A_REGULAR_FILE) return -1;
    if (fd < 0) {
      tav_report_open_failure(path, errno);
      return -1;
    }
    UniqueFd file(fd);
    return open_handle(file.get(), name, trust, out);
  });
}

int tav_archive_open_fd(int fd, const tav_trust* trust, tav_archive** out, tav_error* error) {
  return api_call(error, [&] {
    if (fd < 0 || out == nullptr) return invalid_argument("no descriptor or no handle");
    *out = nullptr;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      report_error("ERROR: not a regular file: descriptor %d", fd);
      return -1;
    }
    // The private copy reads from the descriptor's position: from the start.
    if (trust != nullptr && lseek(fd, 0, SEEK_SET) != 0) {
      report_system_error(("descriptor " + std::to_string(fd)).c_str(), errno);
      return -1;
    }
    return open_handle(fd, "descriptor " + std::to_string(fd), trust, out);
  });
}

void tav_archive_free(tav_archive* archive) { delete archive; }

int tav_archive_is_verified(const tav_archive* archive) {
  return archive != nullptr && archive->verified ? 1 : 0;
}

int tav_archive_verify(tav_archive* archive, const tav_trust* trust, tav_error* error) {
  return api_call(error, [&] {
    if (archive == nullptr || trust == nullptr) return invalid_argument("no handle or no trust set");
    TavArchivePtr loaded;
    if (load_archive(archive, &loaded) != 0) return -1;
    return verify_loaded(loaded.get(), *trust, archive->name);
  });
}

int tav_archive_verify_explained(tav_archive* archive, const tav_trust* trust, tav_error* error) {
  return api_call(error, [&] {
    if (archive == nullptr || trust == nullptr)
      return invalid_argument("no handle or no trust set");
    return verify_explained(archive, *trust);
  });
}

// ---- Entries ----

int tav_archive_entry_count(tav_archive* archive, uint64_t* count, tav_error* error) {
  return api_call(error, [&] {
    if (archive == nullptr || count == nullptr) return invalid_argument("no handle or no count");
    if (list_entries(archive) != 0) return -1;
    *count = archive->entries.size();
    return 0;
  });
}

int tav_archive_entry_at(tav_archive* archive, uint64_t index, tav_entry* entry,
                         tav_error* error) {
  return api_call(error, [&] {
    if (archive == nullptr || entry == nullptr) return invalid_argument("no handle or no entry");
    if (list_entries(archive) != 0) return -1;
    if (index >= archive->entries.size()) {
      report_error("ERROR: no entry %llu: the archive has %zu",
                   static_cast<unsigned long long>(index), archive->entries.size());
      return -1;
    }
    const ApiEntry& found = archive->entries[static_cast<size_t>(index)];
    entry->name = found.name.c_str();
    entry->size = found.length;
    entry->mode = found.flags & 0777;
    return 0;
  });
}

int tav_archive_check_listing(tav_archive* archive, const char* const* names, uint64_t count,
                              tav_error* error) {
  return api_call(error, [&] {
    if (archive == nullptr) return invalid_argument("no handle");
    return check_listing(archive, names, count);
  });
}

int tav_archive_list(tav_archive* archive, const char* const* names, uint64_t count,
                     tav_listing_callback callback, void* context, tav_error* error) {
  return api_call(error, [&] {
    if (archive == nullptr || callback == nullptr)
      return invalid_argument("no handle or no callback");
    if (check_names(names, count) != 0) return -1;
    TavArchivePtr fresh;
    TavArchive* reader = nullptr;
    if (enumeration_reader(archive, &fresh, &reader) != 0) return -1;
    TavSelection chosen(const_cast<char* const*>(names), static_cast<int>(count));
    Listing listing{&chosen, callback, context};
    int result = tav_enum_items(reader, list_one, &listing);
    if (result == LISTING_STOPPED) result = 0;
    if (result < 0 && !reader->index_parsed())
      report_error("ERROR: not a TAV archive, or its index is damaged: %s", archive->name.c_str());
    if (tav_check_unchanged(reader) != 0) result = -1;
    return extraction_result(result);
  });
}

// ---- Reading one entry ----

int tav_archive_read_entry_to_fd(tav_archive* archive, const char* name, int fd,
                                 tav_error* error) {
  return api_call(error, [&] {
    if (archive == nullptr) return invalid_argument("no handle");
    if (require_verified(archive, "tav_archive_read_entry_to_fd_unverified") != 0) return -1;
    return read_to_fd(archive, name, fd);
  });
}

int tav_archive_read_entry(tav_archive* archive, const char* name, void* buffer,
                           uint64_t capacity, uint64_t* size, tav_error* error) {
  return api_call(error, [&] {
    if (archive == nullptr) return invalid_argument("no handle");
    if (require_verified(archive, "tav_archive_read_entry_unverified") != 0) return -1;
    return read_to_buffer(archive, name, buffer, capacity, size);
  });
}

int tav_archive_read_entry_to_fd_unverified(tav_archive* archive, const char* name, int fd,
                                            tav_error* error) {
  return api_call(error, [&] {
    if (archive == nullptr) return invalid_argument("no handle");
    return read_to_fd(archive, name, fd);
  });
}

int tav_archive_read_entry_unverified(tav_archive* archive, const char* name, void* buffer,
                                      uint64_t capacity, uint64_t* size, tav_error* error) {
  return api_call(error, [&] {
    if (archive == nullptr) return invalid_argument("no handle");
    return read_to_buffer(archive, name, buffer, capacity, size);
  });
}

// ---- Extraction ----

int tav_archive_extract(tav_archive* archive, int dir_fd, const char* const* names,
                        uint64_t count, tav_error* error) {
  return api_call(error, [&] {
    if (archive == nullptr) return invalid_argument("no handle");
    if (require_verified(archive, "tav_archive_extract_unverified") != 0) return -1;
    return extract(archive, dir_fd, names, count, /*staged=*/true);
  });
}

int tav_archive_extract_unverified(tav_archive* archive, int dir_fd, const char* const* names,
                                   uint64_t count, tav_error* error) {
  return api_call(error, [&] {
    if (archive == nullptr) return invalid_argument("no handle");
    return extract(archive, dir_fd, names, count, /*staged=*/false);
  });
}

tav_extract_options* tav_extract_options_new(void) {
  return new (std::nothrow) tav_extract_options;
}

void tav_extract_options_free(tav_extract_options* options) { delete options; }

int tav_extract_options_set_jobs(tav_extract_options* options, unsigned jobs, tav_error* error) {
  return api_call(error, [&] {
    if (options == nullptr) return invalid_argument("no options");
    if (jobs < 1 || jobs > MAX_EXTRACT_JOBS) {
      report_error("ERROR: the jobs must be 1 to %u", MAX_EXTRACT_JOBS);
      return -1;
    }
    options->jobs = jobs;
    return 0;
  });
}

int tav_archive_extract_unverified_with_options(tav_archive* archive, int dir_fd,
                                                const char* const* names, uint64_t count,
                                                const tav_extract_options* options,
                                                tav_error* error) {
  return api_call(error, [&] {
    if (archive == nullptr) return invalid_argument("no handle");
    return extract(archive, dir_fd, names, count, /*staged=*/false,
                   options != nullptr ? options->jobs : 1);
  });
}

// ---- Creation ----

namespace {

// Creation with options (null: none) from files (count of them). 0, or -1
// after the messages.
int create(const char* path, const char* const* files, uint64_t count, const char* channel,
           const char* version, const tav_create_options* options) {
  if (path == nullptr || (files == nullptr && count > 0) || channel == nullptr ||
      version == nullptr)
    return invalid_argument("no path, files, channel or version");
  if (count > static_cast<uint64_t>(INT32_MAX)) return invalid_argument("too many files");
  // "-" is a file of that name here, never standard output.
  std::string target = file_path(path);
  OwnedStrings arguments;
  if (!arguments.copy(files, count)) return invalid_argument("a null file name");
  std::string channel_copy = channel;
  std::string version_copy = version;
  ProductInfo info{channel_copy.data(), version_copy.data()};
  TavCreateOptions internal;
  TavFileList list{nullptr, false};
  if (options != nullptr) {
    internal.dereference = options->dereference;
    if (options->has_file_list) {
      list = TavFileList{options->file_list.c_str(), options->null_separated};
      internal.list = &list;
    }
  }
  return tav_build_with_options(target.c_str(), internal, static_cast<int>(count),
                                arguments.pointers.data(), &info);
}

}  // namespace

int tav_create(const char* path, const char* const* files, uint64_t count, const char* channel,
               const char* version, tav_error* error) {
  return api_call(error, [&] {
    if (files == nullptr || count == 0) return invalid_argument("no path, files, channel or version");
    return create(path, files, count, channel, version, nullptr);
  });
}

tav_create_options* tav_create_options_new(void) { return new (std::nothrow) tav_create_options; }

void tav_create_options_free(tav_create_options* options) { delete options; }

int tav_create_options_set_file_list(tav_create_options* options, const char* list_path,
                                     int null_separated, tav_error* error) {
  return api_call(error, [&] {
    if (options == nullptr || list_path == nullptr) return invalid_argument("no options or no path");
    options->file_list = file_path(list_path);
    options->has_file_list = true;
    options->null_separated = null_separated != 0;
    return 0;
  });
}

int tav_create_options_set_dereference(tav_create_options* options, int dereference,
                                       tav_error* error) {
  return api_call(error, [&] {
    if (options == nullptr) return invalid_argument("no options");
    options->dereference = dereference != 0;
    return 0;
  });
}

int tav_create_with_options(const char* path, const char* const* files, uint64_t count,
                            const char* channel, const char* version,
                            const tav_create_options* options, tav_error* error) {
  return api_call(error, [&] { return create(path, files, count, channel, version, options); });
}

// ---- Signatures ----

int tav_archive_signed_digest(tav_archive* archive, unsigned char digest[TAV_DIGEST_SIZE],
                              tav_error* error) {
  return api_call(error, [&] {
    if (archive == nullptr || digest == nullptr) return invalid_argument("no handle or no digest");
    static_assert(TAV_DIGEST_SIZE == SHA384_DIGEST_LENGTH);
    return signed_digest(archive, digest);
  });
}

int tav_signed_digest_of_file(const char* path, unsigned char digest[TAV_DIGEST_SIZE],
                              tav_error* error) {
  return api_call(error, [&] {
    if (path == nullptr || digest == nullptr) return invalid_argument("no path or no digest");
    std::string archive_path = file_path(path);
    return tav_compute_digest(archive_path.c_str(), digest);
  });
}

int tav_export_signature(const char* source, unsigned slot, const char* signature_file,
                         tav_error* error) {
  return api_call(error, [&] {
    if (source == nullptr || signature_file == nullptr)
      return invalid_argument("no source or no signature file");
    if (check_slot(slot) != 0) return -1;
    std::string source_path = file_path(source);
    std::string signature_path = file_path(signature_file);
    return tav_export_signature(source_path.c_str(), static_cast<int>(slot),
                                signature_path.c_str());
  });
}

int tav_import_signature(const char* source, unsigned slot, const char* signature_file,
                         const char* target, const tav_trust* trust, tav_error* error) {
  return api_call(error, [&] {
    if (source == nullptr || signature_file == nullptr || target == nullptr)
      return invalid_argument("no source, signature file or target");
    if (check_slot(slot) != 0) return -1;
    std::string source_path = file_path(source);
    std::string signature_path = file_path(signature_file);
    std::string target_path = file_path(target);
    const int index = static_cast<int>(slot);
    if (trust == nullptr)
      return tav_insert_signature(source_path.c_str(), index, signature_path.c_str(),
                                  target_path.c_str());
    if (trust->certificates.size() != 1) {
      report_message("ERROR: a checked import takes a trust set of exactly one certificate");
      return -1;
    }
    NssContext nss;
    if (nss.check() != 0) return -1;
    std::string der = trust->certificates.front();
    return tav_insert_signature_checked(source_path.c_str(), index, signature_path.c_str(),
                                        target_path.c_str(), check_imported_signature, &der);
  });
}

namespace {

static_assert(TAV_PASSWORD_ROOM == TAV_PASSWORD_SIZE, "the password room of tav.h and signing");

// The client's password callback, called through the signing library's.
struct ClientPasswords {
  tav_password_callback callback;
  void* context;
};

int ask_client(const TavPasswordRequest* request, char* password, size_t size, void* context) {
  const auto* client = static_cast<const ClientPasswords*>(context);
  const tav_password_request asked{request->token_name, request->retry, request->protected_path,
                                   request->tokens_that_ask};
  if (client->callback(&asked, password, size, client->context) != 0) return -1;
  // Never more than the room given, whatever the client wrote.
  password[size - 1] = '\0';
  return 0;
}

}  // namespace

int tav_sign(const char* db_dir, const char* const* nicknames, unsigned count,
             tav_password_callback callback, void* callback_context, const char* source,
             const char* target, tav_error* error) {
  return api_call(error, [&] {
    if (db_dir == nullptr || nicknames == nullptr || source == nullptr || target == nullptr)
      return invalid_argument("no database, nicknames, source or target");
    if (count == 0 || count > TAV_MAX_SIGNATURES) {
      report_error("ERROR: signing takes 1 to %u nicknames", TAV_MAX_SIGNATURES);
      return -1;
    }
    OwnedStrings names;
    if (!names.copy(nicknames, count)) return invalid_argument("a null nickname");
    std::string source_path = file_path(source);
    std::string target_path = file_path(target);
    ClientPasswords client{callback, callback_context};
    return tav_sign_into(db_dir, names.pointers.data(), static_cast<int>(count),
                         callback != nullptr ? ask_client : nullptr, &client,
                         source_path.c_str(), target_path.c_str());
  });
}

int tav_sign_digest(const char* db_dir, const char* nickname, tav_password_callback callback,
                    void* callback_context, const unsigned char digest[TAV_DIGEST_SIZE],
                    const char* signature_file, tav_error* error) {
  return api_call(error, [&] {
    if (db_dir == nullptr || nickname == nullptr || digest == nullptr || signature_file == nullptr)
      return invalid_argument("no database, nickname, digest or signature file");
    std::string signature_path = file_path(signature_file);
    ClientPasswords client{callback, callback_context};
    return tav_sign_digest(db_dir, nickname, callback != nullptr ? ask_client : nullptr, &client,
                           digest, signature_path.c_str());
  });
}
