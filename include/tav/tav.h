/* libtav: reading, verifying, extracting and creating TAV archives.
 *
 * Conventions of every call:
 * - A call returns TAV_OK (0) on success and TAV_FAILED (-1) otherwise. When
 *   it fails it fills the error object given (when not null) with the
 *   messages that explain why, in order: the inner failure first, then what
 *   it made fail. Nothing is ever written to standard output or standard
 *   error, the process never exits, and no signal handler, working folder or
 *   umask is changed.
 * - Handles are opaque; each is released by its own free function (null is
 *   accepted). Sizes and counts are uint64_t.
 * - A write to a pipe whose reader has gone fails the call (EPIPE); no
 *   SIGPIPE reaches the host program from it.
 * - Trust belongs to a handle: an archive opened with a trust set has been
 *   verified when it is opened, and every byte it hands out comes from the
 *   private copy that was verified. Reading an archive opened without one goes
 *   through the functions whose names end in _unverified.
 * - Separate handles may be used on separate threads at the same time; one
 *   handle is used by one thread at a time.
 */
#ifndef TAV_TAV_H
#define TAV_TAV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's interface: the only symbols it exports. */
#if defined(__GNUC__)
#define TAV_EXPORT __attribute__((visibility("default")))
#else
#define TAV_EXPORT
#endif

#define TAV_OK 0
#define TAV_FAILED (-1)

/* ---- Errors ---- */

/* The messages of a failed call, each one line without its line end. */
typedef struct tav_error tav_error;

/* A new, empty error object; null when memory is exhausted. */
TAV_EXPORT tav_error* tav_error_new(void);
/* Releases an error object. */
TAV_EXPORT void tav_error_free(tav_error* error);
/* The number of messages held. */
TAV_EXPORT uint64_t tav_error_count(const tav_error* error);
/* Message index (0 is the innermost), valid until the object is cleared,
 * reused by another call or freed; null past the end. */
TAV_EXPORT const char* tav_error_message(const tav_error* error, uint64_t index);
/* Removes every message. Each call that takes an error object clears it first. */
TAV_EXPORT void tav_error_clear(tav_error* error);
/* Why the call that filled error failed, beyond its messages:
 * TAV_ERROR_COLLISION when the archive's index gives two entries overlapping
 * contents (the archive is refused as damaged), TAV_ERROR_OTHER for every
 * other failure, after a success and for a null error object. */
#define TAV_ERROR_OTHER 0
#define TAV_ERROR_COLLISION 1
TAV_EXPORT int tav_error_kind(const tav_error* error);

/* ---- Trusted certificates ---- */

/* The certificates an archive is verified with, and the rule applied. */
typedef struct tav_trust tav_trust;

/* A new, empty trust set: the positional rule (see tav_trust_set_threshold).
 * Null when memory is exhausted. */
TAV_EXPORT tav_trust* tav_trust_new(void);
TAV_EXPORT void tav_trust_free(tav_trust* trust);
/* Adds one certificate, DER bytes or PEM text holding exactly one CERTIFICATE
 * block and nothing but text around it; its key must be an RSA key. At most
 * eight certificates are held. */
TAV_EXPORT int tav_trust_add_certificate(tav_trust* trust, const void* bytes, uint64_t length,
                              tav_error* error);
/* threshold 0 (the default): the archive must hold exactly as many signatures
 * as there are certificates, and signature i must verify with certificate i.
 * threshold K (1 to 8, at most the number of certificates when verified): at
 * least K distinct keys among the certificates must each verify one of the
 * archive's signatures. */
TAV_EXPORT int tav_trust_set_threshold(tav_trust* trust, unsigned threshold, tav_error* error);

/* ---- Opening ---- */

typedef struct tav_archive tav_archive;

/* Opens the archive at path (a regular file). With trust (not null) the file
 * is read once into a private copy, which is verified before the call
 * returns: a copy that does not verify fails the call, and the handle serves
 * every later read from that copy. Without trust the handle reads the file
 * itself and only the _unverified readers give out contents. *out is set on
 * success only. */
TAV_EXPORT int tav_archive_open(const char* path, const tav_trust* trust, tav_archive** out,
                     tav_error* error);
/* As tav_archive_open, on a file the caller has open as fd (read from its
 * start; fd stays the caller's). */
TAV_EXPORT int tav_archive_open_fd(int fd, const tav_trust* trust, tav_archive** out, tav_error* error);
TAV_EXPORT void tav_archive_free(tav_archive* archive);
/* 1 when the archive was opened with a trust set (and so verified), else 0. */
TAV_EXPORT int tav_archive_is_verified(const tav_archive* archive);
/* Verifies the archive as it is held by the handle (the private copy of a
 * verified handle, the file itself otherwise) against trust. It leaves the
 * handle's own trust as it was: a handle opened without trust stays so. */
TAV_EXPORT int tav_archive_verify(tav_archive* archive, const tav_trust* trust, tav_error* error);
/* tav_archive_verify with the messages "tav -v" prints for one archive: the
 * verification's own, then, when it failed, whether the archive is in the old
 * format (which has no signature to verify); no line naming the archive
 * closes them. */
TAV_EXPORT int tav_archive_verify_explained(tav_archive* archive, const tav_trust* trust,
                                            tav_error* error);

/* ---- Entries ---- */

/* One entry as the index holds it. name stays valid while the handle lives. */
typedef struct tav_entry {
  const char* name; /* NUL-terminated, raw bytes of the archive */
  uint64_t size;    /* bytes of content */
  uint32_t mode;    /* permission bits (0777 at most) */
} tav_entry;

/* The number of entries, in index order; fails on a damaged index. */
TAV_EXPORT int tav_archive_entry_count(tav_archive* archive, uint64_t* count, tav_error* error);
/* Entry index (0 to count - 1) in index order. */
TAV_EXPORT int tav_archive_entry_at(tav_archive* archive, uint64_t index, tav_entry* entry,
                         tav_error* error);

/* One entry as a listing gives it: the index's fields in full. */
typedef struct tav_listed_entry {
  const char* name; /* NUL-terminated, raw bytes; valid during the callback only */
  uint64_t size;    /* bytes of content */
  uint32_t flags;   /* the index's flags field as stored: the permission bits
                     * and whatever else it holds */
} tav_listed_entry;

/* Called for each entry listed; context as handed to the call. A nonzero
 * return ends the listing early (the call still succeeds). */
typedef int (*tav_listing_callback)(const tav_listed_entry* entry, void* context);

/* Checks what "tav -t" checks before its first line: that the index parses,
 * that no entry lies outside the content area, that no two entries' contents
 * collide, and that each of names (count of them) chooses an entry (equals
 * one or names a folder above one). */
TAV_EXPORT int tav_archive_check_listing(tav_archive* archive, const char* const* names,
                                         uint64_t count, tav_error* error);
/* Calls callback for every entry chosen by names (count of them; 0: all) in
 * the order "tav -t" lists them, which is the order extraction writes them
 * (not index order), straight from the index: nothing is copied. Names that
 * choose nothing are not refused here (see tav_archive_check_listing). Fails
 * when the archive file changed while it was read. */
TAV_EXPORT int tav_archive_list(tav_archive* archive, const char* const* names, uint64_t count,
                                tav_listing_callback callback, void* context, tav_error* error);

/* ---- Reading one entry ---- */

/* Writes the content of the entry named name to fd (a file, a pipe or a
 * socket), from its position on. Needs a verified handle. */
TAV_EXPORT int tav_archive_read_entry_to_fd(tav_archive* archive, const char* name, int fd,
                                 tav_error* error);
/* Copies the content of the entry named name into buffer (capacity bytes).
 * *size receives the content's size; a buffer too small fails the call and
 * still sets *size, so a caller may ask again with enough room. Needs a
 * verified handle. */
TAV_EXPORT int tav_archive_read_entry(tav_archive* archive, const char* name, void* buffer,
                           uint64_t capacity, uint64_t* size, tav_error* error);
/* The same two on any handle, the contents unverified. */
TAV_EXPORT int tav_archive_read_entry_to_fd_unverified(tav_archive* archive, const char* name, int fd,
                                            tav_error* error);
TAV_EXPORT int tav_archive_read_entry_unverified(tav_archive* archive, const char* name, void* buffer,
                                      uint64_t capacity, uint64_t* size, tav_error* error);

/* ---- Extraction ---- */

/* Extracts into the folder open as dir_fd (it stays the caller's) the entries
 * chosen by names (count of them; an entry is chosen when its name equals one
 * or lies below one as a folder), or every entry when count is 0. Each name
 * must choose an entry. Names are checked as the command line's -x checks
 * them: none absolute, none with a ".." component, no link followed.
 * Needs a verified handle; every entry is first written into a staging folder
 * in dir_fd, and only moved into place once all of them were written, so a
 * failure leaves the folder as it was. dir_fd may be AT_FDCWD (<fcntl.h>):
 * the working folder, taken as it is at each step, with no descriptor held. */
TAV_EXPORT int tav_archive_extract(tav_archive* archive, int dir_fd, const char* const* names,
                        uint64_t count, tav_error* error);
/* The same on any handle, writing each entry in place as it comes. */
TAV_EXPORT int tav_archive_extract_unverified(tav_archive* archive, int dir_fd, const char* const* names,
                                   uint64_t count, tav_error* error);

/* What an extraction takes beyond its names, set one option at a time. */
typedef struct tav_extract_options tav_extract_options;

/* New options: one thread. Null when memory is exhausted. */
TAV_EXPORT tav_extract_options* tav_extract_options_new(void);
TAV_EXPORT void tav_extract_options_free(tav_extract_options* options);
/* Up to jobs threads (1 to 64) write the entries, each owning whole folders.
 * What a failure reports and leaves is what one thread's would: the first
 * failing entry in index order is reported, every entry before it is
 * complete, later ones may exist. */
TAV_EXPORT int tav_extract_options_set_jobs(tav_extract_options* options, unsigned jobs,
                                            tav_error* error);
/* tav_archive_extract_unverified with options (null: none set). */
TAV_EXPORT int tav_archive_extract_unverified_with_options(tav_archive* archive, int dir_fd,
                                                           const char* const* names,
                                                           uint64_t count,
                                                           const tav_extract_options* options,
                                                           tav_error* error);

/* ---- Creation ---- */

/* Writes a new, unsigned archive at path from files (count paths): a regular
 * file is stored under the path given, a folder adds every regular file below
 * it. channel (at most 63 bytes) and version (at most 31 bytes) make its
 * product information. The archive is written beside path and renamed over it
 * only when complete. Relative paths are taken from the working folder. */
TAV_EXPORT int tav_create(const char* path, const char* const* files, uint64_t count, const char* channel,
               const char* version, tav_error* error);

/* What a creation takes beyond its files, set one option at a time, so that
 * options added later leave the calls below as they are. */
typedef struct tav_create_options tav_create_options;

/* New options: no file list, no link followed. Null when memory is
 * exhausted. */
TAV_EXPORT tav_create_options* tav_create_options_new(void);
TAV_EXPORT void tav_create_options_free(tav_create_options* options);
/* Names to pack read from the file at list_path (it stays in use until the
 * options are freed or set again), packed before the files of the call: one
 * name a line, or, with null_separated 1, each name ended by a NUL byte. A
 * name in the list is taken as a file given to the call is. "-" names a file
 * here, never standard input. */
TAV_EXPORT int tav_create_options_set_file_list(tav_create_options* options, const char* list_path,
                                                int null_separated, tav_error* error);
/* dereference 1: a symbolic link below a folder given that leads to a
 * regular file is stored as that file's content and permission bits under
 * the link's own name; 0 (the default): such a link fails the call. Folders
 * are never followed. */
TAV_EXPORT int tav_create_options_set_dereference(tav_create_options* options, int dereference,
                                                  tav_error* error);
/* tav_create with options (null: none set). count may be 0, for instance
 * when the options name a file list. */
TAV_EXPORT int tav_create_with_options(const char* path, const char* const* files, uint64_t count,
                                       const char* channel, const char* version,
                                       const tav_create_options* options, tav_error* error);

/* ---- Signatures ---- */

/* The size of a signed-data digest: SHA-384. */
#define TAV_DIGEST_SIZE 48

/* Puts into digest the SHA-384 digest of the archive's signed data (its
 * header, each signature entry's algorithm ID and length, and everything after
 * the signature entries): the digest that the key of every slot signs, as
 * "tav --digest" prints it for a prepared archive. Read from what the handle
 * holds (the verified copy of a verified handle). */
TAV_EXPORT int tav_archive_signed_digest(tav_archive* archive,
                                         unsigned char digest[TAV_DIGEST_SIZE], tav_error* error);

/* The digest tav_archive_signed_digest gives, of the prepared archive at path,
 * read and refused as "tav --digest" reads and refuses it: in one pass of the
 * file, an archive without signature slots refused with the advice to prepare
 * them. "-" names a file here, never standard input. */
TAV_EXPORT int tav_signed_digest_of_file(const char* path, unsigned char digest[TAV_DIGEST_SIZE],
                                         tav_error* error);

/* Writes the signature in slot (0 to 7) of the archive source as base64 text
 * to signature_file, the form tav_import_signature reads, as "tav -X" writes
 * it. The text is written beside signature_file and renamed over it only when
 * complete: nothing is left there on failure. "-" names a file here, never a
 * standard stream. */
TAV_EXPORT int tav_export_signature(const char* source, unsigned slot, const char* signature_file,
                                    tav_error* error);

/* Writes target: the archive source with the signature in signature_file
 * (base64 text, as "tav -X" writes it) put into slot (0 to 7), which must
 * exist with that signature's length. With trust (holding exactly one
 * certificate) the signature must verify the archive's signed data with that
 * certificate's key first; source is read once, so what is written is what
 * was checked. Nothing is left at target on failure. "-" names a file here,
 * never a standard stream. */
TAV_EXPORT int tav_import_signature(const char* source, unsigned slot, const char* signature_file,
                                    const char* target, const tav_trust* trust, tav_error* error);

/* ---- Signing with the keys of a certificate database ---- */

/* What a token asks for when signing needs to log into it. */
typedef struct tav_password_request {
  const char* token_name; /* the token that asks; when the program had NSS
                           * initialised itself, the database's own token
                           * carries a name the library gave it */
  int retry;              /* 1: the password last given for it was refused */
  int protected_path;     /* 1: the token reads its PIN itself (a PIN pad); the
                           * answer only says to go on, its text is not used */
  int tokens_that_ask;    /* how many tokens of this call may ask */
} tav_password_request;

/* Room the library gives a password, its terminating NUL included. */
#define TAV_PASSWORD_ROOM 4097

/* Puts the password for request's token into password (room for size bytes),
 * NUL-terminated, and returns 0; returns -1 when there is none: the log-in is
 * then given up and the key is not found. A refused password asks again, with
 * retry set, until the callback returns -1. context: as handed to the call.
 * The library never prompts, keeps no password after the log-in and wipes its
 * buffer. */
typedef int (*tav_password_callback)(const tav_password_request* request, char* password,
                                     size_t size, void* context);

/* Writes target: the unsigned archive source signed with the keys of the
 * certificates nicknames (count of them, 1 to 8, one signature each, in that
 * order) of the NSS certificate database in db_dir. A nickname is looked up in
 * that database only; "token:nickname" names a key on a token the database
 * lists. Tokens that need a log-in ask callback (may be null: then none is
 * logged into). The database is opened read-only as the call's own NSS
 * context: a host's own use of NSS is left as it was. Nothing is left at
 * target on failure. */
TAV_EXPORT int tav_sign(const char* db_dir, const char* const* nicknames, unsigned count,
                        tav_password_callback callback, void* callback_context,
                        const char* source, const char* target, tav_error* error);

/* Signs digest (as tav_archive_signed_digest gives it for a prepared archive)
 * with the key of the certificate nickname in db_dir, looked up and logged
 * into as by tav_sign, and writes the signature as base64 text to
 * signature_file, in the form tav_import_signature reads. */
TAV_EXPORT int tav_sign_digest(const char* db_dir, const char* nickname,
                               tav_password_callback callback, void* callback_context,
                               const unsigned char digest[TAV_DIGEST_SIZE],
                               const char* signature_file, tav_error* error);

#ifdef __cplusplus
}
#endif

#endif /* TAV_TAV_H */
