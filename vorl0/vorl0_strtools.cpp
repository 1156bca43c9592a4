#include "vorl0/strtools.h"

#include <cstdio>

int32_t Str_vsnprintf(char* buffer, int32_t size, const char* format, va_list args)
{
    if (!buffer || size < 1)
        return 0;
    const int length = std::vsnprintf(buffer, static_cast<size_t>(size), format, args);
    if (length < 0)
    {
        buffer[0] = '\0';
        return 0;
    }
    if (length >= size)
    {
        buffer[size - 1] = '\0';
        return size - 1;
    }
    return length;
}

int32_t Str_snprintf(char* buffer, int32_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int32_t length = Str_vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}
