// Win32 backend of threads, processes, the environment block and structured exceptions.
#include <atomic>
#include <windows.h>

#include "vorl0/os/os.h"

namespace os
{
namespace
{

// The block's self pointer; read directly, as the header's intrinsic trips array-bounds warnings.
char* TebBytes()
{
    char* teb;
    asm("movq %%gs:0x30, %0" : "=r"(teb));
    return teb;
}

// The code a RaiseHandledException of this thread is raising, plus one (0: none), in a TLS slot.
// The handler sees every thread's exceptions while it is installed and continues only that one;
// a slot read allocates nothing, where a thread_local (emulated on this target) would allocate on a
// thread's first touch, inside the handler of whatever fault that thread took.
std::atomic<DWORD> g_nRaiseSlot{TLS_OUT_OF_INDEXES};

LONG CALLBACK ContinueRaisedException(EXCEPTION_POINTERS* pointers)
{
    const DWORD slot = g_nRaiseSlot.load(std::memory_order_acquire);
    if (slot == TLS_OUT_OF_INDEXES)
        return EXCEPTION_CONTINUE_SEARCH;
    const DWORD lastError = ::GetLastError(); // a slot read clears it; the faulting code may need it
    const uintptr_t raising = reinterpret_cast<uintptr_t>(::TlsGetValue(slot));
    ::SetLastError(lastError);
    return raising == uintptr_t{pointers->ExceptionRecord->ExceptionCode} + 1 ? EXCEPTION_CONTINUE_EXECUTION
                                                                              : EXCEPTION_CONTINUE_SEARCH;
}
} // namespace

static_assert(offsetof(NT_TIB, ExceptionList) == offsetof(TebHead, m_ExceptionList));
static_assert(offsetof(NT_TIB, StackBase) == offsetof(TebHead, m_StackBase));
static_assert(offsetof(NT_TIB, StackLimit) == offsetof(TebHead, m_StackLimit));

WaitHandle GetCurrentThreadPseudoHandle()
{
    return ::GetCurrentThread();
}

namespace backend
{
WaitHandle DuplicateCurrentThreadHandle()
{
    HANDLE handle = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &handle, 0,
                           TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return handle;
}
} // namespace backend

WaitHandle OpenThread(uint32_t osId)
{
    return ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, osId);
}

bool GetExitCodeThread(WaitHandle thread, uint32_t* exitCode)
{
    DWORD code = 0;
    if (!::GetExitCodeThread(thread, &code))
        return false;
    *exitCode = code;
    return true;
}

bool SetThreadPriority(WaitHandle thread, int priority)
{
    return ::SetThreadPriority(thread, priority) != 0;
}

int GetThreadPriority(WaitHandle thread)
{
    return ::GetThreadPriority(thread);
}

uint32_t SuspendThread(WaitHandle thread)
{
    return ::SuspendThread(thread);
}

uint32_t ResumeThread(WaitHandle thread)
{
    return ::ResumeThread(thread);
}

void RaiseHandledException(uint32_t code, uint32_t argCount, const uint64_t* args)
{
    static const DWORD s_nSlot = []
    {
        const DWORD slot = ::TlsAlloc();
        g_nRaiseSlot.store(slot, std::memory_order_release);
        return slot;
    }();
    if (s_nSlot == TLS_OUT_OF_INDEXES)
        return; // the handler could not tell this raise, and unhandled it would end the process
    void* handler = ::AddVectoredExceptionHandler(0, &ContinueRaisedException);
    if (!handler)
        return;
    ::TlsSetValue(s_nSlot, reinterpret_cast<void*>(uintptr_t{code} + 1));
    ::RaiseException(code, 0, argCount, reinterpret_cast<const ULONG_PTR*>(args));
    ::TlsSetValue(s_nSlot, nullptr);
    ::RemoveVectoredExceptionHandler(handler);
}

WaitHandle OpenProcess(uint32_t processId, uint32_t access)
{
    return ::OpenProcess(access, FALSE, processId);
}

TebHead* GetTeb()
{
    return reinterpret_cast<TebHead*>(TebBytes());
}

void ReadTebDeallocation(uint64_t* deallocationStack, uint32_t* guaranteedStackBytes)
{
    *deallocationStack = *reinterpret_cast<uint64_t*>(TebBytes() + kTebDeallocationStack);
    *guaranteedStackBytes = *reinterpret_cast<uint32_t*>(TebBytes() + kTebGuaranteedStackBytes);
}

void WriteTebDeallocation(uint64_t deallocationStack, uint32_t guaranteedStackBytes)
{
    *reinterpret_cast<uint64_t*>(TebBytes() + kTebDeallocationStack) = deallocationStack;
    *reinterpret_cast<uint32_t*>(TebBytes() + kTebGuaranteedStackBytes) = guaranteedStackBytes;
}

uint32_t ExceptionCodeOf(const void* record)
{
    return static_cast<const EXCEPTION_RECORD*>(record)->ExceptionCode;
}

bool IsExceptionNoncontinuable(const void* record)
{
    return (static_cast<const EXCEPTION_RECORD*>(record)->ExceptionFlags & EXCEPTION_NONCONTINUABLE) != 0;
}

int32_t UnhandledExceptionFilter(ExceptionPointers* pointers)
{
    static_assert(sizeof(ExceptionPointers) == sizeof(EXCEPTION_POINTERS));
    return ::UnhandledExceptionFilter(reinterpret_cast<EXCEPTION_POINTERS*>(pointers));
}

namespace backend
{

WaitHandle CreateThread(uint32_t stackSize, uint32_t (*entry)(void*), void* arg, uint32_t* outOsId)
{
    DWORD osId = 0;
    HANDLE thread = ::CreateThread(nullptr, stackSize, reinterpret_cast<LPTHREAD_START_ROUTINE>(entry), arg,
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, &osId);
    if (thread && outOsId)
        *outOsId = osId;
    return thread;
}

} // namespace backend
} // namespace os
