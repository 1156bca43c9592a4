// Text helpers private to the POSIX backend: the Win32 conversions it stands in for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os::posix
{

// Strict UTF-8 <-> UTF-16 with the Win32 result convention: units or bytes written including
// the terminator, 0 when invalid or when the output is too small.
int Utf8ToUtf16(const char* text, char16_t* out, int outUnits);
int Utf16ToUtf8(const char16_t* text, char* out, int outBytes);

// Converts what fits, always terminated; returns the length, or capacity when cut.
uint32_t Utf8ToUtf16Truncating(const char* text, char16_t* out, uint32_t capacity);

// The units Utf8ToUtf16Truncating writes for the whole text, without the terminator.
uint32_t Utf8ToUtf16Length(const char* text);

// A Windows-form UTF-16 path as a native one: the "\\?\" prefix dropped, '\\' made '/'. The
// long UNC form "\\?\UNC\server\share" becomes "//server/share", as its short form would.
bool ToNativePath(const char16_t* path, char* out, size_t outBytes);

// arg as one argument of a Windows command line: unchanged when it is not empty and holds no
// blank, tab, line feed, vertical tab or quote; otherwise in quotes, with each quote escaped and
// the backslashes before a quote (or the closing one) doubled. Writes to out when it is not
// null; returns the length (no terminator is written).
size_t QuoteWindowsArgument(const char* arg, char* out);

} // namespace os::posix
