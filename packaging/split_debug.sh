#!/usr/bin/env bash
# Splits a built binary into the file that ships and its debug information:
#
#   packaging/split_debug.sh BINARY OUT_DIR DEBUG_DIR
#
# OUT_DIR/NAME     the binary without debug information or symbol table,
#                  linked to its debug file by a .gnu_debuglink (name and CRC)
# DEBUG_DIR/NAME.debug
#                  what was taken out: a debugger or objdump --dwarf=follow-links
#                  reads it when it lies beside the binary
# For ELF (libTessvik.so, tessvik-probe, virtual_printer) the binary keeps its
# GNU build ID as well, and DEBUG_DIR/.build-id/xx/rest.debug links to the
# debug file, the layout gdb's debug-file-directory searches.
#
# The same input gives the same bytes: objcopy writes the current time into a
# PE header it rewrites unless SOURCE_DATE_EPOCH says otherwise, and the
# linker left 0 there (--no-insert-timestamp), so 0 it stays.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 BINARY OUT_DIR DEBUG_DIR" >&2; exit 2; }
binary=$1 out=$2 debug=$3
name=$(basename "$binary")
[ -f "$binary" ] || { echo "split_debug.sh: $binary is missing" >&2; exit 1; }

format=$(objdump -f "$binary" 2>/dev/null | sed -n 's/.*file format //p' | head -n 1)
[ -n "$format" ] || format=$(x86_64-w64-mingw32-objdump -f "$binary" 2>/dev/null | sed -n 's/.*file format //p' | head -n 1)
case $format in
  elf64-x86-64) objcopy=objcopy strip_how=(--strip-unneeded --remove-section=.comment) ;;
  pei-x86-64)   objcopy=x86_64-w64-mingw32-objcopy strip_how=(--strip-all) ;;
  pei-i386)     objcopy=i686-w64-mingw32-objcopy strip_how=(--strip-all) ;;
  *) echo "split_debug.sh: $binary is no binary this release ships (format '${format:-unknown}')" >&2; exit 1 ;;
esac
command -v "$objcopy" >/dev/null || { echo "split_debug.sh: $objcopy is missing (scripts/install_deps.sh installs it)" >&2; exit 1; }

mkdir -p "$out" "$debug"
export SOURCE_DATE_EPOCH=0
"$objcopy" --only-keep-debug "$binary" "$debug/$name.debug"
chmod 0644 "$debug/$name.debug"
# The link's CRC is of the debug file as written just above.
"$objcopy" "${strip_how[@]}" --add-gnu-debuglink="$debug/$name.debug" "$binary" "$out/$name.tmp"
chmod --reference="$binary" "$out/$name.tmp"
mv "$out/$name.tmp" "$out/$name"

if [ "$format" = elf64-x86-64 ]; then
  id=$(readelf -n "$out/$name" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p' | head -n 1)
  [ ${#id} -gt 2 ] || { echo "split_debug.sh: $binary has no GNU build ID" >&2; exit 1; }
  mkdir -p "$debug/.build-id/${id:0:2}"
  ln -sfn "../../$name.debug" "$debug/.build-id/${id:0:2}/${id:2}.debug"
fi
