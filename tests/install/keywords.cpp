// An attribute named like a keyword of a later standard ('concept' of
// stp_product_concept_feature_association, in ap210 and ap236), from code
// of any standard: through its other spelling (Concept), by name through
// the runtime, and by its own name where the standard in use leaves it free.
// Built with the library's include directory; prints the schema.
#include <cstdio>
#include <cstring>

#include "stp_product_concept.h"
#include "stp_product_concept_feature_association.h"
#include "check.h"

namespace {

// The attribute's slot, found by name.
stp_product_concept* byName(VelkObject* object) {
    VelkAttribute* attribute = object->getAttribute("concept");
    if (!attribute || std::strcmp(attribute->name(), "concept") != 0) return 0;
    return *static_cast<stp_product_concept**>(object->slotAddress(attribute, 0).ptr);
}

}  // namespace

int main() {
    VelkDesign design("keywords");
    stp_product_concept* first = new (&design) stp_product_concept;
    stp_product_concept* second = new (&design) stp_product_concept;
    stp_product_concept_feature_association* association =
        new (&design) stp_product_concept_feature_association("n", "d", first, 0);
    CHECK(association != 0 && first != 0 && second != 0);
    if (failures) return 1;
    CHECK(association->Concept() == first);
    CHECK(byName(association) == first);
    association->Concept(second);
    CHECK(byName(association) == second);
    CHECK(association->Concept() == second);
#if !(defined(__cpp_concepts) || __cplusplus > 201703L)
    CHECK(association->concept() == second);
    association->concept(first);
    CHECK(association->Concept() == first);
    CHECK(byName(association) == first);
#endif
    CHECK(velktype_stp_product_concept_feature_association->findAttribute("concept") ==
          association->getAttribute("concept"));
    if (failures) return 1;
    std::printf("concept of %s\n", velktype_stp_product_concept_feature_association->schemaName());
    return 0;
}
