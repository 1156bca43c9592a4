// Fuzz inputs as terminated text in an exactly sized heap block, so that a read past the
// terminator is caught by the address sanitizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The bytes up to the first zero, then the terminator; free with std::free. length (when
// given) receives the text's length.
inline char* TerminatedCopy(const uint8_t* data, size_t size, size_t* length = nullptr)
{
    size_t used = 0;
    while (used < size && data[used])
        ++used;
    char* text = static_cast<char*>(std::malloc(used + 1));
    if (used)
        std::memcpy(text, data, used);
    text[used] = '\0';
    if (length)
        *length = used;
    return text;
}
