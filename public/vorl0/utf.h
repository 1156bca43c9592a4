// UTF-8 <-> UTF-16 conversion, one code point at a time. A code point is valid below 0x110000,
// outside the surrogates, outside U+FDD0..U+FDEF, and with its low 16 bits below 0xFFFE; UTF-8
// must also use its shortest form. Invalid input becomes '?', is skipped, or fails the call.
// Sizes are in bytes in both directions and count the terminator.
#pragma once

#include <cstdint>

#include "vorl0/vorl0_api.h"

// Conversion flags. Without skip or fail, each invalid sequence becomes '?'. Other bits are
// ignored.
inline constexpr uint32_t kUtfSkipInvalid = 1;  // drop invalid sequences; wins over fail
inline constexpr uint32_t kUtfFailInvalid = 2;  // an invalid sequence empties the output, result 0
inline constexpr uint32_t kUtfReportNeeded = 8; // out of room: keep what fits, return the full need

extern "C"
{
    // Decodes one code point and returns the bytes consumed (0 for the terminator still counts
    // 1). An invalid sequence gives '?' and *invalid = true; broken sequences consume the bytes
    // read up to the fault. Never reads past a terminator. A pair of encoded surrogates
    // (6 bytes) decodes to the supplementary code point.
    VORL0_API int32_t DecodeUTF8CodePoint(const char* p, uint32_t* codePoint, bool* invalid);

    // Decodes one code point and returns the units consumed: 2 for a surrogate pair, else 1.
    VORL0_API int32_t DecodeUTF16CodePoint(const char16_t* p, uint32_t* codePoint, bool* invalid);

    // Terminated UTF-8 to UTF-16. With dst: the bytes written including the terminator, or 0.
    // With dst null: the bytes needed. A null src writes an empty string and returns 0; a
    // dstBytes below 2 returns 0 without writing. With kUtfReportNeeded, a cut conversion keeps
    // what fits and returns the size the whole text needs.
    VORL0_API int32_t Str_UTF8ToUTF16(const char* src, char16_t* dst, int32_t dstBytes, uint32_t flags);

    // Exactly nCodePoints code points of UTF-16 to UTF-8 (a pair counts once; a terminator unit
    // inside the range is converted too). Results as above, with dstBytes below 1 returning 0.
    VORL0_API int32_t Str_UTF16ToUTF8Impl(const char16_t* src, int32_t nCodePoints, char* dst,
                                          int32_t dstBytes, uint32_t flags);
}
