// The hash of attribute names that places them in a record's lookup
// (lookup.cpp). It stands alone, so that the runtime's tests can check how
// names spread over a lookup's slots.
#ifndef VELK_NAME_HASH_H
#define VELK_NAME_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velk_internal {

inline uint64_t load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t load32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A hash of the n bytes of a name, in which every byte reaches every bit. A
// lookup's slot is the hash's low bits, and names that differ only in a few
// bytes, whichever they are, must spread over the slots. A product's bit
// depends only on the bits at or below it, so the end multiplies twice, each
// time after folding the high half onto the low one, as MurmurHash3's
// finalizer does with these constants. Without the folds a name's last
// bytes, in the high half of the last word, would reach only bits above the
// slot.
inline unsigned nameHash(const char* s, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) h = (h ^ load64(s + i)) * 0xFF51AFD7ED558CCDull;
        h ^= load64(s + n - 8);
    } else if (n >= 4) {
        h ^= load32(s) | (uint64_t(load32(s + n - 4)) << 32);
    } else if (n) {
        h ^= uint64_t(uint8_t(s[0])) | uint64_t(uint8_t(s[n / 2])) << 8 |
             uint64_t(uint8_t(s[n - 1])) << 16;
    }
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return static_cast<unsigned>(h >> 32);
}

}  // namespace velk_internal

#endif
