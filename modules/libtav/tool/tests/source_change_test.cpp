// Stripping a source that changes while it is read (see source_change.h: this
// file is a test program of its own).
#include "source_change.h"

namespace {

INSTANTIATE_TEST_SUITE_P(
    Faults, SourceChangeTest,
    ::testing::Values(
        ChangeCase{"strip_shrunk", false, false, 5000,
                   "ERROR: TAV file was cut short while it was read\n"
                   "ERROR: could not determine if TAV is old or new.\n"},
        ChangeCase{"strip_old_format_shrunk", false, true, 5000,
                   "ERROR: TAV file was cut short while it was read\n"
                   "ERROR: could not determine if TAV is old or new.\n"},
        ChangeCase{"strip_removed", false, false, -1, ""}),
    tavtest::CaseLabel());

}  // namespace
