// The verification module: checking every signature of a loaded archive against
// the public keys of an ordered list of certificates.
#pragma once

#include <cstdint>

#include "tav_archive.h"

// 0 when every signature verified and their number equals count; -1 otherwise.
// NSS must be initialised for the whole call.
int tav_verify_all(TavArchive* archive, const unsigned char* const* certificates,
                   const uint32_t* certificate_lengths, int count);
