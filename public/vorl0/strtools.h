// String tools of the core library: path analysis and normalisation (Windows paths and the pack
// prefixes "opk:" and "ugc:"), bounded copy and concatenation, comparisons, ASCII case folding,
// number parsing and the validating printf family. Everything works on bytes; UTF-8 passes
// through untouched. A path separator is '\\' or '/'.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "vorl0/vorl0_api.h"

class CBufferString;

// ---- paths ----------------------------------------------------------------------------

// Root kinds reported by Str_AnalyzePathRoot.
enum : uint32_t
{
    kPathRootInvalid = 0,
    kPathRootRelative = 1,
    kPathRootAbsolute = 2,    // drive with separator, UNC share, or pack prefix
    kPathRootDriveOnly = 3,   // "C:" without a separator after it
    kPathRootCurrentDrive = 4 // one leading separator
};

// The root's length and (when kind is given) its kind. A null path is invalid.
VORL0_API int32_t Str_AnalyzePathRoot(const char* path, uint32_t* kind);
VORL0_API int32_t Str_GetPathRootLength(const char* path);

// A drive letter and ':', two leading separators, or leading "opk:" prefixes not followed by
// "ugc:". Empty and "ugc:" paths are not absolute.
VORL0_API bool Str_IsAbsolutePath(const char* path);

// Starts with "opk:" or "ugc:" (any case).
VORL0_API bool Str_HasPackPrefix(const char* path);

// The absolute form of path against the current directory; pack paths and drive paths are
// taken as they are, and an empty path stays empty.
VORL0_API void Str_MakeAbsolutePath(CBufferString& out, const char* path);

// The absolute, normalised ('\\') form of path in out, cut at outSize - 1. On failure out holds
// the path as given with '\\' separators and the result is false. Device paths ("\\?\", "\\.\")
// are copied unchanged.
VORL0_API bool Str_FixupPath(char* out, uint32_t outSize, const char* path);

// Collapses separators, drops "." segments, resolves ".." (never above a root or a variable
// segment such as $(NAME), ${NAME}, $NAME or %NAME%) and turns every separator into sep.
// False when a ".." would climb above a drive, share or pack root.
VORL0_API bool Str_RemoveDotSlashes(char* path, char sep);

// From the second character on, the first of two adjacent separators is removed.
VORL0_API void Str_RemoveDoubleSlashes(char* path);
VORL0_API void Str_FixSlashes(char* path, char sep);

// Just after the last separator that lies after the root (the last character not examined).
VORL0_API const char* Str_UnqualifiedFileName(const char* path);

// Replaces or adds an extension ("dll" or ".dll") within a buffer of size bytes.
VORL0_API void Str_SetExtension(char* path, const char* extension, int32_t size);

// Every byte other than an ASCII letter or digit, '-', '.' or '_' becomes '_'.
VORL0_API void Str_MakeSafeFileName(char* name);

// ---- copying and comparing ---------------------------------------------------------------

// At most size - 1 bytes, always terminated; size < 1 writes nothing; a null src gives "".
VORL0_API void Str_strncpy(char* dst, const char* src, int32_t size);

// Appends at most maxChars (all when negative) of src, bounded by dstSize; returns dst.
VORL0_API char* Str_strncat(char* dst, const char* src, int32_t dstSize, int32_t maxChars);

// -1, 0 or 1 by unsigned bytes.
VORL0_API int32_t Str_strcmp(const char* a, const char* b);

// The difference of the first differing bytes folded to lower case; null a < null b.
VORL0_API int32_t Str_stricmp(const char* a, const char* b);

// -1, 0 or 1 over at most n signed bytes folded to upper case; n < 1 gives 0.
VORL0_API int32_t Str_strnicmp(const char* a, const char* b, int32_t n);

// The rest of s after prefix when s starts with it (ASCII case-insensitively), else null.
VORL0_API const char* Str_stristr_prefix(const char* s, const char* prefix);

VORL0_API char* Str_strlower(char* s);

// ---- numbers -------------------------------------------------------------------------------

// Decimal, "0x" hexadecimal or a quoted character's code, after spaces, tabs and a sign; cut to
// 32 bits. No digits give 0.
VORL0_API int32_t Str_atoi(const char* s);
VORL0_API uint64_t Str_atoui64(const char* s);
VORL0_API uint64_t Str_strtoull(const char* s, char** end, int base);

// Decimal with '.', a lower-case 'e' exponent, "0x" hexadecimal or a quoted character.
VORL0_API double Str_atod(const char* s);
VORL0_API float Str_atof(const char* s);

// ---- formatting ----------------------------------------------------------------------------

// Reports the first wide-string specifier ("%S", "%ls") in a byte-string format of the
// process through the assertion system.
VORL0_API void ValidateStringFormatSpecifiers(const char* format);

// The Windows modifiers I, I32, I64 and w and the narrow/wide forms %hs, %S, %C are accepted on
// every target and give the same text. Always terminated (size >= 1). Return the length written,
// size - 1 when the text was cut, and 0 with an empty buffer when the runtime reported an error.
// A size below 1 writes nothing.
VORL0_API int32_t Str_snprintf(char* buffer, int32_t size, const char* format, ...) VORL0_PRINTF(3, 4);
VORL0_API int32_t Str_vsnprintf(char* buffer, int32_t size, const char* format, va_list args);

// Returns the full length the text needs (negative when formatting failed). A null buffer with
// size 0 only measures; with size >= 1 the buffer is always terminated.
VORL0_API int32_t Str_vsnprintfRet(char* buffer, int32_t size, const char* format, va_list args);

// Str_vsnprintf into a fixed array, with the array's size.
template <size_t N>
VORL0_PRINTF(2, 3)
inline int Str_sprintf_safe(char (&out)[N], const char* format, ...)
{
    static_assert(N > 0 && N <= 0x7FFFFFFF, "an array that Str_vsnprintf can fill");
    va_list args;
    va_start(args, format);
    const int length = Str_vsnprintf(out, static_cast<int32_t>(N), format, args);
    va_end(args);
    return length;
}
