// Stack switching: run a function as the first frame of another stack, and save the current
// context to resume a saved one, keeping the thread's stack bounds (the environment block's
// StackBase and StackLimit, DeallocationStack and GuaranteedStackBytes) in step with the stacks
// in use. Per thread and lock-free; a suspended stack may be resumed by another thread.
//
// Return rule: a function that returns at the bottom of its stack returns into the context that
// most recently switched into that stack from outside its chain (the switch's call then returns
// the function's result), or into Fiber_CallOnStack when nothing did.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorl0/vorl0_api.h"

struct ThreadRecord_t;
struct FiberContextFrame_t;

// One stack in use on a thread. A new stack's header fills the top FIBER_STACK_HEADER_BYTES below
// its 16-byte-aligned high bound; a thread's native header (describing its own stack) comes from
// the allocator.
struct FiberStackHeader_t
{
    // The context that last switched into this stack and its resume point: a frame-pointer /
    // return-address pair through which a stack walker steps from the stack's first frame back
    // to the switcher.
    FiberContextFrame_t* m_pSwitcherFrame;
    void* m_pResumePoint;
    uint64_t
        m_HomeArea[4]; // of the first call on the stack; a native header keeps the exception-list word in [0]
    uint64_t m_nLow;
    uint64_t m_nHigh;
    FiberContextFrame_t* m_pOuterFrame;     // through which this stack was entered; null outermost
    FiberContextFrame_t* m_pSuspendedFrame; // where this stack was left; null while it runs
    uint8_t m_nFlags;                       // FIBER_STACK_NATIVE
    // Native headers only: the thread's own values, read at attach.
    uint64_t m_nDeallocationStack;
    uint32_t m_nGuaranteedStackBytes;
#if !defined(_WIN32)
    // Sanitizer bookkeeping of the host.
    void* m_pTsanFiber;
    void* m_pAsanFakeStack;
#endif
};

enum : uint8_t
{
    FIBER_STACK_NATIVE = 1,
};

// A saved context, built on the stack of the code that switches; both switch routines build and
// consume this layout.
struct FiberContextFrame_t
{
    FiberStackHeader_t* m_pLeftHeader;    // the stack being left
    FiberStackHeader_t* m_pEnteredHeader; // the stack being entered
    uint64_t m_nFlags;                    // FIBER_FRAME_NO_RESUME_SLOT
    uint64_t m_nSavedStackLimit;
    uint64_t m_nSavedStackBase;
#if defined(_WIN32)
    uint8_t m_Xmm[10][16]; // xmm6..xmm15
    uint64_t m_R12, m_R13, m_R14, m_R15, m_Rbx, m_Rsi, m_Rdi, m_Rbp;
#else
    uint32_t m_nMxcsr;
    uint16_t m_nX87ControlWord;
    uint16_t m_nPad0;
    uint64_t m_nPad1;
    uint64_t m_R12, m_R13, m_R14, m_R15, m_Rbx, m_Rbp;
#endif
    void* m_pReturnAddress;
};

enum : uint64_t
{
    FIBER_FRAME_NO_RESUME_SLOT = 1,
};

#if defined(_WIN32)
inline constexpr size_t FIBER_STACK_HEADER_BYTES = 96;
#else
inline constexpr size_t FIBER_STACK_HEADER_BYTES = 128;
#endif

struct FiberStackDesc_t
{
    uint64_t m_nLow;
    uint64_t m_nHigh; // used aligned down to 16 bytes
};

using FiberStackFunc_t = uint64_t (*)(void* arg);

// Called from the switch routines and the trampoline, which are assembly kept inside the module
// that carries them.
extern "C"
{
    // Bookkeeping of the switch routines: entering the frame's entered header, and leaving header
    // when its first function returned.
    VORL0_API void Fiber_UpdateTebStack(FiberContextFrame_t* frame);
    VORL0_API void Fiber_ActivateRecord(FiberStackHeader_t* header);

    // The exception handler of the trampoline frame: offers the exception to the process's
    // unhandled-exception filter. Its answer 1 ends the process with the exception code, -1
    // continues a continuable exception, 0 goes on searching outer frames.
    VORL0_API int32_t Fiber_EntryExceptionFilter(void* exceptionRecord, void* establisherFrame, void* context,
                                                 void* dispatcherContext);
}

// Writes the hull of header's chain into DeallocationStack and GuaranteedStackBytes.
VORL0_API void Fiber_ComputeStackBounds(FiberStackHeader_t* header);

// The thread hook: attach makes the native header (if missing) current; detach frees it.
VORL0_API void FiberStack_OnThreadAttachDetach(ThreadRecord_t* record, bool attach);

// The calling thread's current and native stack headers (null until its first attach or switch).
VORL0_API FiberStackHeader_t* FiberStack_GetCurrentHeader();
VORL0_API FiberStackHeader_t* FiberStack_GetNativeHeader();
