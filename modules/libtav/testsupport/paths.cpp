// The paths of this build and checkout, defined for this file alone.
#include "testsupport.h"

namespace tavtest {

const char* tav_binary() { return TAV_BINARY; }
const char* source_dir() { return TAV_SOURCE_DIR; }

}  // namespace tavtest
