// Signing refuses a source that is not a regular file at once, like every
// other operation that reads an archive; it opens the shared certificate
// database before its source.
#include <gtest/gtest.h>

#include "non_regular_sources.h"
#include "nss_fixture.h"

namespace {

TEST(NonRegularSignSource, IsRefusedAtOnce) {
  const tavtest::NssDatabase& db = tavtest::signing_db();
  for (const tavtest::SourceKind& kind : tavtest::source_kinds())
    tavtest::expect_refused(kind, {"-d", db.dir, "-n0", "signer0", "-s", "SRC", "out.tav"});
}

}  // namespace
