// Signing a source that changes while it is read, with the shared certificate
// database (see source_change.h: this file is a test program of its own).
#include "source_change.h"

namespace {

INSTANTIATE_TEST_SUITE_P(
    Faults, SourceChangeTest,
    ::testing::Values(
        ChangeCase{"sign_shrunk", Writer::SIGN, false, 5000,
                   "ERROR: TAV file was cut short while it was read\n"
                   "ERROR: could not determine if TAV is old or new.\n"},
        ChangeCase{"sign_old_format_shrunk", Writer::SIGN, true, 5000,
                   "ERROR: TAV file was cut short while it was read\n"
                   "ERROR: could not determine if TAV is old or new.\n"},
        ChangeCase{"sign_removed", Writer::SIGN, false, -1, ""}),
    tavtest::CaseLabel());

}  // namespace
