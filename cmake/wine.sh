#!/usr/bin/env bash
# The one way a win64 program runs here: the build's emulator (CMAKE_CROSSCOMPILING_EMULATOR), so
# tests, ./dev run --win64 and the timing programs all start it the same way.
#   wine.sh --prefix DIR [PROGRAM.exe [ARGS...]]   (without a program: only make the prefix)
# The prefix is made on first use: Windows 10, headless, no crash dialog and no just-in-time
# debugger, so an unhandled fault ends the process instead of starting winedbg.
set -eu
wine=/usr/lib/wine/wine64
if [ "${1:-}" = "--prefix" ]; then
    export WINEPREFIX="$2"
    shift 2
fi
: "${WINEPREFIX:?wine.sh: no prefix (--prefix DIR)}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

if [ ! -f "$WINEPREFIX/.vorl0-ready" ]; then
    mkdir -p "$WINEPREFIX"
    # Tests start in parallel; one of them makes the prefix while the others wait.
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [ ! -f "$WINEPREFIX/.vorl0-ready" ]; then
        "$wine" wineboot -i >/dev/null 2>&1 || true
        # The product declares Windows 10; let the prefix report it too.
        "$wine" winecfg -v win10 >/dev/null 2>&1 || true
        "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
        "$wine" reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f \
            >/dev/null 2>&1 || true
        "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 0 /f \
            >/dev/null 2>&1
        /usr/lib/wine/wineserver -w || true
        touch "$WINEPREFIX/.vorl0-ready"
    fi
    exec 9>&-
fi
[ $# -eq 0 ] && exit 0

# A Windows program ends its lines with CR LF; a test listing is read by CTest's discovery, which
# takes the CR for part of a name.
for arg in "$@"; do
    if [ "$arg" = "--gtest_list_tests" ]; then
        set +e -o pipefail
        "$wine" "$@" | tr -d '\r'
        exit $?
    fi
done
exec "$wine" "$@"
