// Random identifiers.
#pragma once

#include <string>

#include "client/base/random.h"

namespace kestrove {

// A random version-4 UUID in its 36-character lower-case text form. A failing random source is
// fatal: no caller could go on without a unique id.
std::string newUUID(RandomSource& source);

}  // namespace kestrove
