/*
 * Fills a string from the kernel's generator and lets a per-thread generator supply whatever the
 * kernel did not deliver. The 32-bit numbers are built from the same bytes.
 */
#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace tolvane::platform {

namespace {

// Fallback when getrandom is unavailable: one generator per thread, seeded from std::random_device.
std::mt19937& FallbackGenerator() {
  thread_local std::mt19937 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937(seq);
  }());
  return gen;
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // getrandom may deliver fewer bytes than asked, so each round continues after those already
    // filled.
    ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done < n) {
    std::mt19937& gen = FallbackGenerator();
    for (; done < n; ++done) out[done] = static_cast<char>(gen() & 0xFF);
  }
  return out;
}

uint32_t RandomUint32() {
  std::string b = RandomBytes(4);
  // The first byte becomes the highest: 01 02 03 04 gives 0x01020304. The cast through unsigned
  // char keeps bytes above 127 from being sign-extended over the others.
  return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
}

}  // namespace tolvane::platform
