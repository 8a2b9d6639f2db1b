// The signing module's internals: token log-in, the source's layout, the
// stream writers' frame, the stream copy helpers, and the steps signing is
// made of. Seen by the module, its tests and the fuzz targets only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>  // off_t

#include <pk11pub.h>  // PK11SlotInfo
#include <prtypes.h>  // PRBool

#include "nss_owners.h"
#include "signed_digest.h"  // Sha384
#include "output_guard.h"  // FilePtr, OutputGuard, SourceStamp
#include "tav_layout.h"    // TavLayout
#include "tav_signing.h"

// ---- Passwords ----

// The caller's password callback and its context.
struct PasswordAccess {
  TavPasswordCallback callback = nullptr;
  void* context = nullptr;
};
// Logs into slot with the caller's passwords when it needs a log-in: asks
// again after each refused password until the callback has none. Whether it
// succeeded shows later, when the key is looked up.
void log_into_token(PK11SlotInfo* slot, const PasswordAccess& passwords);

// ---- The source's layout ----
// Each operation reads its source's layout once, with the layout reader, and
// works from what it found from there on.

struct SourceLayout {
  TavLayout found;          // as the layout reader found it
  bool new_format = false;  // the source has the signature block
};
// Reads the layout of the archive open as fd, walking at most walk_limit
// signature entries (in the new format; at most 8 in the old one, whose bytes
// at 16 are contents), and tells its format as the archive information does
// (the first entry's content offset): 0, or -1 when that cannot be told,
// after the reason when the file cannot be read or is too large; the caller
// says what could not be done.
int read_source_layout(int fd, uint32_t walk_limit, SourceLayout* layout);

// ---- The stream writers' frame ----
// Signing, stripping, signature export and import each read one archive and
// write one output through the same frame: open the source (a regular file;
// its size and modification time noted), refuse an output that is one of the
// inputs, open the guarded output, write, check that the source is still what
// was opened, and put the output in place. Each writer calls the steps in this
// order and writes its own body between open_target and commit. Until commit
// succeeds, the destructor closes the output and removes its temporary, so the
// target path keeps what it held.
class StreamWriter {
 public:
  StreamWriter() = default;
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Opens the source: 0, or -1 after reporting that it is not a regular file
  // or could not be opened.
  int open_source(const char* source_path);
  // Reads the open source once into a private copy (see private_copy.h) and
  // reads only that from here on, so that a check of the source and the copy
  // made of it see the same bytes: 0, or -1 after the reason. A source larger
  // than an archive may be is kept, for the reader to refuse.
  int use_private_copy();
  // Refuses a target that is the source or other_input (when given), saying
  // they are the same file, then opens the guarded output (needs_seek: the
  // body seeks back in it); -1 after reporting open_failure with the path and
  // the system's reason when it cannot be opened.
  int open_target(const char* target_path,
                  const char* open_failure = "could not create target file",
                  bool needs_seek = false, const char* other_input = nullptr);
  // Reads the source's layout (read_source_layout) for the operation: 0, or
  // -1 after reporting that the format could not be told.
  int read_layout(uint32_t walk_limit, SourceLayout* layout);
  // Checks the source unchanged since it was opened, finishes the output and
  // puts it in place: 0, or -1 after the reason.
  int commit();

  FILE* source() const { return source_.get(); }
  FILE* target() const { return target_.get(); }
  const char* target_path() const { return target_path_; }

 private:
  FilePtr source_;
  SourceStamp stamp_;
  const char* source_path_ = nullptr;
  const char* target_path_ = nullptr;
  OutputGuard guard_;
  FilePtr target_;  // declared after the guard: closed before it removes the temporary
};

// ---- Copy helpers ----
// Statuses: 0 success, -1 read failed, -2 write failed, -3 the digest refused the bytes.
// The *_signed moves hash what they write into digest, the SHA-384 of the
// signed data that every signature is made from.

int write_signed(FILE* target, const void* bytes, uint32_t count, Sha384* digest,
                 const char* label);
int copy_signed(FILE* source, FILE* target, unsigned char* buffer, uint32_t count,
                Sha384* digest, const char* label);
int copy_plain(FILE* source, FILE* target, unsigned char* buffer, uint32_t count,
               const char* label);

// Names for the pieces of a long region in messages: whole BLOCK_SIZE pieces
// are "piece", the shorter rest is "remainder".
struct RegionLabels {
  const char* piece;
  const char* remainder;
};
// Copies length bytes through the streams, BLOCK_SIZE bytes at a time, each
// whole piece under labels.piece and the shorter rest under labels.remainder;
// hashes them into digest unless it is null. Statuses as above.
int copy_pieces(FILE* source, FILE* target, uint64_t length, Sha384* digest,
                const RegionLabels& labels);
// Copies length bytes from source's position to target's position. A large
// region goes through the kernel where it can (no bytes in user space), else
// by read and write; a short one through the streams. Both streams stand
// after the region when it returns 0. A failure is reported under the label
// of the piece where it happened.
int copy_plain_region(FILE* source, FILE* target, uint64_t length, const RegionLabels& labels);
// Copies length bytes and hashes them into digest; a large region in large
// pieces, hashed on a second thread while the next piece is read and written.
int copy_signed_region(FILE* source, FILE* target, uint64_t length, Sha384* digest,
                       const RegionLabels& labels);
// Writes bytes as base64 text, exactly as encoded: no terminating NUL, no
// line break added. 0, or -1 after the reason.
int write_base64(FILE* target, const unsigned char* bytes, uint32_t length);
// Adds delta (32-bit wrap-around) to the content offset of every whole entry
// in index, as the layout reader's index walk (TavIndexWalk) tells them apart.
void shift_index_offsets(unsigned char* index, uint32_t index_size, int32_t delta);

// One certificate's part in signing.
struct SignerSlot {
  CertificatePtr certificate;
  PrivateKeyPtr private_key;
  uint32_t signature_length = 0;
  OwnedItem signature;
};

// Finds the certificate and private key of nickname, logging into the
// tokens they are on with passwords (when they ask for one), and checks that
// the key can make a SHA-384 RSA signature of the length allowed. Reports the
// reason and returns -1 on failure. A nickname that names no present token is
// looked up in database_token (the signing database's token) alone.
int NSSSignBegin(const char* nickname, const std::string& database_token,
                 const PasswordAccess& passwords, SignerSlot* slot);

// Opens the certificate database in config_dir as session's own NSS context
// (NssSession::open_database): 0, or -1 after reporting that the database in
// config_dir could not be opened.
int start_signing_session(NssSession* session, const char* config_dir);

// The signed layout of a source: what its header says, checked against the
// file, and what the output with one signature entry per length looks like.
struct SignedLayout {
  bool new_format = false;
  uint32_t index_offset = 0;
  uint64_t real_size = 0;
  uint32_t header_end = 0;  // where the source's data begins: 8, or 20 for the new format
  uint32_t index_size = 0;
  const uint32_t* lengths = nullptr;  // one signature entry per length
  int count = 0;
  uint32_t shift = 0;  // how far the index and every content offset move
  uint64_t output_size = 0;
};
// Checks the source's header as its layout shows it (an unsigned archive, its
// index inside the file, every entry in the content area) and that the
// output stays within the largest archive size. Reports the reason and
// returns -1 when it does not.
int check_signed_layout(FILE* source, const SourceLayout& found, const uint32_t* lengths,
                        int count, const char* target_path, SignedLayout* layout);
// Writes the signed layout of source to target, as signing does: the new
// header, one entry per length (algorithm ID 2, the length, that many zero
// bytes), the source's additional blocks and contents, and its index with
// every content offset shifted. Every byte but the zeros is hashed into
// digest, unless digest is null. *first_entry: where the first entry begins.
// The source's read position is at its start.
int write_signed_layout(FILE* source, FILE* target, const SignedLayout& layout,
                        Sha384* digest, off_t* first_entry);
