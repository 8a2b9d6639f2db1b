// The verification module's internals, seen by the module, its tests and
// the fuzz targets only.
#pragma once

#include <cstdint>

#include "signed_digest.h"  // Sha384

#include "tav_verification.h"

// Reads length bytes at the cursor into dest and hashes them into digest, the
// SHA-384 of the signed data. 0, or -1 after reporting, under label, that the
// bytes could not be read or hashed.
int verify_update_from_buffer(TavArchive* archive, uint64_t* cursor, unsigned char* dest,
                              uint32_t length, Sha384* digest, const char* label);
