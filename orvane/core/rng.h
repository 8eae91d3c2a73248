// The library's one random generator (xorshift128+) and its seeding finaliser.
// Every random choice derives from a `seed` setting through its own Rng; no
// generator is shared or stored.
#pragma once

#include <cstdint>
#include <vector>

namespace orvane {

// 64-bit golden-ratio increment, used by several seeding sites (seed x G + ...).
inline constexpr uint64_t kGolden64 = 0x9E3779B97F4A7C15ULL;

// SplitMix64 finaliser.
inline uint64_t Mix64(uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return z;
}

class Rng {
 public:
  explicit Rng(uint64_t x) {
    // The seeding increment is one more than kGolden64.
    s0 = Mix64(x + 0x9E3779B97F4A7C16ULL);
    s1 = Mix64(s0 + 0x9E3779B97F4A7C16ULL);
  }

  uint64_t Next() {
    uint64_t a = s0;
    const uint64_t b = s1;
    a ^= a << 23;
    s1 = a ^ (a >> 18) ^ b ^ (b >> 5);
    s0 = b;
    return s1 + b;
  }

  // 53 random bits in [0, 1).
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

  // Fisher-Yates from the end; draws v.size() - 1 values (none below two).
  void Shuffle(std::vector<int32_t>& v);

  uint64_t s0;
  uint64_t s1;
};

}  // namespace orvane
