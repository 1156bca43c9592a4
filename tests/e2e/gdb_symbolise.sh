#!/usr/bin/env bash
# A crash address in a shipped (stripped) module must still name its function and source line in
# gdb, with the module's debug file found each way a user has: beside the binary, in its .debug
# folder, or loaded with symbol-file. gdb is a Linux program, so this runs natively, not under wine.
#   gdb_symbolise.sh OBJDUMP MODULE DEBUG_FILE FUNCTION OFFSET
# FUNCTION is one the module exports; the address is OFFSET bytes into it.
set -euo pipefail
objdump=$1 module=$2 debug=$3 function=$4 offset=$5

# ./dev installs gdb: its absence is a broken machine, not a reason to pass.
if ! gdb=$(command -v gdb); then
    echo "FAIL: gdb is not installed (./dev installs it)"
    exit 1
fi

# The address from the stripped module alone: its image base and the function's export RVA.
base=$("$objdump" -p "$module" | awk '$1 == "ImageBase" { print $2 }')
rva=$("$objdump" -p "$module" | awk -v name="$function" '
    /^Export Address Table -- Ordinal Base/ { addresses = 1; next }
    /^\[Ordinal\/Name Pointer\] Table/ { addresses = 0; names = 1; next }
    NF == 0 { addresses = names = 0 }
    addresses && /Export RVA/ { gsub(/[][]/, " "); rva[$1] = $4 }
    names { gsub(/[][]/, " "); if ($2 == name) print rva[$1] }')
if [ -z "$base" ] || [ -z "$rva" ]; then
    echo "FAIL: no image base or no export $function in $module"
    exit 1
fi
address=$(printf '0x%x' $((0x$base + 0x$rva + offset)))

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=$(basename "$module")
mkdir -p "$work/beside" "$work/folder/.debug" "$work/alone"
for dir in beside folder alone; do cp "$module" "$work/$dir/"; done
cp "$debug" "$work/beside/"
cp "$debug" "$work/folder/.debug/"

status=0
check() {
    local way=$1 output symbol line file
    shift
    output=$("$gdb" -nx -batch "$@" -ex "info symbol $address" -ex "info line *$address" 2>&1) || true
    # The function, by its own name or the export's module!name, and the offset into it.
    symbol=$(grep -E "^([A-Za-z0-9_]+!)?$function \+ $offset in section \.text" <<<"$output" || true)
    # A line of a source file that defines the function: only the debug file has lines.
    line=$(sed -nE 's/^Line ([0-9]+) of "([^"]+)".*/\2:\1/p' <<<"$output")
    file=${line%:*}
    if [ -n "$symbol" ] && [ -n "$line" ] && [ -f "$file" ] && grep -q "$function(" "$file"; then
        echo "ok: $way: $address is $function + $offset at $line"
    else
        echo "FAIL: $way: $address did not symbolise to $function and a source line; gdb said:"
        sed 's/^/    /' <<<"$output"
        status=1
    fi
}
check "debug file beside the binary" -ex "file $work/beside/$name"
check "debug file in the .debug folder" -ex "file $work/folder/$name"
check "symbol-file" -ex "file $work/alone/$name" -ex "symbol-file $debug"
exit $status
