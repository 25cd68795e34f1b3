// How the hash of the lookups spreads attribute names over a lookup's slots.
// A lookup of n names has a power of two at least 2n long of them, and a
// name's slot is the hash's low bits (lookup.cpp). A read by name passes
// every name that came to lie between its slot and its own place: names
// that crowd into a few slots make a read cost as many steps as the crowd
// and a lookup's build a time quadratic in it. Names that differ only in a
// few bytes, whichever they are, must spread: put at random, about four in
// five would have slots of their own; crowded, a few slots hold them all.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "../../runtime/src/name_hash.h"

namespace {

// The slots that the names take in a lookup of them.
size_t slotsTaken(const std::vector<std::string>& names) {
    size_t slots = 4;
    while (slots < 2 * names.size()) slots *= 2;
    std::set<unsigned> taken;
    for (const std::string& name : names) taken.insert(velk_internal::nameHash(name.data(), name.size()) & (slots - 1));
    return taken.size();
}

// Thousands of names of a type and its supertypes, numbered: they differ
// in their last characters, or in their first, with as many bytes as each
// way of hashing a name takes (up to 3, up to 7, 8, up to 16, and more
// than the 24 that a lookup keeps beside the hash).
TEST(NameHash, NumberedNamesSpreadOverTheSlots) {
    const char* const patterns[] = {"chain_%d", "attr_%05d", "a%d", "%d", "ab%03d", "x%07d", "%016d",
                                    "a_rather_long_attribute_name_%d", "a%d_chain", "%d_a_rather_long_attribute_name"};
    for (const char* pattern : patterns) {
        std::vector<std::string> names;
        for (int i = 0; i < 4000; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, pattern, i);
            names.push_back(name);
        }
        EXPECT_GE(slotsTaken(names), names.size() / 2) << "4,000 names " << pattern;
    }
}

// Names of each length up to 40 that differ in one byte, at each place in
// turn: 64 of them, in a lookup of 128 slots.
TEST(NameHash, EachByteOfANameReachesItsSlot) {
    const std::string longName = "representation_item_of_shape_aspect_name";
    std::vector<std::string> crowded;
    for (size_t length = 1; length <= longName.size(); ++length)
        for (size_t place = 0; place < length; ++place) {
            std::vector<std::string> names;
            for (int k = 0; k < 64; ++k) {
                std::string name = longName.substr(0, length);
                name[place] = static_cast<char>('0' + k);
                names.push_back(name);
            }
            if (slotsTaken(names) < names.size() / 2)
                crowded.push_back(std::to_string(length) + " bytes, byte " + std::to_string(place));
        }
    std::string first;
    for (size_t i = 0; i < crowded.size() && i < 8; ++i) first += "\n  " + crowded[i];
    EXPECT_TRUE(crowded.empty()) << crowded.size() << " sets of names crowd into fewer slots than half their number:"
                                 << first;
}

}  // namespace
