#!/bin/sh
# A schema library exports its classes (members, virtual tables, virtual-base
# tables and type information), its velktype_ descriptors, the update_prim overloads
# stp_schema_force_load and stp_library_<lib> (what code using the library
# refers to), and nothing else. Under the address sanitizer
# each exported descriptor also has its ODR indicator (__odr_asan.velktype_*).
# Each export has the library's version (named after its file) as its
# default version, and the library defines no other version.
set -eu
lib=$1
version=$(basename "$lib" .so)
exports=$(nm -DC --defined-only "$lib" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  grep -v -x -F "$version" || true)
unversioned=$(echo "$exports" | grep -v -e "@@$version\$" || true)
if [ -n "$unversioned" ]; then
  echo "$lib exports symbols without its version $version:"
  echo "$unversioned" | head -20
  exit 1
fi
exports=$(echo "$exports" | sed "s/@@$version\$//")
bad=$(echo "$exports" | grep -v -E \
  -e '^(vtable|VTT) for (stp_|SetOf|ListOf|ArrayOf|BagOf|Ifc)' \
  -e '^typeinfo (name )?for (stp_|SetOf|ListOf|ArrayOf|BagOf|Ifc)[A-Za-z0-9_]*$' \
  -e '^velktype_' \
  -e '^(virtual|non-virtual) thunk to (stp_|SetOf|ListOf|ArrayOf|BagOf|Ifc)[A-Za-z0-9_]*::' \
  -e '^construction vtable for .*-in-(stp_|Ifc)' \
  -e '^update_prim\(VelkObject\*, ' \
  -e '^stp_schema_force_load\(\)$' \
  -e '^stp_library_[a-z0-9]+\(\)$' \
  -e '^(stp_|SetOf|ListOf|ArrayOf|BagOf|Ifc)[A-Za-z0-9_]*::' \
  -e '^_(init|fini)$' \
  -e '^__odr_asan\.velktype_[A-Za-z0-9_]+$' || true)
if [ -n "$bad" ]; then
  echo "$lib exports more than its classes, descriptors and entry points:"
  echo "$bad" | head -20
  exit 1
fi
# The type-init, creator and cast functions and the prototypes stay inside.
internal=$(echo "$exports" | grep -E '^[A-Za-z0-9_]+_(typeinit|create|cast|prototype)(\(|$)|^stp_identity_cast|force_load_schema' || true)
if [ -n "$internal" ]; then
  echo "$lib exports internal symbols:"
  echo "$internal" | head
  exit 1
fi
echo "$lib: exports ok"
