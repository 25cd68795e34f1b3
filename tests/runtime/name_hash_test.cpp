// How the hash of the lookups spreads attribute names over a lookup's slots.
// A lookup of n names has a power of two at least 2n long of them, and a
// name's slot is the hash's low bits (lookup.cpp). A read by name passes
// every name that came to lie between its slot and its own place: names
// that crowd into a few slots make a read cost as many steps as the crowd
// and a lookup's build a time quadratic in it. Names that differ only in a
// few bytes, whichever they are, must spread: put at random, about four in
// five would have slots of their own; crowded, a few slots hold them all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_set>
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

// How names spread over a lookup of them, against names put at random.
struct Spread {
    size_t taken = 0;     // slots that the names' hashes pick
    double expected = 0;  // slots that as many names put at random pick, on average
    double probes = 0;    // per name, in the lookup's build: the slot it takes and those it passes
};

// Adds names one by one to a lookup of `count` names.
class SpreadOf {
public:
    explicit SpreadOf(size_t count) : count_(count) {
        while (slots_ < 2 * count) slots_ *= 2;
        full_.assign(slots_, false);
        picked_.assign(slots_, false);
    }
    void add(const std::string& name) {
        size_t i = velk_internal::nameHash(name.data(), name.size()) & (slots_ - 1);
        if (!picked_[i]) ++taken_;
        picked_[i] = true;
        for (++probes_; full_[i]; i = (i + 1) & (slots_ - 1)) ++probes_;
        full_[i] = true;
    }
    Spread spread() const {
        Spread s;
        s.taken = taken_;
        s.expected = slots_ * (1 - std::pow(1 - 1.0 / slots_, double(count_)));
        s.probes = double(probes_) / count_;
        return s;
    }

private:
    size_t count_, slots_ = 4, taken_ = 0, probes_ = 0;
    std::vector<bool> full_, picked_;
};

// Put at random, 1,000 names in 2,048 slots pick 791 of them on average,
// give or take 10 (in 20,000 draws never fewer than 749), and a build
// makes 1.5 probes a name (never more than 1.9 in those draws, 1,024 names
// too). Crowded names fall far outside both bounds.
bool spreadsAsRandom(const Spread& s) { return s.taken >= 0.9 * s.expected && s.probes <= 2.5; }

std::string described(const Spread& s) {
    char text[96];
    std::snprintf(text, sizeof text, "%zu slots (at random %.0f), %.2f probes a name", s.taken, s.expected, s.probes);
    return text;
}

// Names of each length in `lengths` made of longName's first bytes, with
// the bytes at `places` places (every set of that many places below the
// length) taking each of `values` in turn: each set of names spreads as
// random names do. Lists the sets that do not, the first few of them.
void expectEverySetOfPlacesSpreads(const std::vector<size_t>& lengths, size_t places, const std::string& values) {
    const std::string longName = "representation_item_of_shape_aspect_name";
    size_t count = 1, sets = 0;
    for (size_t i = 0; i < places; ++i) count *= values.size();
    std::vector<std::string> crowded;
    for (size_t length : lengths) {
        std::vector<size_t> at(places);
        for (size_t i = 0; i < places; ++i) at[i] = i;
        for (;;) {
            SpreadOf spread(count);
            std::string name = longName.substr(0, length);
            std::vector<size_t> digit(places, 0);
            for (;;) {
                for (size_t i = 0; i < places; ++i) name[at[i]] = values[digit[i]];
                spread.add(name);
                size_t i = 0;
                while (i < places && ++digit[i] == values.size()) digit[i++] = 0;
                if (i == places) break;
            }
            ++sets;
            Spread s = spread.spread();
            if (!spreadsAsRandom(s)) {
                std::string where;
                for (size_t p : at) where += " " + std::to_string(p);
                crowded.push_back(std::to_string(length) + " bytes, places" + where + ": " + described(s));
            }
            // the next set of places, in increasing order
            size_t i = places;
            while (i > 0 && at[i - 1] == length - places + (i - 1)) --i;
            if (i == 0) break;
            ++at[i - 1];
            for (size_t j = i; j < places; ++j) at[j] = at[j - 1] + 1;
        }
    }
    std::string first;
    for (size_t i = 0; i < crowded.size() && i < 8; ++i) first += "\n  " + crowded[i];
    EXPECT_TRUE(crowded.empty()) << crowded.size() << " of " << sets << " sets of names crowd:" << first;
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

// Names that differ at two places, any two, 32 values each: 1,024 names
// in 2,048 slots, of lengths short of a word, of whole words and past them.
// A word's top byte (places 7, 15, ...) and the last bytes are among them.
TEST(NameHash, NamesThatDifferAtAnyTwoPlacesSpreadAsRandomNames) {
    expectEverySetOfPlacesSpreads({5, 7, 8, 9, 15, 16, 24, 26, 31, 32, 33, 40}, 2, "abcdefghijklmnopqrstuvwxyz012345");
}

// Three places, any three, 10 values each: 1,000 names, of a length short
// of a word, of two words and of one past three words' top bytes.
TEST(NameHash, NamesThatDifferAtAnyThreePlacesSpreadAsRandomNames) {
    expectEverySetOfPlacesSpreads({7, 16, 26}, 3, "0123456789");
}

// Names a user met: numbered at a word's top byte each, or differing only
// there. Put at random, 4,096 names would all have hashes of their own,
// but for a chance of one in 500 that two share one.
TEST(NameHash, NamesNumberedAtTheTopByteOfEachWordSpread) {
    std::vector<std::string> numbered;  // digits at places 7, 15 and 23 of 26 bytes
    for (int i = 0; i < 1000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "item_no%d_level_%d_part__%d", i / 100, i / 10 % 10, i % 10);
        numbered.push_back(name);
    }
    SpreadOf spread(numbered.size());
    for (const std::string& name : numbered) spread.add(name);
    EXPECT_TRUE(spreadsAsRandom(spread.spread())) << described(spread.spread());
    std::unordered_set<unsigned> hashes;  // of 32-byte names that differ at places 7, 15, 23 and 31
    std::string name = "representation_item_of_shape_asp";
    for (int i = 0; i < 4096; ++i) {
        for (int place = 7, k = i; place < 32; place += 8, k /= 8) name[place] = "a0z9_m5q"[k % 8];
        hashes.insert(velk_internal::nameHash(name.data(), name.size()));
    }
    EXPECT_GE(hashes.size(), 4095u) << "distinct hashes of 4,096 names";
}

}  // namespace
