// Build settings shared by the object runtime and the schema libraries.
#ifndef VELK_CONFIG_H
#define VELK_CONFIG_H

#include <stddef.h>

// The headers are C++11 (noexcept, override, = delete): older code is
// refused here with a message, not by the first line it cannot read. An
// #error lets g++ and clang++ go on to the errors of every later line; the
// include of a file that does not exist is a fatal error to both, which ends
// the compile right after the message.
#if defined(__cplusplus) && !defined(_MSVC_LANG) && __cplusplus < 201103L
#  error "velk headers need C++11 or later: compile with -std=c++11 or a later standard"
#  include "velk headers need C++11 or later"
#endif

// VELK_IMPORT_DATA_DECL declares data that a shared library defines (the
// descriptors). On ELF it is a weak declaration: the compiler then reaches the
// library's one definition through the global offset table in any
// position-independent code, also in a PIE built without -fPIC, where a plain
// declaration would give the executable a copy of its own that the library
// (bound to its own symbols) never sees.
//
// Code that is not position-independent names the data directly whatever
// the declaration says: the linker would give the executable a copy of each
// descriptor, which stays empty. Such code is refused here, when it is
// compiled.
#if defined(__ELF__) && defined(__GNUC__) && !defined(__PIC__)
#  error "velk headers need position-independent code: compile with -fPIE (an executable, also when linked with -no-pie) or -fPIC; without it an executable would hold empty copies of the libraries' descriptors"
#endif

#if defined(_WIN32)
#  define VELK_EXPORT_DECL __declspec(dllexport)
#  define VELK_IMPORT_DECL __declspec(dllimport)
#  define VELK_IMPORT_DATA_DECL __declspec(dllimport)
#else
#  define VELK_EXPORT_DECL __attribute__((visibility("default")))
#  define VELK_IMPORT_DECL __attribute__((visibility("default")))
#  define VELK_IMPORT_DATA_DECL __attribute__((visibility("default"), weak))
// A variable that the compiler emits although nothing reads it, and that the
// linker keeps also when it drops unused sections (--gc-sections).
#  if defined(__has_attribute)
#    if __has_attribute(retain)
#      define VELK_KEPT __attribute__((used, retain))
#    endif
#  endif
#  if !defined(VELK_KEPT)
#    define VELK_KEPT __attribute__((used))
#  endif
#endif

#if defined(VELK_BUILDING_RUNTIME)
#  define VELK_API VELK_EXPORT_DECL
#  define VELK_DATA VELK_EXPORT_DECL
#else
#  define VELK_API VELK_IMPORT_DECL
#  define VELK_DATA VELK_IMPORT_DATA_DECL
#endif

class VelkObject;
class VelkStructure;
class VelkUnion;
class VelkAggregate;
class VelkType;
class VelkTypePtr;
class VelkAttribute;
class VelkDesign;
class VelkDesignSection;
class VelkDomain;

// The pointer value with all bits set: a reference that the runtime has not
// resolved yet.
#define VELK_UNRESOLVED ((void*)~(size_t)0)

// What the virtual data() and slotAddress() answer: the address of the data,
// in the first word.
struct VelkDataPtr {
    void* ptr;
};

typedef VelkObject* (*VelkCreator)(VelkDesignSection*, VelkDomain*, unsigned);
typedef void (*VelkTypeInit)(VelkTypePtr&);
typedef VelkObject* (*VelkCast)(void*);
typedef void* (*VelkConversion)(void*, VelkTypePtr&, void*, VelkObject*);

#endif
