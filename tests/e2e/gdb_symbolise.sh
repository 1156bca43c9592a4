#!/usr/bin/env bash
# A crash address in a shipped (stripped) module must still name its function and source line in
# gdb, with the module's debug file found as a user finds it: by the module's build id under the
# build's debug folder, or loaded with symbol-file. gdb is a Linux program, so this runs natively,
# not under wine.
#   gdb_symbolise.sh NM MODULE DEBUG_DIR DEBUG_FILE FUNCTION OFFSET
# FUNCTION is a qualified name the module does not export (so only the debug file can name it); the
# address is OFFSET bytes into it.
set -euo pipefail
nm=$1 module=$2 debugDir=$3 debug=$4 function=$5 offset=$6

# ./dev installs gdb: its absence is a broken machine, not a reason to pass.
if ! gdb=$(command -v gdb); then
    echo "FAIL: gdb is not installed (./dev installs it)"
    exit 1
fi

# The answer key: the function's address, from the debug file's own symbol table.
start=$("$nm" -C "$debug" | awk -v name="::$function(" '!found && $2 ~ /^[tT]$/ && index($0, name) { print $1; found = 1 }')
if [ -z "$start" ]; then
    echo "FAIL: $debug has no function $function"
    exit 1
fi
address=$(printf '0x%x' $((0x$start + offset)))

status=0
ask() {
    "$gdb" -nx -batch "$@" -ex "info symbol $address" -ex "info line *$address" 2>&1 || true
}
check() {
    local way=$1 output symbol line file
    shift
    output=$(ask "$@")
    symbol=$(grep -F "::$function(" <<<"$output" | grep -E "\+ $offset in section \.text" || true)
    # A line of the source file that defines the function: only the debug file has lines.
    line=$(sed -nE 's/^Line ([0-9]+) of "([^"]+)".*/\2:\1/p' <<<"$output")
    file=${line%:*}
    if [ -n "$symbol" ] && [ -n "$line" ] && [ -f "$file" ] && grep -q "${function##*::}(" "$file"; then
        echo "ok: $way: $address is $function + $offset at $line"
    else
        echo "FAIL: $way: $address did not symbolise to $function and a source line; gdb said:"
        sed 's/^/    /' <<<"$output"
        status=1
    fi
}
check "build id under the debug folder" -ex "set debug-file-directory $debugDir" -ex "file $module"
check "symbol-file" -ex "file $module" -ex "symbol-file $debug"

# The module alone must not know the function: else this test would pass without the debug file.
if grep -qF "::$function(" <<<"$(ask -ex "file $module")"; then
    echo "FAIL: the shipped module names $function by itself: it is not stripped"
    status=1
fi
exit $status
