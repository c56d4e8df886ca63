// Bytes that held secrets (node credentials, keys) are overwritten before their memory goes back.
#pragma once

#include <string>

namespace kestrove {

// Overwrites every byte the string holds, up to its capacity (what a shorter value or a move
// left behind included), with zeros, and releases its memory.
void wipe(std::string& bytes);

}  // namespace kestrove
