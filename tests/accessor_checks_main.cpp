// Every attribute of every entity class, inherited ones included, is found
// by generic access at the field that its typed accessor uses.
#include <gtest/gtest.h>

#include "accessor_checks.h"

TEST(GenericAccess, AgreesWithTypedAccessorsForEveryAttribute) {
    VelkDesign design;
    ASSERT_GT(accessorCheckCount, 0u);
    unsigned failures = 0;
    for (unsigned i = 0; i < accessorCheckCount; ++i) {
        std::string problem = accessorChecks[i].run(&design);
        if (!problem.empty()) {
            ADD_FAILURE() << accessorChecks[i].cls << ": " << problem;
            ++failures;
        }
    }
    EXPECT_EQ(failures, 0u);
}
