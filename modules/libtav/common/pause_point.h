// Named moments of a run at which a test can stop it, so that a signal, a
// change to a source or a planted link comes at an exact point instead of
// after a guessed delay. Inert unless the environment asks for it:
//   TAV_TEST_PAUSE_AT  the name of the point to stop at
//   TAV_TEST_PAUSE_FD  a descriptor the test holds the other end of (a socket
//                      pair or a pipe pair dup'ed onto one number)
// The first time the run reaches the named point it writes the name and a
// newline to the descriptor and waits there until it reads one byte from it,
// or the descriptor ends; then it carries on.
#pragma once

// Points, in the order a writer reaches them.
inline constexpr const char* PAUSE_OUTPUT_OPENED = "output-opened";  // temporary made, empty
inline constexpr const char* PAUSE_COPYING = "copying";  // first bytes out, contents next
inline constexpr const char* PAUSE_BEFORE_COMMIT = "before-commit";  // all written, not in place
inline constexpr const char* PAUSE_COMMITTED = "committed";  // the new output is in place
// A verified extraction, in this order: (in one pass) the header, the
// signature block and the index read and every entry's destination checked,
// the staging folder made, nothing else read yet; the signatures passed,
// nothing placed yet (from a private copy: nothing read for the extraction
// yet); then every entry staged, nothing placed yet.
inline constexpr const char* PAUSE_STAGE_PLANNED = "stage-planned";
inline constexpr const char* PAUSE_VERIFIED = "verified";
inline constexpr const char* PAUSE_STAGED = "staged";

void pause_point(const char* name);
