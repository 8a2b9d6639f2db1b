// Stripping and signature export from a source that changes while it is read (see source_change.h: this
// file is a test program of its own).
#include "source_change.h"

namespace {

INSTANTIATE_TEST_SUITE_P(
    Faults, SourceChangeTest,
    ::testing::Values(
        ChangeCase{"strip_shrunk", Writer::STRIP, false, 5000,
                   "ERROR: TAV file was cut short while it was read\n"
                   "ERROR: could not determine if TAV is old or new.\n"},
        ChangeCase{"strip_old_format_shrunk", Writer::STRIP, true, 5000,
                   "ERROR: TAV file was cut short while it was read\n"
                   "ERROR: could not determine if TAV is old or new.\n"},
        ChangeCase{"strip_removed", Writer::STRIP, false, -1, ""},
        ChangeCase{"export_shrunk", Writer::EXPORT, false, 5000,
                   "ERROR: TAV file was cut short while it was read\n"
                   "ERROR: could not read signature length\n"},
        ChangeCase{"export_grown", Writer::EXPORT, false, 100000,
                   "ERROR: TAV file changed while it was read\n"},
        ChangeCase{"export_removed", Writer::EXPORT, false, -1, ""}),
    tavtest::CaseLabel());

}  // namespace
