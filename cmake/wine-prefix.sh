#!/usr/bin/env bash
# Makes the test prefix once: Windows 10, headless, no crash dialog, no just-in-time debugger, so an
# unhandled fault ends the process instead of starting winedbg.
set -eu
prefix="$1"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$prefix/.vorl0-ready" ] && exit 0
wine=/usr/lib/wine/wine64
"$wine" wineboot -i >/dev/null 2>&1 || true
# The product declares Windows 10; let the prefix report it too.
"$wine" winecfg -v win10 >/dev/null 2>&1 || true
"$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
"$wine" reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f >/dev/null 2>&1 || true
"$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 0 /f >/dev/null 2>&1
/usr/lib/wine/wineserver -w || true
touch "$prefix/.vorl0-ready"
