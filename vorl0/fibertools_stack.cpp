// The bookkeeping behind the stack-switch routines (os/<abi>/fiber_switch_*.S): per thread, a chain
// of stack headers and context frames from which the environment block's stack fields are kept
// in step with the stacks actually in use.
#include "vorl0/fibertools_stack.h"

#include <cstring>

#include "vorl0/memalloc.h"
#include "vorl0/memalloc_internal.h"
#include "vorl0/minidump.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/startup_rows.h"
#include "vorl0/threadtools_thread.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

static_assert(offsetof(FiberStackHeader_t, m_pResumePoint) == 8);
static_assert(offsetof(FiberStackHeader_t, m_HomeArea) == 16);
static_assert(offsetof(FiberStackHeader_t, m_nLow) == 48);
static_assert(offsetof(FiberStackHeader_t, m_nHigh) == 56);
static_assert(offsetof(FiberStackHeader_t, m_pOuterFrame) == 64);
static_assert(offsetof(FiberStackHeader_t, m_pSuspendedFrame) == 72);
static_assert(offsetof(FiberStackHeader_t, m_nFlags) == 80);
static_assert(offsetof(FiberStackHeader_t, m_nDeallocationStack) == 88);
static_assert(offsetof(FiberStackHeader_t, m_nGuaranteedStackBytes) == 96);
static_assert(sizeof(FiberStackHeader_t) <= FIBER_STACK_HEADER_BYTES + 8);
static_assert(offsetof(FiberContextFrame_t, m_nSavedStackLimit) == 24);
static_assert(offsetof(FiberContextFrame_t, m_nSavedStackBase) == 32);
#if defined(_WIN32)
static_assert(offsetof(FiberContextFrame_t, m_R12) == 200);
static_assert(offsetof(FiberContextFrame_t, m_pReturnAddress) == 264);
#else
static_assert(offsetof(FiberStackHeader_t, m_pTsanFiber) == 104);
static_assert(offsetof(FiberStackHeader_t, m_pAsanFakeStack) == 112);
static_assert(sizeof(FiberStackHeader_t) <= FIBER_STACK_HEADER_BYTES);
static_assert(offsetof(FiberContextFrame_t, m_nMxcsr) == 40);
static_assert(offsetof(FiberContextFrame_t, m_R12) == 56);
static_assert(offsetof(FiberContextFrame_t, m_pReturnAddress) == 104);
#endif

#if defined(_WIN32)
#define VORL0_FAST_TLS
#else
#define VORL0_FAST_TLS __attribute__((tls_model("initial-exec")))
#endif

namespace
{

// The stack the thread runs on now and the one describing its own stack. One thread-local, so
// mingw's emulated TLS costs one lookup per call.
struct ThreadStackState
{
    FiberStackHeader_t* m_pCurrent;
    FiberStackHeader_t* m_pNative;
};
VORL0_FAST_TLS thread_local ThreadStackState t_Stack = {};

// A thread that switches without a record never sees the detach hook: its native header goes
// with the thread.
struct NativeHeaderOwner
{
    ~NativeHeaderOwner()
    {
        ThreadStackState& state = t_Stack;
        if (FiberStackHeader_t* native = state.m_pNative)
        {
            if (state.m_pCurrent == native)
                state.m_pCurrent = nullptr;
            state.m_pNative = nullptr;
            Allocator()->Free(native);
        }
    }
};
thread_local NativeHeaderOwner t_NativeHeaderOwner;

// The bounds come from the caller: on the first switch the environment block may already
// describe the stack being entered.
FiberStackHeader_t* CreateNativeHeader(ThreadStackState& state, uint64_t stackLimit, uint64_t stackBase)
{
    static_cast<void>(&t_NativeHeaderOwner);
    // Made in a thread hook or in the middle of a switch, neither of which can fail.
    auto* header = static_cast<FiberStackHeader_t*>(MemAlloc_AllocOrReport(sizeof(FiberStackHeader_t)));
    std::memset(header, 0, sizeof(*header));
    header->m_nLow = stackLimit;
    header->m_nHigh = stackBase;
    PlatTebStackFields_t fields;
    Plat_SwapTebStackFields(false, &fields);
    header->m_nDeallocationStack = fields.m_DeallocationStack;
    header->m_nGuaranteedStackBytes = fields.m_GuaranteedStackBytes;
    header->m_nFlags = FIBER_STACK_NATIVE;
#if defined(__SANITIZE_THREAD__)
    header->m_pTsanFiber = __tsan_get_current_fiber();
#endif
    state.m_pNative = header;
    return header;
}

FiberStackHeader_t* EnsureNativeHeader(ThreadStackState& state, uint64_t stackLimit, uint64_t stackBase)
{
    return state.m_pNative ? state.m_pNative : CreateNativeHeader(state, stackLimit, stackBase);
}

// The exception-list word follows the thread between its own stack and the others.
void LeaveForForeignStack(FiberStackHeader_t* native)
{
    if constexpr (os::kHasExceptionList)
    {
        PlatTebHead_t* teb = Plat_GetTeb();
        native->m_HomeArea[0] = teb->m_ExceptionList;
        teb->m_ExceptionList = os::kExceptionListEnd;
    }
}

void ReturnToNativeStack(FiberStackHeader_t* native)
{
    if constexpr (os::kHasExceptionList)
        Plat_GetTeb()->m_ExceptionList = native->m_HomeArea[0];
}

void FollowExceptionChain(FiberStackHeader_t* left, FiberStackHeader_t* entered)
{
    const bool leftNative = (left->m_nFlags & FIBER_STACK_NATIVE) != 0;
    const bool enteredNative = (entered->m_nFlags & FIBER_STACK_NATIVE) != 0;
    if (leftNative && !enteredNative)
        LeaveForForeignStack(left);
    else if (!leftNative && enteredNative)
        ReturnToNativeStack(entered);
}

FiberStackHeader_t* NextHeaderOut(FiberContextFrame_t* frame)
{
    return frame ? frame->m_pLeftHeader : nullptr;
}

// The thread had no current stack: its native header, made now if missing.
__attribute__((noinline)) FiberStackHeader_t* FirstSwitch(ThreadStackState& state, FiberContextFrame_t* frame)
{
    if (frame->m_nSavedStackBase == 0)
    {
        // A first switch into a saved frame before the block was ever read: the frame took the
        // empty block's bounds.
        const PlatTebHead_t* teb = Plat_GetTeb();
        frame->m_nSavedStackLimit = teb->m_StackLimit;
        frame->m_nSavedStackBase = teb->m_StackBase;
    }
    return EnsureNativeHeader(state, frame->m_nSavedStackLimit, frame->m_nSavedStackBase);
}

} // namespace

FiberStackHeader_t* FiberStack_GetCurrentHeader()
{
    return t_Stack.m_pCurrent;
}

FiberStackHeader_t* FiberStack_GetNativeHeader()
{
    return t_Stack.m_pNative;
}

namespace
{
// Before the thread's native header exists (a hull computed for headers made by hand).
__attribute__((noinline, cold)) void WriteTebStackFields(uint64_t deallocationStack,
                                                         uint32_t guaranteedStackBytes)
{
    PlatTebStackFields_t fields = {deallocationStack, guaranteedStackBytes};
    Plat_SwapTebStackFields(true, &fields);
}

// The hull of the chain that starts at header: low and high are already folded over header and
// the frames before outer (the next frame out), end is the last header reached. knownNative: the
// thread's native header exists, so its block has been read (on the host, filled) and the fields
// can be written directly.
inline __attribute__((always_inline)) void FinishHull(FiberStackHeader_t* header, FiberStackHeader_t* end,
                                                      FiberContextFrame_t* outer, uint64_t low, uint64_t high,
                                                      bool knownNative)
{
    for (FiberContextFrame_t* frame = outer; frame;)
    {
        if (frame->m_nSavedStackLimit < low)
            low = frame->m_nSavedStackLimit;
        if (frame->m_nSavedStackBase > high)
            high = frame->m_nSavedStackBase;
        FiberStackHeader_t* outside = frame->m_pLeftHeader;
        if (!outside)
            break;
        end = outside;
        frame = outside->m_pOuterFrame;
    }
    FiberStackHeader_t* native = nullptr;
    if (end->m_nFlags & FIBER_STACK_NATIVE)
        native = end;
    else if (header->m_nFlags & FIBER_STACK_NATIVE)
        native = header;
    if (native)
    {
        if (native->m_nDeallocationStack < low)
            low = native->m_nDeallocationStack;
        if (native->m_nGuaranteedStackBytes == 0)
            high = 0;
        else if (native->m_nDeallocationStack + native->m_nGuaranteedStackBytes > high)
            high = native->m_nDeallocationStack + native->m_nGuaranteedStackBytes;
    }
    const uint32_t guaranteed =
        (high == 0 || high - low > 0xFFFFFFFFull) ? 0 : static_cast<uint32_t>(high - low);
    if (knownNative)
        os::WriteTebDeallocationFast(low, guaranteed);
    else
        WriteTebStackFields(low, guaranteed);
}

inline __attribute__((always_inline)) void ComputeStackBounds(bool knownNative, FiberStackHeader_t* header)
{
    FinishHull(header, header, header->m_pOuterFrame, header->m_nLow, header->m_nHigh, knownNative);
}
} // namespace

void Fiber_ComputeStackBounds(FiberStackHeader_t* header)
{
    ComputeStackBounds(t_Stack.m_pNative != nullptr, header);
}

void Fiber_UpdateTebStack(FiberContextFrame_t* frame)
{
    ThreadStackState& state = t_Stack;
    FiberStackHeader_t* entered = frame->m_pEnteredHeader;
    FiberStackHeader_t* left = state.m_pCurrent;
    if (__builtin_expect(!left, 0))
        left = FirstSwitch(state, frame);
    // Read ahead of the stores below (entered is never left): the loads need not wait for them.
    FiberContextFrame_t* const leftOuter = left->m_pOuterFrame;
    FiberContextFrame_t* const suspended = entered->m_pSuspendedFrame;
    FiberStackHeader_t* const inner = suspended ? suspended->m_pEnteredHeader : nullptr;
    state.m_pCurrent = entered;
    frame->m_pLeftHeader = left;
    left->m_pSuspendedFrame = frame;

    // Is entered on left's chain of outer stacks? Then this is a return outwards.
    FiberContextFrame_t* found = nullptr;
    for (FiberContextFrame_t* outer = leftOuter; outer;)
    {
        FiberStackHeader_t* outside = outer->m_pLeftHeader;
        if (!outside)
            break;
        if (outside == entered)
        {
            found = outer;
            break;
        }
        outer = outside->m_pOuterFrame;
    }

    if (found)
    {
        // Cut the chain at entered. The pair in entered's header stays: it belongs to whoever
        // switched into entered from outside, and entered's first function returns there.
        frame->m_pEnteredHeader = nullptr;
        for (FiberContextFrame_t* outer = leftOuter; outer;)
        {
            FiberStackHeader_t* outside = outer->m_pLeftHeader;
            if (!(outer->m_nFlags & FIBER_FRAME_NO_RESUME_SLOT))
            {
                if (outer->m_pEnteredHeader)
                    outer->m_pEnteredHeader->m_pOuterFrame = nullptr;
                outer->m_pEnteredHeader = nullptr;
            }
            if (outer == found || !outside)
                break;
            outer = outside->m_pOuterFrame;
        }
    }
    else
    {
        // A deeper stack: unhook entered from where it was last left, and hang it below this frame.
        if (inner)
        {
            inner->m_pSwitcherFrame = entered->m_pSwitcherFrame;
            inner->m_pResumePoint = entered->m_pResumePoint;
            inner->m_pOuterFrame = entered->m_pOuterFrame;
            FiberStackHeader_t* outside = NextHeaderOut(entered->m_pOuterFrame);
            if (outside && outside->m_pSuspendedFrame)
                outside->m_pSuspendedFrame->m_pEnteredHeader = inner;
        }
        // entered's switcher pair is rewritten by the switch routine right after this call.
        entered->m_pOuterFrame = frame;
        entered->m_pSuspendedFrame = nullptr;
        // The hull over entered, this frame (whose saved bounds are left's) and left's chain.
        const uint64_t limit = frame->m_nSavedStackLimit;
        const uint64_t base = frame->m_nSavedStackBase;
        FinishHull(entered, left, left->m_pOuterFrame, entered->m_nLow < limit ? entered->m_nLow : limit,
                   entered->m_nHigh > base ? entered->m_nHigh : base, true);
        FollowExceptionChain(left, entered);
        return;
    }
    entered->m_pSuspendedFrame = nullptr;
    ComputeStackBounds(true, entered);
    FollowExceptionChain(left, entered);
}

void Fiber_ActivateRecord(FiberStackHeader_t* header)
{
    FiberStackHeader_t* previous = NextHeaderOut(header->m_pOuterFrame);
    if (!previous)
        return;
    ThreadStackState& state = t_Stack;
    state.m_pCurrent = previous;
    ComputeStackBounds(state.m_pNative != nullptr, previous);
    previous->m_pSuspendedFrame = nullptr;
    FollowExceptionChain(header, previous);
}

void FiberStack_OnThreadAttachDetach(ThreadRecord_t*, bool attach)
{
    ThreadStackState& state = t_Stack;
    if (attach)
    {
        const PlatTebHead_t* teb = Plat_GetTeb();
        state.m_pCurrent = EnsureNativeHeader(state, teb->m_StackLimit, teb->m_StackBase);
        return;
    }
    FiberStackHeader_t* native = state.m_pNative;
    if (!native)
        return;
    if (state.m_pCurrent == native)
        state.m_pCurrent = nullptr;
    state.m_pNative = nullptr;
    Allocator()->Free(native);
}

int32_t Fiber_EntryExceptionFilter(void* exceptionRecord, void*, void* context, void*)
{
    os::ExceptionPointers pointers = {exceptionRecord, context};
    const int32_t answer = os::UnhandledExceptionFilter(&pointers);
    if (answer == os::kFilterContinueSearch)
        return os::kExceptionContinueSearch;
    // Continuing is for a continuable exception whose filter asked for it; "execute handler" has
    // no handler here to run, and re-running a faulting instruction would fault for ever.
    if (answer == os::kFilterContinueExecution && !os::IsExceptionNoncontinuable(exceptionRecord))
        return os::kExceptionContinueExecution;
    const uint32_t code = os::ExceptionCodeOf(exceptionRecord);
    MiniDumpExceptionHandler(code, &pointers, 2);
    Plat_EndProcess(code);
}

// The host's trampoline calls the first function through here: nothing above the first frame
// of a stack can catch an exception, so one that leaves it ends the process.
extern "C" uint64_t Fiber_RunFirstFrame(FiberStackFunc_t fn, void* arg) noexcept
{
    return fn(arg);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Called by the switch routines right before and right after the stack pointer moves; fromFinished
// means the stack left will not run again from this context.
extern "C" __attribute__((no_sanitize("address", "thread"))) void
Fiber_SanitizerBeforeSwitch(FiberStackHeader_t* from, FiberStackHeader_t* to, int fromFinished)
{
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(fromFinished ? nullptr : &from->m_pAsanFakeStack,
                                   reinterpret_cast<const void*>(to->m_nLow), to->m_nHigh - to->m_nLow);
#endif
#if defined(__SANITIZE_THREAD__)
    if (!to->m_pTsanFiber)
        to->m_pTsanFiber = __tsan_create_fiber(0);
    __tsan_switch_to_fiber(to->m_pTsanFiber, 0);
#endif
    static_cast<void>(from);
    static_cast<void>(fromFinished);
}

extern "C" __attribute__((no_sanitize("address", "thread"))) void
Fiber_SanitizerAfterSwitch(FiberStackHeader_t* to, FiberStackHeader_t* finished)
{
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(to->m_pAsanFakeStack, nullptr, nullptr);
#endif
#if defined(__SANITIZE_THREAD__)
    if (finished && finished->m_pTsanFiber)
    {
        __tsan_destroy_fiber(finished->m_pTsanFiber);
        finished->m_pTsanFiber = nullptr;
    }
#endif
    static_cast<void>(to);
    static_cast<void>(finished);
}
#endif

namespace
{
ThreadHook_t g_FiberStackHook;
} // namespace

// The fiber layer's second thread hook, registered at its start-up row and given back at exit.
void FiberStackHook_StaticInit()
{
    ThreadHook_Register(&g_FiberStackHook, &FiberStack_OnThreadAttachDetach);
    Startup_AtExit([] { ThreadHook_Unregister(&g_FiberStackHook); });
}
