// The signing writer against a tmpfs filled to a chosen number of free bytes:
// rows of the full-disk writer table that sign with the shared certificate
// database.
#include <gtest/gtest.h>

#include "full_disk_writers.h"

namespace {

INSTANTIATE_TEST_SUITE_P(
    Faults, FullDiskWriterTest,
    ::testing::Values(
        WriterCase{"sign_nothing_fits", 0,
                   {"-d", "{db}", "-n", "signer0", "-s", "{in}/unsigned.tav", "{out}"},
                   "ERROR: Could not write content block\n"},
        WriterCase{"sign_midway", 16384,
                   {"-d", "{db}", "-n", "signer0", "-s", "{in}/unsigned.tav", "{out}"},
                   "ERROR: Could not write content block\n"}),
    tavtest::CaseLabel());

}  // namespace
