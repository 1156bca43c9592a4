// TEMPORARY: the thread code's Process_Open, which the minidump writer calls, until it lands.
// Removed when it does.
#pragma once

#include <cstdint>

#include "vorl0/threadtools.h"

uint32_t Process_Open(uint32_t processId, uint32_t accessFlags, HANDLE* out);
