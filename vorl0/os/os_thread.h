// Threads, processes, the thread environment block's stack fields and the exception services that
// stack switching leans on. On win64 these are the kernel's own; the host gives thread handles as
// the waitable objects of os_sync.h (signalled when the thread ends), a per-thread stand-in for the
// environment block's stack fields, and no structured exceptions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorl0/os/os_sync.h"

namespace os
{

enum : uint32_t
{
    kStillActive = 259,
    kThreadNameException = 0x406D1388,

    // OpenProcess access rights.
    kProcessTerminate = 0x0001,
    kProcessCreateThread = 0x0002,
    kProcessVmOperation = 0x0008,
    kProcessVmRead = 0x0010,
    kProcessVmWrite = 0x0020,
    kProcessDupHandle = 0x0040,
    kProcessSetInformation = 0x0200,
    kProcessQueryInformation = 0x0400,
    kProcessSuspendResume = 0x0800,
    kSynchronize = 0x00100000,
};

// The calling thread's pseudo handle (GetCurrentThread): valid only on the calling thread, never
// closed, never a record's handle.
WaitHandle GetCurrentThreadPseudoHandle();

// CreateThread(no security, stackSize, entry, arg, STACK_SIZE_PARAM_IS_A_RESERVATION, outOsId),
// through the hook table: stackSize is a reservation, 0 the executable's default. The handle is signalled
// when the thread has ended; null on failure. The host reserves at least 1 MB, as its sanitizers need deep
// frames.
WaitHandle CreateThread(uint32_t stackSize, uint32_t (*entry)(void*), void* arg, uint32_t* outOsId);

// DuplicateHandle(this process, GetCurrentThread(), this process, out, 0, TRUE, SAME_ACCESS),
// through the hook table: a real handle to the calling thread, or null.
WaitHandle DuplicateCurrentThreadHandle();

// OpenThread(THREAD_QUERY_INFORMATION, FALSE, osId): null when no such thread is running (the host
// knows only threads of this process).
WaitHandle OpenThread(uint32_t osId);

// GetExitCodeThread: kStillActive until the thread has ended.
bool GetExitCodeThread(WaitHandle thread, uint32_t* exitCode);

// SetThreadPriority / GetThreadPriority (-2..2 normal range). The host cannot change a thread's
// priority without privileges: it remembers the value, which GetCurrentThreadPriority then answers.
bool SetThreadPriority(WaitHandle thread, int priority);
int GetThreadPriority(WaitHandle thread);

// SuspendThread / ResumeThread: the previous suspend count, or 0xFFFFFFFF on failure. The host
// cannot stop a thread from outside: a suspension takes hold when the thread next returns from a
// wait or a sleep of this layer, and holds it there until resumed.
uint32_t SuspendThread(WaitHandle thread);
uint32_t ResumeThread(WaitHandle thread);

// The shape of kernel32's SetThreadDescription. The host has no kernel32: its module layer finds
// a stand-in "kernel32.dll" whose SetThreadDescription names the thread for the OS with at most 15
// bytes of UTF-8, cut at a character boundary.
using SetThreadDescriptionFn = int32_t (*)(WaitHandle thread, const char16_t* description);

// RaiseException(code, 0, argCount, args) with a vectored handler, added last for the time of the
// call, that continues execution for the exception this call raises, whatever its code, and for
// no other: an attached debugger and any earlier vectored handler see it first. Nothing on the
// host, which has no such convention.
void RaiseHandledException(uint32_t code, uint32_t argCount, const uint64_t* args);

// ---- processes ------------------------------------------------------------------

// OpenProcess(access, FALSE, processId): null on failure, with the error in GetLastError. The host
// checks that the process exists (87 when it does not) and gives a handle that can only be closed.
WaitHandle OpenProcess(uint32_t processId, uint32_t access);

// ---- thread environment block -------------------------------------------------------

// The head of the environment block: the same three words on both targets.
struct TebHead
{
    uint64_t m_ExceptionList;
    uint64_t m_StackBase;  // one past the highest address of the stack in use
    uint64_t m_StackLimit; // its lowest committed address
};

// NtCurrentTeb (its self pointer). The host's stand-in is per thread, filled from the thread's
// real stack on first use (StackLimit = DeallocationStack = the lowest address of the mapping,
// GuaranteedStackBytes 0).
TebHead* GetTeb();

// Offsets of the x64 environment block's stack bookkeeping beyond NT_TIB.
inline constexpr size_t kTebDeallocationStack = 0x1478;
inline constexpr size_t kTebGuaranteedStackBytes = 0x1748;

// DeallocationStack and GuaranteedStackBytes of the calling thread's block.
void ReadTebDeallocation(uint64_t* deallocationStack, uint32_t* guaranteedStackBytes);
void WriteTebDeallocation(uint64_t deallocationStack, uint32_t guaranteedStackBytes);

// WriteTebDeallocation for a writer on every stack switch: inline, and on the host only for a
// thread whose stand-in is already filled (any of the calls above fills it).
#if defined(_WIN32)
inline void WriteTebDeallocationFast(uint64_t deallocationStack, uint32_t guaranteedStackBytes)
{
    asm volatile("movq %0, %%gs:%c1" : : "r"(deallocationStack), "i"(kTebDeallocationStack) : "memory");
    asm volatile("movl %0, %%gs:%c1" : : "r"(guaranteedStackBytes), "i"(kTebGuaranteedStackBytes) : "memory");
}
#else
struct HostTeb
{
    TebHead m_Head;
    uint64_t m_Reserved[3];
    HostTeb* m_pSelf;
    uint64_t m_DeallocationStack;
    uint32_t m_GuaranteedStackBytes;
};
} // namespace os
extern "C" __attribute__((tls_model("initial-exec"))) constinit thread_local os::HostTeb vorl0_HostTeb;
namespace os
{
inline void WriteTebDeallocationFast(uint64_t deallocationStack, uint32_t guaranteedStackBytes)
{
    vorl0_HostTeb.m_DeallocationStack = deallocationStack;
    vorl0_HostTeb.m_GuaranteedStackBytes = guaranteedStackBytes;
}
#endif

// The exception-list word reads end-of-chain while a thread runs on a stack of its own making:
// wine's dispatcher otherwise runs the frames it chained on the thread's first stack before any
// frame of the other stack. The host has no such word.
#if defined(_WIN32)
inline constexpr bool kHasExceptionList = true;
#else
inline constexpr bool kHasExceptionList = false;
#endif
inline constexpr uint64_t kExceptionListEnd = ~0ull;

// ---- structured exceptions ------------------------------------------------------------

enum : int32_t
{
    kExceptionContinueExecution = 0,
    kExceptionContinueSearch = 1,

    // Answers of UnhandledExceptionFilter.
    kFilterExecuteHandler = 1,
    kFilterContinueSearch = 0,
    kFilterContinueExecution = -1,
};

// EXCEPTION_POINTERS: {EXCEPTION_RECORD*, CONTEXT*}.
struct ExceptionPointers
{
    void* m_pRecord;
    void* m_pContext;
};

uint32_t ExceptionCodeOf(const void* record);
// EXCEPTION_NONCONTINUABLE (bit 0 of the record's flags).
bool IsExceptionNoncontinuable(const void* record);

// UnhandledExceptionFilter. The host has no process filter: it answers kFilterContinueSearch.
int32_t UnhandledExceptionFilter(ExceptionPointers* pointers);

} // namespace os
