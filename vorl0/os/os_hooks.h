// Effects that tests observe or replace. Defaults are the real backend; production code calls
// the os:: function, which goes through this table. Only tests write it.
#pragma once

#include <cstdint>

#include "vorl0/os/os_cpu.h"

namespace os
{

struct Hooks
{
    int (*ShowMessageBox)(const char* text, const char* caption, uint32_t flags);
    bool (*IsDebuggerPresent)();
    void (*DebugBreak)();
    void (*DebuggerOutput)(const char* text);
    int64_t (*QueryTickFrequency)();
    uint64_t (*QueryTickCounter)();
    int64_t (*GetCalendarTime)();
    bool (*QueryUserName)(char* buffer, uint32_t* size);
    void (*Sleep)(uint32_t ms);
    int (*GetCurrentThreadPriority)();
    uint32_t (*BeginTimerPeriod)(uint32_t periodMs);
    uint32_t (*GetWorkingDirectory)(char16_t* buffer, uint32_t capacity);
    void (*RaiseAccessFault)(uint32_t value, const char* note);
    bool (*StartProcess)(const char* commandLine, uint32_t style, uint32_t waitMs);
    void* (*VirtualAlloc)(void* address, uint64_t size, uint32_t type, uint32_t protection);
    bool (*GetConsoleInfo)(uint16_t* attributes, int16_t* cursorColumn);
    bool (*SetConsoleTextAttributes)(uint16_t attributes);
    uint32_t (*EventWriteTransfer)(uint64_t handle, const void* descriptor, const void* activityId,
                                   const void* relatedActivityId, uint32_t count, const void* data);
    // The processor, affinity and the system's processor records (os_cpu.h).
    void (*Cpuid)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
    uint64_t (*ReadEnabledStateMask)();
    uint64_t (*ReadTimeStampCounter)();
    uint32_t (*GetProcessorCount)();
    bool (*GetProcessAffinityMask)(uint64_t* processMask, uint64_t* systemMask);
    bool (*SetProcessAffinityMask)(uint64_t mask);
    uint64_t (*SetThreadAffinityMask)(uint64_t mask);
    ProcessorInformationQuery (*FindProcessorInformationExQuery)();
    ProcessorInformationQuery (*FindProcessorInformationQuery)();
    void* (*CreateThread)(uint32_t stackSize, uint32_t (*entry)(void*), void* arg, uint32_t* outOsId);
    void* (*CreateEventObject)(bool manualReset, bool initialState);
    void* (*DuplicateCurrentThreadHandle)();
};

// Constant-initialised, so it is usable from the first static initialiser on.
extern Hooks g_Hooks;

// The backend's own implementations, for tests that wrap or restore them.
extern const Hooks kDefaultHooks;

} // namespace os
