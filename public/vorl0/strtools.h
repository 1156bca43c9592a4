// String tools: bounded formatting.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "vorl0/vorl0_api.h"

// Always terminated. Returns the length written, or size - 1 when the text was cut. A runtime
// formatting error leaves an empty string and returns 0. A size below 1 writes nothing.
int32_t Str_snprintf(char* buffer, int32_t size, const char* format, ...) VORL0_PRINTF(3, 4);
int32_t Str_vsnprintf(char* buffer, int32_t size, const char* format, va_list args);
