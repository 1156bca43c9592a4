/*
 * Routes operating-system calls through one process-wide table of function pointers, g_Hooks,
 * which starts as kDefaultHooks pointing at the backend functions. Each os:: function here passes
 * its arguments to the matching table entry and returns that entry's result unchanged. Replacing
 * an entry therefore redirects every caller of that function without changing them.
 * RaiseAccessFault is the only forwarder that does more than forward.
 */
#include "vorl0/os/os.h"
#include "vorl0/os/os_cpu.h"
#include "vorl0/os/os_hooks.h"
#include "vorl0/os/os_path.h"
#include "vorl0/os/os_sync.h"
#include "vorl0/os/os_system.h"

namespace os
{
namespace backend
{
// The platform implementations that the default table points at. Each takes the same parameters
// and returns the same type as the os:: function of the same name, since each initialises a
// function-pointer member of Hooks.
int ShowMessageBox(const char* text, const char* caption, uint32_t flags);
bool IsDebuggerPresent();
void DebugBreak();
void DebuggerOutput(const char* text);
int64_t QueryTickFrequency();
uint64_t QueryTickCounter();
int64_t GetCalendarTime();
bool QueryUserName(char* buffer, uint32_t* size);
void Sleep(uint32_t ms);
int GetCurrentThreadPriority();
uint32_t BeginTimerPeriod(uint32_t periodMs);
uint32_t GetWorkingDirectory(char16_t* buffer, uint32_t capacity);
// Declared [[noreturn]] so the forwarder can end with a call to it and keep its own [[noreturn]]
// promise.
[[noreturn]] void RaiseAccessFault(uint32_t value, const char* note);
bool StartProcess(const char* commandLine, uint32_t style, uint32_t waitMs);
void* VirtualAlloc(void* address, uint64_t size, uint32_t type, uint32_t protection);
bool GetConsoleInfo(uint16_t* attributes, int16_t* cursorColumn);
bool SetConsoleTextAttributes(uint16_t attributes);
uint32_t EventWriteTransfer(uint64_t handle, const void* descriptor, const void* activityId,
                            const void* relatedActivityId, uint32_t count, const void* data);
void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
uint64_t ReadEnabledStateMask();
uint64_t ReadTimeStampCounter();
uint32_t GetProcessorCount();
bool GetProcessAffinityMask(uint64_t* processMask, uint64_t* systemMask);
bool SetProcessAffinityMask(uint64_t mask);
uint64_t SetThreadAffinityMask(uint64_t mask);
// These two return a query function, not the records themselves. A null result means the system
// lacks that call.
ProcessorInformationQuery FindProcessorInformationExQuery();
ProcessorInformationQuery FindProcessorInformationQuery();
WaitHandle CreateThread(uint32_t stackSize, uint32_t (*entry)(void*), void* arg, uint32_t* outOsId);
WaitHandle CreateEventObject(bool manualReset, bool initialState);
WaitHandle DuplicateCurrentThreadHandle();
} // namespace backend

// The entries are listed in the member order of Hooks, because aggregate initialisation assigns
// them by position. A misplaced entry of the same type would compile and silently swap two calls.
// Assigning this constant back to g_Hooks restores every entry to its backend.
constexpr Hooks kDefaultHooks = {
    &backend::ShowMessageBox,
    &backend::IsDebuggerPresent,
    &backend::DebugBreak,
    &backend::DebuggerOutput,
    &backend::QueryTickFrequency,
    &backend::QueryTickCounter,
    &backend::GetCalendarTime,
    &backend::QueryUserName,
    &backend::Sleep,
    &backend::GetCurrentThreadPriority,
    &backend::BeginTimerPeriod,
    &backend::GetWorkingDirectory,
    &backend::RaiseAccessFault,
    &backend::StartProcess,
    &backend::VirtualAlloc,
    &backend::GetConsoleInfo,
    &backend::SetConsoleTextAttributes,
    &backend::EventWriteTransfer,
    &backend::Cpuid,
    &backend::ReadEnabledStateMask,
    &backend::ReadTimeStampCounter,
    &backend::GetProcessorCount,
    &backend::GetProcessAffinityMask,
    &backend::SetProcessAffinityMask,
    &backend::SetThreadAffinityMask,
    &backend::FindProcessorInformationExQuery,
    &backend::FindProcessorInformationQuery,
    &backend::CreateThread,
    &backend::CreateEventObject,
    &backend::DuplicateCurrentThreadHandle,
};
// constinit fills the table at compile time. An os:: call made while another file's statics are
// being initialised therefore already finds valid pointers, whatever the initialisation order.
constinit Hooks g_Hooks = kDefaultHooks;

int ShowMessageBox(const char* text, const char* caption, uint32_t flags)
{
    // The entry is read at each call, so a replaced hook takes effect from the next call on.
    return g_Hooks.ShowMessageBox(text, caption, flags);
}

bool IsDebuggerPresent()
{
    return g_Hooks.IsDebuggerPresent();
}

void DebugBreak()
{
    g_Hooks.DebugBreak();
}

void DebuggerOutput(const char* text)
{
    g_Hooks.DebuggerOutput(text);
}

int64_t QueryTickFrequency()
{
    return g_Hooks.QueryTickFrequency();
}

uint64_t QueryTickCounter()
{
    return g_Hooks.QueryTickCounter();
}

int64_t GetCalendarTime()
{
    return g_Hooks.GetCalendarTime();
}

bool QueryUserName(char* buffer, uint32_t* size)
{
    return g_Hooks.QueryUserName(buffer, size);
}

void Sleep(uint32_t ms)
{
    g_Hooks.Sleep(ms);
}

int GetCurrentThreadPriority()
{
    return g_Hooks.GetCurrentThreadPriority();
}

uint32_t BeginTimerPeriod(uint32_t periodMs)
{
    return g_Hooks.BeginTimerPeriod(periodMs);
}

uint32_t GetWorkingDirectory(char16_t* buffer, uint32_t capacity)
{
    return g_Hooks.GetWorkingDirectory(buffer, capacity);
}

void RaiseAccessFault(uint32_t value, const char* note)
{
    // The hook may return instead of faulting.
    g_Hooks.RaiseAccessFault(value, note);
    // When it does, the backend raises the real fault, so this function never returns, as its
    // [[noreturn]] declaration requires.
    backend::RaiseAccessFault(value, note);
}

bool StartProcess(const char* commandLine, uint32_t style, uint32_t waitMs)
{
    return g_Hooks.StartProcess(commandLine, style, waitMs);
}

void* VirtualAlloc(void* address, uint64_t size, uint32_t type, uint32_t protection)
{
    return g_Hooks.VirtualAlloc(address, size, type, protection);
}

bool GetConsoleInfo(uint16_t* attributes, int16_t* cursorColumn)
{
    return g_Hooks.GetConsoleInfo(attributes, cursorColumn);
}

bool SetConsoleTextAttributes(uint16_t attributes)
{
    return g_Hooks.SetConsoleTextAttributes(attributes);
}

uint32_t EventWriteTransfer(uint64_t handle, const void* descriptor, const void* activityId,
                            const void* relatedActivityId, uint32_t count, const void* data)
{
    // The descriptor and data pointers pass through untouched. Their layouts are the system's
    // EVENT_DESCRIPTOR and EVENT_DATA_DESCRIPTOR, which this layer never reads.
    return g_Hooks.EventWriteTransfer(handle, descriptor, activityId, relatedActivityId, count, data);
}

void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
    g_Hooks.Cpuid(leaf, subleaf, regs);
}

uint64_t ReadEnabledStateMask()
{
    return g_Hooks.ReadEnabledStateMask();
}

uint64_t ReadTimeStampCounter()
{
    return g_Hooks.ReadTimeStampCounter();
}

uint32_t GetProcessorCount()
{
    return g_Hooks.GetProcessorCount();
}

bool GetProcessAffinityMask(uint64_t* processMask, uint64_t* systemMask)
{
    return g_Hooks.GetProcessAffinityMask(processMask, systemMask);
}

bool SetProcessAffinityMask(uint64_t mask)
{
    return g_Hooks.SetProcessAffinityMask(mask);
}

uint64_t SetThreadAffinityMask(uint64_t mask)
{
    return g_Hooks.SetThreadAffinityMask(mask);
}

ProcessorInformationQuery FindProcessorInformationExQuery()
{
    // Hands back whatever query the hook supplies. Callers must test it for null before calling
    // it, since the default backend returns null when the system has no such function.
    return g_Hooks.FindProcessorInformationExQuery();
}

ProcessorInformationQuery FindProcessorInformationQuery()
{
    return g_Hooks.FindProcessorInformationQuery();
}

WaitHandle CreateThread(uint32_t stackSize, uint32_t (*entry)(void*), void* arg, uint32_t* outOsId)
{
    return g_Hooks.CreateThread(stackSize, entry, arg, outOsId);
}

WaitHandle CreateEventObject(bool manualReset, bool initialState)
{
    return g_Hooks.CreateEventObject(manualReset, initialState);
}

WaitHandle DuplicateCurrentThreadHandle()
{
    // Returns a WaitHandle, the same type that CreateThread and CreateEventObject return.
    return g_Hooks.DuplicateCurrentThreadHandle();
}

} // namespace os
