// The logging system's insides beyond its class, read by its tests.
#pragma once

#include "vorl0/logging.h"

struct LoggingSystemInternals
{
    static CThreadRecursiveMutex& SpewLock(CLoggingSystem& system) { return system.m_SpewLock; }
};
