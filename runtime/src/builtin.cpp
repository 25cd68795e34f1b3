// The runtime's built-in descriptors and its primitive aggregates, in the
// order they are built.
#include "records.h"

// Defines one global descriptor per built-in type, each holding a name, a family and a size, then
// links the primitive aggregates to their bases and elements. Globals of one source file are
// constructed from top to bottom, so the descriptors exist by the time the object at the end runs
// declarePrimitive over them.
#define VELK_BUILTIN(name, family, size) VelkTypePtr velktype_##name(#name, family, size);
// The macro uses its argument unexpanded, both as text and as a suffix: double yields
// velktype_double, named "double".
VELK_BUILTIN(VelkObject, VelkType::Builtin, sizeof(VelkObject))
VELK_BUILTIN(VelkStructure, VelkType::Builtin, sizeof(VelkStructure))
VELK_BUILTIN(VelkUnion, VelkType::Builtin, sizeof(VelkUnion))
VELK_BUILTIN(VelkEnum, VelkType::Builtin, 4)
VELK_BUILTIN(VelkAggregate, VelkType::Builtin, sizeof(VelkAggregate))
VELK_BUILTIN(VelkSet, VelkType::Builtin, sizeof(VelkSet))
VELK_BUILTIN(VelkList, VelkType::Builtin, sizeof(VelkList))
VELK_BUILTIN(VelkArray, VelkType::Builtin, sizeof(VelkArray))
VELK_BUILTIN(VelkBag, VelkType::Builtin, sizeof(VelkBag))
VELK_BUILTIN(VelkPtrSet, VelkType::Builtin, sizeof(VelkPtrSet))
VELK_BUILTIN(VelkPtrList, VelkType::Builtin, sizeof(VelkPtrList))
VELK_BUILTIN(VelkPtrArray, VelkType::Builtin, sizeof(VelkPtrArray))
VELK_BUILTIN(VelkPtrBag, VelkType::Builtin, sizeof(VelkPtrBag))
VELK_BUILTIN(VelkEnumList, VelkType::Builtin, sizeof(VelkEnumList))
VELK_BUILTIN(VelkSTR, VelkType::Builtin, sizeof(char*))
VELK_BUILTIN(VelkBinarySTR, VelkType::Builtin, sizeof(char*))
VELK_BUILTIN(double, VelkType::Builtin, sizeof(double))
VELK_BUILTIN(int, VelkType::Builtin, sizeof(int))
VELK_BUILTIN(VelkBoolean, VelkType::Builtin, sizeof(char))
VELK_BUILTIN(VelkLogical, VelkType::Builtin, sizeof(char))
VELK_BUILTIN(ListOfDouble, VelkType::Aggregate, sizeof(ListOfDouble))
VELK_BUILTIN(ListOfInteger, VelkType::Aggregate, sizeof(ListOfInteger))
VELK_BUILTIN(ListOfString, VelkType::Aggregate, sizeof(ListOfString))
VELK_BUILTIN(ListOfBoolean, VelkType::Aggregate, sizeof(ListOfBoolean))
VELK_BUILTIN(SetOfInteger, VelkType::Aggregate, sizeof(SetOfInteger))
VELK_BUILTIN(ArrayOfDouble, VelkType::Aggregate, sizeof(ArrayOfDouble))
#undef VELK_BUILTIN

namespace {

// The primitive aggregates declare their kind, base and element like
// generated aggregates do.
void declarePrimitive(VelkTypePtr& self, VelkTypePtr& kind, VelkTypePtr& element) {
    // For ListOfDouble this records VelkObject, VelkAggregate, VelkList and ListOfDouble itself,
    // each at offset 0, then VelkList as the base and one double element at offset 0.
    self->superOffset(self, velktype_VelkObject, 0)
        .superOffset(self, velktype_VelkAggregate, 0)
        .superOffset(self, kind, 0)
        .superOffset(self, self, 0)
        .super(kind)
        .variable(element, element->typeName(), 0);
}

// Its constructor dereferences the descriptors above, so the object must stay below them.
struct DeclarePrimitives {
    DeclarePrimitives() {
        // An aggregate added to the list above needs a row here too, or it keeps only its name,
        // family and size.
        declarePrimitive(velktype_ListOfDouble, velktype_VelkList, velktype_double);
        declarePrimitive(velktype_ListOfInteger, velktype_VelkList, velktype_int);
        // The element is the VelkSTR descriptor, whose size is that of a char pointer, not of the
        // text.
        declarePrimitive(velktype_ListOfString, velktype_VelkList, velktype_VelkSTR);
        declarePrimitive(velktype_ListOfBoolean, velktype_VelkList, velktype_VelkBoolean);
        declarePrimitive(velktype_SetOfInteger, velktype_VelkSet, velktype_int);
        declarePrimitive(velktype_ArrayOfDouble, velktype_VelkArray, velktype_double);
    }
} declarePrimitives;

}  // namespace
