#pragma once
// Random numbers from the operating system's generator (getrandom), for fill bytes and tokens that must not
// repeat between runs. No seeding is needed; if the kernel source fails, a generator seeded once per thread
// from std::random_device takes over.
// Thread safety: all functions may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvane::platform {

// `n` random bytes (each 0 to 255).
std::string RandomBytes(size_t n);
uint32_t RandomUint32();

}  // namespace tolvane::platform
