#!/bin/sh
# check_dll.sh <dll> <compiler runtime DLL> <runtime DLL or ->: a Windows
# library imports KERNEL32.dll, its toolset's compiler runtime and the object
# runtime (schema libraries) and nothing else, records its own file name in
# its export directory, and exports its classes, descriptors, update_prim
# overloads and stp_schema_force_load, nothing internal.
set -eu
dll=$1 crt=$2 runtime=$3
dump=$(i686-w64-mingw32-objdump -p "$dll")
imports=$(echo "$dump" | sed -n 's/^\tDLL Name: //p' | tr 'a-z' 'A-Z' | sort | tr '\n' ' ')
expected=$( (echo KERNEL32.DLL; echo "$crt"; [ "$runtime" = - ] || echo "$runtime") | tr 'a-z' 'A-Z' | sort | tr '\n' ' ')
if [ "$imports" != "$expected" ]; then
  echo "$dll imports $imports; expected $expected"
  exit 1
fi
name=$(echo "$dump" | sed -n 's/^Name[ \t]*[0-9a-f]* //p' | head -1)
if [ "$name" != "$(basename "$dll")" ]; then
  echo "$dll records the name '$name' in its export directory"
  exit 1
fi
if [ "$runtime" != - ]; then
  exports=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\t\[ *[0-9]*\] //p')
  bad=$(echo "$exports" | grep -v -E \
    -e '^_ZN?K?[0-9]+(stp_|SetOf|ListOf|ArrayOf|BagOf|Ifc)' \
    -e '^_ZT[VTCIS][0-9]+(stp_|SetOf|ListOf|ArrayOf|BagOf|Ifc)' -e '^_ZT[hv]' \
    -e '^velktype_' -e '^_Z11update_primP10VelkObject' -e '^_Z21stp_schema_force_loadv$' || true)
  if [ -n "$bad" ]; then
    echo "$dll exports more than its classes, descriptors and entry points:"
    echo "$bad" | head -20
    exit 1
  fi
  # The type-init, creator and cast functions and the prototypes stay inside.
  internal=$(echo "$exports" | grep -E '^_Z[0-9]+[A-Za-z0-9_]+_(typeinit|create|cast)[PR]|_prototype$|identity_cast|force_load_schema|DllMain' || true)
  if [ -n "$internal" ]; then
    echo "$dll exports internal symbols:"
    echo "$internal" | head
    exit 1
  fi
fi
echo "$dll: imports and exports ok"
