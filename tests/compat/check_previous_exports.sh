#!/bin/sh
# check_previous_exports.sh <runtime> <list>: the runtime (an ELF shared
# library, or a Windows DLL) exports every symbol of the list, which holds
# what the previous release of the runtime exported on ELF, less the
# standard library's templates that it instantiated (they come and go with
# the compiler's optimisation). The Windows DLLs never exported the names of
# type information (_ZTS).
set -eu
runtime=$1 list=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case $runtime in
  *.dll)
    i686-w64-mingw32-objdump -p "$runtime" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      sed -n 's/^\t\[ *[0-9]*\] //p' | sort -u >"$work/exports"
    grep -v '^_ZTS' "$list" | sort -u >"$work/expected"
    ;;
  *)
    nm -D --defined-only "$runtime" | awk '{ sub(/@.*/, "", $NF); print $NF }' | sort -u >"$work/exports"
    sort -u "$list" >"$work/expected"
    ;;
esac
missing=$(comm -13 "$work/exports" "$work/expected")
if [ -n "$missing" ]; then
  echo "$runtime no longer exports what the previous release did:"
  echo "$missing"
  exit 1
fi
echo "$runtime exports every symbol of the previous release ($(wc -l <"$work/expected"))"
