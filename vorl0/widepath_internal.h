// The path buffers' free list, for the platform sources and the tests that count its buffers.
#pragma once

#include "vorl0/widepath.h"

// The free list of path buffers, an ordered static released with CTSListBase::Purge.
extern CTSListBase::Global_t g_WidePathBufferList;
