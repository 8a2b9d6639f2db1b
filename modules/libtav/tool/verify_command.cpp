// -v: takes the trusted certificates from the database (-d, -n) or from
// files (--cert), verifies each archive operand against them, by position or
// against a threshold of distinct keys, and on failure explains an
// old-format archive. Also verify-then-extract (-x) and the checked import (-I).
// Each archive is opened once, before anything else: the verification and the
// explanation of a failure read that one open file. Verify-then-extract reads
// the archive once: in one pass that hashes the signed data and stages the
// entries from the same bytes, or into a private copy that it verifies and
// extracts (for --to-stdout, and for an archive the one pass does not take).
#include <fcntl.h>     // O_RDONLY
#include <sys/stat.h>  // fstat
#include <nss.h>      // NSS_NoDB_Init
#include <pk11pub.h>  // PK11_FindCertFromNickname

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "api_messages.h"  // ApiMessages, ArchivePtr, tav.h
#include "nss_owners.h"  // CertificatePtr, init_crypto_library, NssSession
#include "pause_point.h"
#include "private_copy.h"  // make_private_copy
#include "signed_digest.h"  // PieceHasher, Sha384
#include "regular_file.h"  // open_regular_file
#include "tav_archive.h"
#include "tav_layout.h"  // TavLayout
#include "terminal_text.h"  // printable
#include "tav_signing.h"
#include "tav_verification.h"
#include "tool.h"
#include "verify_report.h"

namespace {

// The certificates are released before NSS shuts down.
struct Certificates {
  CertificatePtr found[TAV_MAX_SIGNATURES];
  std::string from_file[TAV_MAX_SIGNATURES];
  const unsigned char* der[TAV_MAX_SIGNATURES] = {};
  uint32_t der_lengths[TAV_MAX_SIGNATURES] = {};
};

int find_certificates(char** nicknames, int count, Certificates* certificates) {
  for (int i = 0; i < count; ++i) {
    certificates->found[i].reset(PK11_FindCertFromNickname(nicknames[i], nullptr));
    if (!certificates->found[i]) {
      fprintf(stderr, "ERROR: could not find cert from nickname %s",
              printable(stderr, nicknames[i]).c_str());
      return -1;
    }
    certificates->der[i] = certificates->found[i]->derCert.data;
    certificates->der_lengths[i] = certificates->found[i]->derCert.len;
  }
  return 0;
}

int load_certificate_files(char** paths, int count, Certificates* certificates) {
  for (int i = 0; i < count; ++i) {
    std::string& der = certificates->from_file[i];
    if (load_certificate_file(paths[i], &der) != 0) return -1;
    certificates->der[i] = reinterpret_cast<const unsigned char*>(der.data());
    certificates->der_lengths[i] = static_cast<uint32_t>(der.size());
  }
  return 0;
}

TrustedNames trusted_names(const VerifySetup& setup) {
  TrustedNames names;
  names.from_files = setup.cert_file_count > 0;
  names.names = names.from_files ? setup.cert_files : setup.nicknames;
  names.count = names.from_files ? setup.cert_file_count : setup.nickname_count;
  return names;
}

// Refuses what cannot be judged: certificates from both sources, none at
// all, or a threshold above the number of certificates given.
int check_setup(const VerifySetup& setup) {
  TrustedNames names = trusted_names(setup);
  if (setup.cert_file_count > 0 && setup.nickname_count > 0) {
    fprintf(stderr, "ERROR: --cert and -n cannot be given together\n");
    return -1;
  }
  if (names.count <= 0 || names.count > static_cast<int>(TAV_MAX_SIGNATURES)) return -1;
  if (setup.threshold > names.count) {
    fprintf(stderr, "ERROR: --threshold %d asks for more keys than the %d certificates given\n",
            setup.threshold, names.count);
    return -1;
  }
  return 0;
}

// Opens NSS: without a database for certificate files, else on -d.
int start_nss(const VerifySetup& setup, NssSession& session) {
  if (session.open(setup.cert_file_count > 0 ? nullptr : setup.config_dir) != 0) {
    fprintf(stderr, "ERROR: Could not initialize crypto library.\n");
    return -1;
  }
  return 0;
}

int take_certificates(const VerifySetup& setup, Certificates* certificates) {
  if (setup.cert_file_count > 0)
    return load_certificate_files(setup.cert_files, setup.cert_file_count, certificates);
  return find_certificates(setup.nicknames, setup.nickname_count, certificates);
}

// Verifies an open archive; a threshold missed is worded here, as the
// verification module leaves that to its caller.
int verify_open_archive(TavArchive* archive, const VerifySetup& setup,
                        const Certificates& certificates, ArchiveVerdict* verdict) {
  TrustedNames names = trusted_names(setup);
  int result = setup.threshold == 0
                   ? tav_verify_all(archive, certificates.der, certificates.der_lengths,
                                    names.count, &verdict->report)
                   : tav_verify_report(archive, certificates.der, certificates.der_lengths,
                                       names.count, setup.threshold, &verdict->report);
  if (setup.threshold > 0 && verdict->report.checked && !verdict->report.passed)
    fprintf(stderr, "ERROR: Only %d of the %d trusted keys required verified a signature.\n",
            verdict->report.keys_verified, setup.threshold);
  // Bytes read from a file that changed meanwhile prove nothing.
  if (tav_check_unchanged(archive) != 0) result = -1;
  verdict->passed = result == 0;
  return result == 0 ? 0 : -1;
}

// An archive's one open file, or why opening it failed.
struct ArchiveFile {
  const char* path = nullptr;
  UniqueFd fd;         // -1 when the open failed
  int open_error = 0;  // errno of the failed open
};

// Opens the archive at path once. A path that is not a regular file is
// refused at once (-1); a failed open is reported where the archive is first
// needed, as if it were opened there.
int open_archive_file(const char* path, ArchiveFile* file) {
  file->path = path;
  int fd = open_regular_file(path, O_RDONLY);
  if (fd == NOT_A_REGULAR_FILE) return -1;
  file->open_error = fd < 0 ? errno : 0;
  file->fd.reset(fd);
  return 0;
}

int open_archive(const ArchiveFile& file, TavArchivePtr* archive) {
  if (file.fd.get() < 0) tav_report_open_failure(file.path, file.open_error);
  if (file.fd.get() < 0 || tav_load_buffer(file.fd.get(), archive) != 0) {
    fprintf(stderr, "ERROR: Could not open TAV file.\n");
    return -1;
  }
  return 0;
}

int verify_archive(const ArchiveFile& file, const VerifySetup& setup,
                   const Certificates& certificates, TavArchivePtr* archive,
                   ArchiveVerdict* verdict) {
  if (open_archive(file, archive) != 0) return -1;
  return verify_open_archive(archive->get(), setup, certificates, verdict);
}

// An archive that opened is explained from the layout its verification read.
void explain_failure(const ArchiveFile& file, const TavArchive* archive = nullptr) {
  int has_signature_block = 0;
  int info = -1;
  if (archive != nullptr) {
    info = get_tav_file_info(archive, &has_signature_block, nullptr, nullptr, nullptr, nullptr);
  } else if (file.fd.get() >= 0) {
    info = get_tav_file_info(file.fd.get(), &has_signature_block, nullptr, nullptr, nullptr,
                             nullptr);
  } else {
    tav_report_open_failure(file.path, file.open_error);
    fprintf(stderr, "ERROR: could not read file in get_tav_file_info()\n");
  }
  if (info != 0)
    fprintf(stderr, "ERROR: could not determine if TAV is old or new.\n");
  else if (has_signature_block == 0)
    fprintf(stderr, "ERROR: The TAV file is in the old format so has no signature to verify.\n");
}

// A verified extraction whose archive did not pass: why, then that nothing
// was extracted. -1.
int refuse_unverified(const ArchiveFile& file, const TavArchive* archive, const char* path) {
  explain_failure(file, archive);
  fprintf(stderr, "ERROR: nothing extracted: the archive did not verify: %s\n",
          printable(stderr, path).c_str());
  return -1;
}

void print_text_report(const VerifySetup& setup, const ArchiveVerdict& verdict) {
  if (setup.verbose && !setup.json) print_verdict_text(trusted_names(setup), verdict);
}

struct TrustDeleter {
  void operator()(tav_trust* trust) const { tav_trust_free(trust); }
};
using TrustPtr = std::unique_ptr<tav_trust, TrustDeleter>;

// The certificates of the --cert files, read and checked already, as the C
// library's trust set with the threshold. Null after the messages.
TrustPtr trust_of(const VerifySetup& setup, const Certificates& certificates) {
  ApiMessages messages;
  TrustPtr trust(tav_trust_new());
  if (trust == nullptr) {
    messages.pass_on(TAV_FAILED);
    return nullptr;
  }
  for (int i = 0; i < setup.cert_file_count; ++i)
    if (messages.pass_on(tav_trust_add_certificate(trust.get(), certificates.der[i],
                                                   certificates.der_lengths[i],
                                                   messages.error())) != 0)
      return nullptr;
  if (messages.pass_on(tav_trust_set_threshold(trust.get(), static_cast<unsigned>(setup.threshold),
                                               messages.error())) != 0)
    return nullptr;
  return trust;
}

// -v of one archive opened already, through the C library
// (tav_archive_open_fd, tav_archive_verify_explained): the messages and the
// result of verify_archive and explain_failure.
int verify_through_library(const ArchiveFile& file, const tav_trust* trust) {
  ApiMessages messages;
  tav_archive* opened = nullptr;
  if (tav_archive_open_fd(file.fd.get(), nullptr, &opened, messages.error()) != TAV_OK) {
    messages.pass_on(TAV_FAILED);
    fprintf(stderr, "ERROR: Could not open TAV file.\n");
    explain_failure(file);
    return -1;
  }
  ArchivePtr archive(opened);
  return messages.pass_on(tav_archive_verify_explained(archive.get(), trust, messages.error()));
}

}  // namespace

int run_verify_command(const VerifySetup& setup, char** archives, int archive_count) {
  if (archive_count <= 0 || check_setup(setup) != 0) return -1;
  std::vector<ArchiveFile> files(static_cast<size_t>(archive_count));
  for (int i = 0; i < archive_count; ++i)
    if (open_archive_file(archives[i], &files[static_cast<size_t>(i)]) != 0) return -1;
  NssSession session;
  if (start_nss(setup, session) != 0) return -1;
  int result = 0;
  {
    Certificates certificates;
    if (take_certificates(setup, &certificates) != 0) {
      // A name not found fails the whole run, explained as it always was.
      if (setup.cert_file_count == 0) explain_failure(files[0]);
      return -1;
    }
    // Certificate files without a report go through the C library; its
    // handles have no form for the reports of --verbose and --json, nor its
    // trust sets for NSS nicknames.
    TrustPtr trust;
    const bool through_library = setup.cert_file_count > 0 && !setup.verbose && !setup.json;
    if (through_library && (trust = trust_of(setup, certificates)) == nullptr) return -1;
    std::vector<ArchiveVerdict> verdicts(static_cast<size_t>(archive_count));
    for (int i = 0; i < archive_count; ++i) {
      ArchiveVerdict& verdict = verdicts[static_cast<size_t>(i)];
      verdict.path = archives[i];
      const ArchiveFile& file = files[static_cast<size_t>(i)];
      if (through_library && file.fd.get() >= 0) {
        if (verify_through_library(file, trust.get()) != 0) {
          result = -1;
          if (archive_count > 1)
            fprintf(stderr, "ERROR: verification failed: %s\n",
                    printable(stderr, archives[i]).c_str());
        }
        continue;
      }
      TavArchivePtr archive;
      if (verify_archive(file, setup, certificates, &archive, &verdict) != 0) {
        result = -1;
        explain_failure(file, archive.get());
        // Several archives: each failure says which one it was.
        if (archive_count > 1)
          fprintf(stderr, "ERROR: verification failed: %s\n",
                  printable(stderr, archives[i]).c_str());
      }
      print_text_report(setup, verdict);
    }
    if (setup.json) print_verdicts_json(trusted_names(setup), setup.threshold, verdicts);
  }
  return result;
}

namespace {

// Reads the archive once into a private copy (see private_copy.h), which
// *copy then holds under the archive's path; the original is closed. An
// archive that could not be opened, or that is larger than an archive may be,
// is handed on as it is, to be refused with the messages its opening gives.
int take_private_copy(ArchiveFile* original, ArchiveFile* copy) {
  copy->path = original->path;
  struct stat status;
  if (original->fd.get() < 0 || (fstat(original->fd.get(), &status) == 0 &&
                                 static_cast<uint64_t>(status.st_size) > TAV_MAX_SIZE)) {
    copy->fd = std::move(original->fd);
    copy->open_error = original->open_error;
    return 0;
  }
  copy->fd.reset(make_private_copy(original->fd.get(), original->path, TAV_MAX_SIZE));
  original->fd.reset();
  return copy->fd.get() >= 0 ? 0 : -1;
}

}  // namespace

namespace {

// The digest of the signed data as the one-pass stage feeds it: the fields
// before the data region straight into the digest, the data region through a
// PieceHasher, on a second thread while the stage writes the same pieces.
class StreamedDigest : public TavDataHasher {
 public:
  StreamedDigest(Sha384* digest, bool background) : digest_(digest), background_(background) {}
  size_t piece_size() const override { return PieceHasher::PIECE_SIZE; }
  int update(const unsigned char* bytes, size_t length) override {
    return digest_->update(bytes, length);
  }
  unsigned char* next_buffer() override {
    if (!pieces_) pieces_ = std::make_unique<PieceHasher>(digest_, background_);
    return pieces_->next_buffer();
  }
  void queue(size_t length) override { pieces_->hash(length); }
  // Waits for the queued pieces: 0, or -1 after the message of a failed update.
  int finish() {
    if (!pieces_ || pieces_->finish(nullptr) == 0) return 0;
    fprintf(stderr, "ERROR: Error updating verify context with data block.\n");
    return -1;
  }

 private:
  Sha384* digest_;
  bool background_;
  std::unique_ptr<PieceHasher> pieces_;
};

constexpr int NOT_STREAMED = 1;

// Verifies the archive of file while staging its entries from the same bytes,
// then places them (see run_verified_extract). NOT_STREAMED, with nothing
// printed or left behind, when the archive is not one the stage takes.
int streamed_verified_extract(const VerifySetup& setup, const ArchiveFile& file, const char* path,
                              const Certificates& certificates, void (*before_extract)(void*),
                              void* user, const TavSelection* chosen) {
  struct stat status;
  if (file.fd.get() < 0 || fstat(file.fd.get(), &status) != 0 ||
      static_cast<uint64_t>(status.st_size) > TAV_MAX_SIZE)
    return NOT_STREAMED;
  TavArchivePtr archive;
  if (open_archive(file, &archive) != 0) {
    explain_failure(file);
    return -1;
  }
  TrustedNames names = trusted_names(setup);
  ArchiveVerdict verdict;
  verdict.path = path;
  TavVerifyStepsPtr steps;
  TavStreamedStage stage;
  int result = tav_verify_begin(archive.get(), certificates.der, certificates.der_lengths,
                                names.count, setup.threshold, &verdict.report, &steps);
  if (result == 0) {
    const TavLayout& layout = tav_verify_layout(steps.get());
    StreamedDigest digest(tav_verify_digest(steps.get()),
                          archive->size() - layout.signature_block_end > PieceHasher::PIECE_SIZE);
    tav_stage_streamed(archive.get(), layout, chosen, &digest, &stage);
    if (stage.outcome == TavStreamedStage::NOT_STREAMED) return NOT_STREAMED;
    result = digest.finish();
    if (stage.outcome == TavStreamedStage::CHANGED)
      fprintf(stderr, "ERROR: TAV file changed while it was read\n");
    if (stage.outcome != TavStreamedStage::STAGED) {
      verdict.report.reason = "the signed data could not be read";
      result = -1;
    }
    if (result == 0) result = tav_verify_end(steps.get());
  }
  if (setup.threshold > 0 && verdict.report.checked && !verdict.report.passed)
    fprintf(stderr, "ERROR: Only %d of the %d trusted keys required verified a signature.\n",
            verdict.report.keys_verified, setup.threshold);
  // Bytes read from a file that changed meanwhile prove nothing (a change
  // the stage met is reported already).
  if (stage.outcome != TavStreamedStage::CHANGED && tav_check_unchanged(archive.get()) != 0)
    result = -1;
  verdict.passed = result == 0;
  print_text_report(setup, verdict);
  if (result != 0) return refuse_unverified(file, archive.get(), path);
  pause_point(PAUSE_VERIFIED);
  if (before_extract != nullptr) before_extract(user);
  // Staged from the bytes that verified; a file that could not be staged is
  // reported now, as the staging from a copy reports it after verification.
  if (tav_report_stage_failure(stage) != 0) return -1;
  pause_point(PAUSE_STAGED);
  return tav_place_staged(stage.staging.get());
}

}  // namespace

int run_verified_extract(const VerifySetup& setup, const char* path,
                         void (*before_extract)(void*), void* user, const TavSelection* chosen,
                         bool to_stdout) {
  if (check_setup(setup) != 0) return -1;
  ArchiveFile original;
  if (open_archive_file(path, &original) != 0) return -1;
  NssSession session;
  if (start_nss(setup, session) != 0) return -1;
  Certificates certificates;
  if (take_certificates(setup, &certificates) != 0) return -1;
  if (!to_stdout) {
    int streamed = streamed_verified_extract(setup, original, path, certificates, before_extract,
                                             user, chosen);
    if (streamed != NOT_STREAMED) return streamed;
  }
  // From here on only the copy is read: what is extracted is what was verified.
  ArchiveFile file;
  if (take_private_copy(&original, &file) != 0) return -1;
  TavArchivePtr archive;
  if (open_archive(file, &archive) != 0) {
    explain_failure(file);
    return -1;
  }
  ArchiveVerdict verdict;
  verdict.path = path;
  int result = verify_open_archive(archive.get(), setup, certificates, &verdict);
  print_text_report(setup, verdict);
  if (result != 0) return refuse_unverified(file, archive.get(), path);
  pause_point(PAUSE_VERIFIED);
  if (before_extract != nullptr) before_extract(user);
  // The names are checked against the verified index before anything is written.
  if (chosen != nullptr && chosen->check_found(archive.get(), path) != 0) return -1;
  // The contents come from the private copy that has just verified.
  if (to_stdout) return write_contents_to_stdout(archive.get(), path, chosen);
  // Every entry is written and checked beside the destination first; only
  // renames are left once that has succeeded.
  TavStagingPtr staging;
  result = tav_stage_archive(archive.get(), path, &staging, chosen);
  if (result != 0) return result;
  pause_point(PAUSE_STAGED);
  return tav_place_staged(staging.get());
}

namespace {

struct ImportCheck {
  const char* cert_file;
  const std::string* der;
};

int check_imported_signature(FILE* source, uint32_t index, const unsigned char* signature,
                             uint32_t length, void* user) {
  const ImportCheck* check = static_cast<const ImportCheck*>(user);
  TavArchivePtr archive;
  if (tav_load_buffer(fileno(source), &archive) != 0) return -1;
  int result = tav_verify_replacement(
      archive.get(), reinterpret_cast<const unsigned char*>(check->der->data()),
      static_cast<uint32_t>(check->der->size()), index, signature, length);
  if (tav_check_unchanged(archive.get()) != 0) result = -1;
  if (result != 0)
    fprintf(stderr, "ERROR: the signature to import does not verify with the certificate in %s\n",
            printable(stderr, check->cert_file).c_str());
  return result;
}

}  // namespace

int run_checked_import(const char* cert_file, const char* source, int index,
                       const char* signature_file, const char* target) {
  NssSession session;
  if (session.open(nullptr) != 0) return -1;
  std::string der;
  if (load_certificate_file(cert_file, &der) != 0) return -1;
  ImportCheck check{cert_file, &der};
  return tav_insert_signature_checked(source, index, signature_file, target,
                                      check_imported_signature, &check);
}

int run_prepare_for_certificates(char** cert_files, int count, const char* source,
                                 const char* target) {
  std::string sizes;
  {
    NssSession session;
    if (session.open(nullptr) != 0) return -1;
    for (int i = 0; i < count; ++i) {
      std::string der;
      unsigned bits = 0;
      if (load_certificate_file(cert_files[i], &der, &bits) != 0) return -1;
      if (i > 0) sizes += ',';
      sizes += std::to_string(bits);
    }
  }
  return tav_prepare_slots(sizes.c_str(), source, target);
}
