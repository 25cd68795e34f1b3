// The electronic assembly library's aggregate of enumeration values.
#include <gtest/gtest.h>

#include "ListOfstp_blend_radius_variation_type.h"
#include "trace.h"

namespace {

// Takes one list of enumerators from empty, through two adds and two removals, back to empty,
// checking at each stage what the reads answer.
typedef ListOfstp_blend_radius_variation_type Blends;

// -1, never a valid enumerator, stands for a missing element.
TEST(EnumerationAggregates, AnswerMinusOneForAMissingElement) {
    VelkDesign design;
    Blends* list = new (&design) Blends;
    EXPECT_EQ(list->first(), -1);
    EXPECT_EQ(list->last(), -1);
    EXPECT_EQ(list->get(0), -1);
    EXPECT_EQ((*list)[0], -1);

    list->add(stp_blend_radius_variation_type_linear_blend)->add(stp_blend_radius_variation_type_cubic_blend);
    // Removing index 0 of two moves cubic_blend from index 1 to 0, so the size is 1 and index 1
    // lies past the end.
    list->removeValue(stp_blend_radius_variation_type_linear_blend);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->first(), stp_blend_radius_variation_type_cubic_blend);
    EXPECT_EQ(list->last(), stp_blend_radius_variation_type_cubic_blend);
    EXPECT_EQ(list->get(1), -1) << "past the end, where the removed order left cubic_blend";
    EXPECT_EQ(list->get(2), -1);
    // find() answers an index, so its "not found" is the largest unsigned value and not the
    // element value -1.
    EXPECT_EQ(list->find(stp_blend_radius_variation_type_linear_blend), ~0u);
    list->removeValue(stp_blend_radius_variation_type_cubic_blend);
    EXPECT_EQ(list->first(), -1);
    EXPECT_EQ(list->last(), -1);
}

}  // namespace
