// Counts every C++ allocation of the program it is linked into, by its usable size, so a test or a
// benchmark can see the most memory a call held at once. Link counting_allocator.cpp into a
// program to replace its global operator new and delete; link it into nothing else.
#pragma once
#include <cstdint>

namespace counting {

// Bytes held now.
int64_t live_bytes();
// Starts a new peak at what is held now, and returns that.
int64_t restart_peak();
// The most held at once since the last restart.
int64_t peak_bytes();

}  // namespace counting
