// The verification module: checking every signature of a loaded archive against
// the public keys of an ordered list of certificates.
#pragma once

#include <cstdint>

#include <pk11pub.h>  // PK11Context

#include "tav_archive.h"

// 0 when every signature verified and their number equals count; -1 otherwise.
// NSS must be initialised for the whole call.
int tav_verify_all(TavArchive* archive, const unsigned char* const* certificates,
                   const uint32_t* certificate_lengths, int count);
// Reads length bytes at the cursor into dest and hashes them into digest, the
// SHA-384 of the signed data. 0, or -1 after "ERROR: Could not read <label>"
// or "ERROR: Could not update verify context for <label>".
int verify_update_from_buffer(TavArchive* archive, uint64_t* cursor, unsigned char* dest,
                              uint32_t length, PK11Context* digest, const char* label);
