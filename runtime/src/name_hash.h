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

// The 128-bit product of x and a fixed odd constant, its high half folded
// onto its low one (the mixing step of Abseil's hash, and wyhash's with one
// operand fixed). The low half carries x's low bytes into the low bits; the
// high half carries its high bytes there, the top one too.
inline uint64_t foldedProduct(uint64_t x) {
    const uint64_t k = 0x9DDFEA08EB382D69ull;
#if defined(__SIZEOF_INT128__)
    unsigned __int128 p = static_cast<unsigned __int128>(x) * k;
    return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
#else
    // The same product from four of 32 by 32 bits (32-bit targets).
    const uint64_t xl = uint32_t(x), xh = x >> 32, kl = uint32_t(k), kh = k >> 32;
    const uint64_t ll = xl * kl, lh = xl * kh, hl = xh * kl, hh = xh * kh;
    const uint64_t middle = (ll >> 32) + uint32_t(lh) + uint32_t(hl);
    const uint64_t low = (middle << 32) | uint32_t(ll);
    const uint64_t high = hh + (lh >> 32) + (hl >> 32) + (middle >> 32);
    return low ^ high;
#endif
}

// A hash of the n bytes of a name. A lookup's slot is the hash's low bits.
// Each 8-byte word of the name (the last one overlaps the one before where
// n is not a multiple of 8) goes into the state by a folded product, so
// that every byte reaches the slot. The end folds once more, so that bytes
// of the last word changed together spread too. A name shorter than 8 bytes
// is one word that holds all its bytes; the state starts from the length.
// A product alone would not do: its bits depend only on the bits at or
// below them, so a word's top byte would reach only the state's top byte.
//
// What the tests check (name_hash_test.cpp): names up to 40 bytes long
// that differ at one place, at any two or at any three take a lookup's
// slots as random names do. It is no defence against names chosen to
// collide.
inline unsigned nameHash(const char* s, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) h = foldedProduct(h ^ load64(s + i));
        h = foldedProduct(h ^ load64(s + n - 8));
    } else if (n >= 4) {
        h = foldedProduct(h ^ (load32(s) | (uint64_t(load32(s + n - 4)) << 32)));
    } else if (n) {
        h = foldedProduct(h ^ (uint64_t(uint8_t(s[0])) | uint64_t(uint8_t(s[n / 2])) << 8 |
                               uint64_t(uint8_t(s[n - 1])) << 16));
    }
    return static_cast<unsigned>(foldedProduct(h));
}

}  // namespace velk_internal

#endif
