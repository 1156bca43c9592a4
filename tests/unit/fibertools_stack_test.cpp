/*
 * Tests the stack-switching core: Fiber_CallOnStack runs a function on a caller-given stack, and
 * Fiber_SwitchContext resumes a suspended frame, passing a 64-bit value and storing the switcher's
 * own frame in a slot. Tests compare the thread block's stack fields (limit, base, deallocation
 * stack, guaranteed bytes) before and after, since each switch rewrites them for the stack being
 * entered and its chain of outer frames. The assembly helper CallWithPattern fills the
 * callee-saved registers with known values around a call, so a switch that loses one shows.
 * Further groups cover nested stacks, thread attach and detach, migration between threads,
 * unwinding, exceptions and process death.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "support/os_probe.h"
#include "vorl0/fibertools_stack.h"
#include "vorl0/fibertools_stack_internal.h"
#include "vorl0/platform.h"

// Calls fn(args) with every callee-saved register of the platform loaded with pattern + i, then
// writes what those registers hold after the call into seen: rbx, rbp, rsi, rdi, r12..r15 and
// xmm6..xmm15 (low halves) on win64; rbx, rbp, r12..r15 on the host.
struct PatternCall
{
    // The assembly reads these fields at fixed offsets, fn at 0, args at 8 to 32, seen at 40,
    // pattern at 48 and result at 56, so their order and types must stay as they are.
    void* fn;
    uint64_t args[4];
    uint64_t* seen;
    uint64_t pattern;
    uint64_t result;
};
// extern "C" so the name matches the assembly label defined below.
extern "C" void CallWithPattern(PatternCall* call);

#if defined(_WIN32)
// Eight general registers plus the low halves of xmm6 to xmm15.
constexpr int kPatternRegisters = 18;
// Win64 version: entry rsp is 8 mod 16, and minus 64 for the pushes and 200 for the frame it is 0
// mod 16 at the call; bytes 0 to 31 are the callee's shadow space, 32 to 191 hold the caller's
// xmm6 to xmm15, and 192 keeps the PatternCall pointer because rcx is volatile across the call.
// Arguments go in rcx, rdx, r8 and r9, and rax, which holds the pointer, is loaded with fn last.
asm(R"(
    .text
    .globl CallWithPattern
    .def CallWithPattern; .scl 2; .type 32; .endef
CallWithPattern:
    pushq %rbx
    pushq %rbp
    pushq %rsi
    pushq %rdi
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $200, %rsp
    movups %xmm6, 32(%rsp)
    movups %xmm7, 48(%rsp)
    movups %xmm8, 64(%rsp)
    movups %xmm9, 80(%rsp)
    movups %xmm10, 96(%rsp)
    movups %xmm11, 112(%rsp)
    movups %xmm12, 128(%rsp)
    movups %xmm13, 144(%rsp)
    movups %xmm14, 160(%rsp)
    movups %xmm15, 176(%rsp)
    movq %rcx, 192(%rsp)
    movq %rcx, %rax
    movq 48(%rax), %r10
    leaq 0(%r10), %rbx
    leaq 1(%r10), %rbp
    leaq 2(%r10), %rsi
    leaq 3(%r10), %rdi
    leaq 4(%r10), %r12
    leaq 5(%r10), %r13
    leaq 6(%r10), %r14
    leaq 7(%r10), %r15
    leaq 8(%r10), %r11
    movq %r11, %xmm6
    leaq 9(%r10), %r11
    movq %r11, %xmm7
    leaq 10(%r10), %r11
    movq %r11, %xmm8
    leaq 11(%r10), %r11
    movq %r11, %xmm9
    leaq 12(%r10), %r11
    movq %r11, %xmm10
    leaq 13(%r10), %r11
    movq %r11, %xmm11
    leaq 14(%r10), %r11
    movq %r11, %xmm12
    leaq 15(%r10), %r11
    movq %r11, %xmm13
    leaq 16(%r10), %r11
    movq %r11, %xmm14
    leaq 17(%r10), %r11
    movq %r11, %xmm15
    movq 8(%rax), %rcx
    movq 16(%rax), %rdx
    movq 24(%rax), %r8
    movq 32(%rax), %r9
    movq (%rax), %rax
    call *%rax
    movq 192(%rsp), %rcx
    movq %rax, 56(%rcx)
    movq 40(%rcx), %rdx
    movq %rbx, 0(%rdx)
    movq %rbp, 8(%rdx)
    movq %rsi, 16(%rdx)
    movq %rdi, 24(%rdx)
    movq %r12, 32(%rdx)
    movq %r13, 40(%rdx)
    movq %r14, 48(%rdx)
    movq %r15, 56(%rdx)
    movq %xmm6, 64(%rdx)
    movq %xmm7, 72(%rdx)
    movq %xmm8, 80(%rdx)
    movq %xmm9, 88(%rdx)
    movq %xmm10, 96(%rdx)
    movq %xmm11, 104(%rdx)
    movq %xmm12, 112(%rdx)
    movq %xmm13, 120(%rdx)
    movq %xmm14, 128(%rdx)
    movq %xmm15, 136(%rdx)
    movups 32(%rsp), %xmm6
    movups 48(%rsp), %xmm7
    movups 64(%rsp), %xmm8
    movups 80(%rsp), %xmm9
    movups 96(%rsp), %xmm10
    movups 112(%rsp), %xmm11
    movups 128(%rsp), %xmm12
    movups 144(%rsp), %xmm13
    movups 160(%rsp), %xmm14
    movups 176(%rsp), %xmm15
    addq $200, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rdi
    popq %rsi
    popq %rbp
    popq %rbx
    ret
)");
#else
// rbx, rbp and r12 to r15.
constexpr int kPatternRegisters = 6;
// System V version: six pushes and 24 bytes take entry rsp from 8 mod 16 to 0 mod 16 at the call,
// and (%rsp) keeps the PatternCall pointer; rdi holds that pointer until the other arguments are
// loaded, so it is filled last, and the trailing .note.GNU-stack section keeps the object from
// asking for an executable stack.
asm(R"(
    .text
    .globl CallWithPattern
    .hidden CallWithPattern
    .type CallWithPattern, @function
CallWithPattern:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $24, %rsp
    movq %rdi, (%rsp)
    movq 48(%rdi), %r10
    leaq 0(%r10), %rbx
    leaq 1(%r10), %rbp
    leaq 2(%r10), %r12
    leaq 3(%r10), %r13
    leaq 4(%r10), %r14
    leaq 5(%r10), %r15
    movq %rdi, %rax
    movq 16(%rax), %rsi
    movq 24(%rax), %rdx
    movq 32(%rax), %rcx
    movq 8(%rax), %rdi
    call *(%rax)
    movq (%rsp), %rcx
    movq %rax, 56(%rcx)
    movq 40(%rcx), %rdx
    movq %rbx, 0(%rdx)
    movq %rbp, 8(%rdx)
    movq %r12, 16(%rdx)
    movq %r13, 24(%rdx)
    movq %r14, 32(%rdx)
    movq %r15, 40(%rdx)
    addq $24, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret
    .size CallWithPattern, . - CallWithPattern
    .section .note.GNU-stack, "", @progbits
    .text
)");
#endif

namespace
{

// A stack for the tests: big enough for the sanitizers' frames.
class TestStack
{
public:
    // 256 KiB by default; Low is the allocation's start and High one past its end, the values the
    // tests expect as limit and base once the stack is entered.
    explicit TestStack(size_t bytes = 256 * 1024) : m_Memory(new uint8_t[bytes])
    {
        m_Desc.m_nLow = reinterpret_cast<uint64_t>(m_Memory.get());
        m_Desc.m_nHigh = m_Desc.m_nLow + bytes;
    }
    const FiberStackDesc_t* Desc() const { return &m_Desc; }
    uint64_t Low() const { return m_Desc.m_nLow; }
    uint64_t High() const { return m_Desc.m_nHigh; }
    FiberStackHeader_t* Header() const
    {
        // The header sits at the top: High rounded down to 16 bytes, minus
        // FIBER_STACK_HEADER_BYTES, so a High ending in 0x1008 puts the header
        // FIBER_STACK_HEADER_BYTES below 0x1000.
        return reinterpret_cast<FiberStackHeader_t*>((m_Desc.m_nHigh & ~15ull) - FIBER_STACK_HEADER_BYTES);
    }

private:
    std::unique_ptr<uint8_t[]> m_Memory;
    FiberStackDesc_t m_Desc;
};

// Limit and base come from the thread block head; deallocation stack and guaranteed bytes come
// through Plat_SwapTebStackFields, which with false fills the struct from the thread, as the later
// restore with true relies on.
struct TebSnapshot
{
    uint64_t limit;
    uint64_t base;
    uint64_t deallocation;
    uint32_t guaranteed;

    static TebSnapshot Take()
    {
        const PlatTebHead_t* teb = Plat_GetTeb();
        PlatTebStackFields_t fields;
        Plat_SwapTebStackFields(false, &fields);
        return {teb->m_StackLimit, teb->m_StackBase, fields.m_DeallocationStack,
                fields.m_GuaranteedStackBytes};
    }
    bool operator==(const TebSnapshot& other) const
    {
        return limit == other.limit && base == other.base && deallocation == other.deallocation &&
               guaranteed == other.guaranteed;
    }
};

// ---- running on another stack ------------------------------------------------------------------

struct Probe
{
    TebSnapshot teb;
    FiberStackHeader_t* current;
    uint64_t local;
    bool aligned;
    // Flags of the frame the call entered through, read from the stack being run on.
    uint64_t outerFlags;
};

uint64_t ProbeStack(void* argument)
{
    auto* probe = static_cast<Probe*>(argument);
    // Its address is 16-aligned only if the frame it lives in is, so the check reads the alignment
    // the switch left.
    alignas(16) volatile char aligned[16] = {};
    probe->aligned = reinterpret_cast<uintptr_t>(aligned) % 16 == 0;
    probe->teb = TebSnapshot::Take();
    probe->current = FiberStack_GetCurrentHeader();
    // Address of a local on the entered stack, checked to lie between Low and the header.
    probe->local = reinterpret_cast<uint64_t>(&probe);
    probe->outerFlags = probe->current->m_pOuterFrame->m_nFlags;
    return 0x1234567890ABCDEFull;
}

TEST(FiberStackTest, CallOnStackRunsTheFunctionOnTheStackAndRestoresTheBounds)
{
    TestStack stack;
    const TebSnapshot before = TebSnapshot::Take();
    // Runs once without a resume slot and once with one; only the first sets
    // FIBER_FRAME_NO_RESUME_SLOT on the outer frame.
    for (const bool withSlot : {false, true})
    {
        SCOPED_TRACE(withSlot);
        Probe probe{};
        FiberContextFrame_t* slot = nullptr;
        EXPECT_EQ(Fiber_CallOnStack(stack.Desc(), &ProbeStack, &probe, withSlot ? &slot : nullptr),
                  0x1234567890ABCDEFull);
        EXPECT_EQ(probe.teb.limit, stack.Low());
        EXPECT_EQ(probe.teb.base, stack.High());
        // The deallocation field becomes the lower of the entered stack's Low and the thread's own
        // value.
        EXPECT_EQ(probe.teb.deallocation, std::min(stack.Low(), before.deallocation))
            << "the hull of the chain";
        // With zero guaranteed bytes on the thread, the switch writes none.
        if (before.guaranteed == 0)
        {
            EXPECT_EQ(probe.teb.guaranteed, 0u) << "no guaranteed bytes on the thread: none written";
        }
        EXPECT_EQ(probe.current, stack.Header());
        EXPECT_GE(probe.local, stack.Low());
        EXPECT_LT(probe.local, reinterpret_cast<uint64_t>(stack.Header()));
        EXPECT_TRUE(probe.aligned) << "16-byte alignment inside the switched-to function";
        EXPECT_EQ(probe.outerFlags & FIBER_FRAME_NO_RESUME_SLOT, withSlot ? 0u : 1u);
        EXPECT_EQ(withSlot, slot != nullptr);
        EXPECT_TRUE(TebSnapshot::Take() == before) << "stack fields back after the call";
        EXPECT_EQ(FiberStack_GetCurrentHeader(), FiberStack_GetNativeHeader());
        EXPECT_NE(FiberStack_GetNativeHeader()->m_nFlags & FIBER_STACK_NATIVE, 0);
    }
}

struct PingPong
{
    FiberContextFrame_t* resumer = nullptr;
    FiberContextFrame_t* fiber = nullptr;
    std::vector<uint64_t> seen;
    TestStack* stack = nullptr;
    std::vector<bool> onOwnStack;
    std::vector<TebSnapshot> tebOnFiber; // at entry and after each resume
};

// Yields 10 and then 11 to whoever resumed it last, records each value a resume sends in seen, and
// returns 30 to the latest switcher.
uint64_t PingPongFiber(void* argument)
{
    auto* state = static_cast<PingPong*>(argument);
    state->tebOnFiber.push_back(TebSnapshot::Take());
    state->seen.push_back(Fiber_SwitchContext(state->resumer, &state->fiber, 10));
    state->tebOnFiber.push_back(TebSnapshot::Take());
    state->seen.push_back(Fiber_SwitchContext(state->resumer, &state->fiber, 11));
    state->tebOnFiber.push_back(TebSnapshot::Take());
    state->onOwnStack.push_back(FiberStack_GetCurrentHeader() == state->stack->Header());
    return 30;
}

TEST(FiberStackTest, ValuesPassBothWaysAndTheFirstFunctionReturnsToItsLatestSwitcher)
{
    TestStack stack;
    PingPong state;
    state.stack = &stack;
    const TebSnapshot before = TebSnapshot::Take();
    // The fiber's first switch, with 10, makes Fiber_CallOnStack return; its frame is then in
    // state.fiber and in the header's suspended-frame field.
    EXPECT_EQ(Fiber_CallOnStack(stack.Desc(), &PingPongFiber, &state, &state.resumer), 10u);
    EXPECT_TRUE(TebSnapshot::Take() == before);
    EXPECT_EQ(FiberStack_GetCurrentHeader(), FiberStack_GetNativeHeader());
    EXPECT_EQ(stack.Header()->m_pSuspendedFrame, state.fiber);
    // Sends 20 into the suspended switch; the fiber answers with its switch of 11.
    EXPECT_EQ(Fiber_SwitchContext(state.fiber, &state.resumer, 20), 11u);
    EXPECT_TRUE(TebSnapshot::Take() == before);
    // The entry returns into this switch, not into the Fiber_CallOnStack that started it.
    EXPECT_EQ(Fiber_SwitchContext(state.fiber, &state.resumer, 21), 30u);
    EXPECT_TRUE(TebSnapshot::Take() == before);
    // The values sent by the two resumes, in order.
    EXPECT_EQ(state.seen, (std::vector<uint64_t>{20, 21}));
    EXPECT_EQ(state.onOwnStack, std::vector<bool>{true});
    ASSERT_EQ(state.tebOnFiber.size(), 3u);
    EXPECT_EQ(state.tebOnFiber[0].limit, stack.Low());
    EXPECT_EQ(state.tebOnFiber[0].base, stack.High());
    EXPECT_TRUE(state.tebOnFiber[1] == state.tebOnFiber[0])
        << "a resume gives the fiber the bounds its entry had";
    EXPECT_TRUE(state.tebOnFiber[2] == state.tebOnFiber[0]);
    EXPECT_EQ(FiberStack_GetCurrentHeader(), FiberStack_GetNativeHeader());
}

// ---- registers ----------------------------------------------------------------------------

struct RegisterState
{
    FiberContextFrame_t* resumer = nullptr;
    FiberContextFrame_t* fiber = nullptr;
    // Receives the fiber's own pattern readings, which are not checked.
    uint64_t junk[32] = {};
#if defined(__SSE__)
    unsigned fiberCsrAfterResume = 0;
#endif
    uint16_t fiberX87AfterResume = 0;
};

// fnstcw and fldcw read and write the x87 control word through memory.
uint16_t X87ControlWord()
{
    uint16_t word;
    asm volatile("fnstcw %0" : "=m"(word));
    return word;
}

void SetX87ControlWord(uint16_t word)
{
    asm volatile("fldcw %0" : : "m"(word));
}

// Switches back with every callee-saved register scrambled, twice, then returns.
uint64_t ScramblingFiber(void* argument)
{
    auto* state = static_cast<RegisterState*>(argument);
#if defined(__SSE__)
    _mm_setcsr((_mm_getcsr() & ~0x6000u) | 0x6000u); // round toward zero on this stack only
#endif
    SetX87ControlWord(static_cast<uint16_t>(X87ControlWord() | 0xC00)); // and the x87 unit too
    // The fiber switches back through CallWithPattern, so its own 0xBAD00000 pattern must also
    // survive its resume; the value 1 becomes the switcher's result.
    PatternCall call{
        reinterpret_cast<void*>(&Fiber_SwitchContext),
        {reinterpret_cast<uint64_t>(state->resumer), reinterpret_cast<uint64_t>(&state->fiber), 1, 0},
        state->junk,
        0xBAD00000,
        0};
    CallWithPattern(&call);
#if defined(__SSE__)
    // Read right after the resume, before anything else touches MXCSR.
    state->fiberCsrAfterResume = _mm_getcsr();
#endif
    state->fiberX87AfterResume = X87ControlWord();
    // The second switch goes to the latest resumer, with value 2 and a fresh pattern.
    call.args[0] = reinterpret_cast<uint64_t>(state->resumer);
    call.args[2] = 2;
    call.pattern = 0xBAD10000;
    CallWithPattern(&call);
    return 3;
}

TEST(FiberStackTest, CalleeSavedRegistersSurviveEverySwitch)
{
    TestStack stack;
    RegisterState state;
#if defined(__SSE__)
    const unsigned csr = _mm_getcsr();
#endif
    const uint16_t x87 = X87ControlWord();
    uint64_t seen[32] = {};
    // Step 1 starts the fiber through Fiber_CallOnStack with pattern 0x1000; each later step
    // resumes it with a pattern 0x1000 higher, 0x2000 then 0x3000, so a value left over from an
    // earlier step cannot pass.
    PatternCall call{reinterpret_cast<void*>(&Fiber_CallOnStack),
                     {reinterpret_cast<uint64_t>(stack.Desc()), reinterpret_cast<uint64_t>(&ScramblingFiber),
                      reinterpret_cast<uint64_t>(&state), reinterpret_cast<uint64_t>(&state.resumer)},
                     seen,
                     0x1000,
                     0};
    const struct
    {
        const char* how;
        uint64_t result;
    } steps[] = {{"Fiber_CallOnStack, resumed by the fiber's switch", 1},
                 {"Fiber_SwitchContext, resumed by the fiber's switch", 2},
                 {"Fiber_SwitchContext, resumed by the fiber's return", 3}};
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.how);
        std::memset(seen, 0, sizeof(seen));
        CallWithPattern(&call);
        EXPECT_EQ(call.result, step.result);
        // The first kPatternRegisters entries of seen must read pattern + i, in the assembly's
        // store order.
        for (int i = 0; i < kPatternRegisters; ++i)
            EXPECT_EQ(seen[i], call.pattern + i) << "register " << i;
#if defined(__SSE__)
        EXPECT_EQ(_mm_getcsr(), csr) << "MXCSR is the switcher's again";
#endif
        EXPECT_EQ(X87ControlWord(), x87) << "so is the x87 control word";
        // Later steps send 0 into the fiber's suspended frame and save this side's frame in
        // state.resumer.
        call.fn = reinterpret_cast<void*>(&Fiber_SwitchContext);
        call.args[0] = reinterpret_cast<uint64_t>(state.fiber);
        call.args[1] = reinterpret_cast<uint64_t>(&state.resumer);
        call.args[2] = 0;
        call.pattern += 0x1000;
    }
#if defined(__SSE__)
    EXPECT_EQ(state.fiberCsrAfterResume & 0x6000u, 0x6000u) << "the fiber got its own MXCSR back";
#endif
    EXPECT_EQ(state.fiberX87AfterResume & 0xC00u, 0xC00u) << "and its own x87 control word";
}

// ---- the chain of stacks ------------------------------------------------------------------------

struct Nested
{
    TestStack inner;
    FiberContextFrame_t* outerSlot = nullptr; // where the native stack entered the outer fiber
    FiberContextFrame_t* innerSlot = nullptr; // where the outer fiber entered the inner one
    // Where the inner fiber is suspended after its yield.
    FiberContextFrame_t* innerFrame = nullptr;
    uint64_t yielded = 0;
    bool innerHungBelowNative = false;
    bool outerHeaderStillRight = false;
    FiberStackHeader_t* outerHeader = nullptr;
};

uint64_t InnerYieldingToOuter(void* argument)
{
    auto* nested = static_cast<Nested*>(argument);
    // Switches to the slot the outer fiber's Fiber_CallOnStack saved, so that call returns 1 on
    // the outer stack.
    Fiber_SwitchContext(nested->innerSlot, &nested->innerFrame, 1);
    return 99;
}

// Enters an inner fiber that yields back here, then returns.
uint64_t OuterFiber(void* argument)
{
    auto* nested = static_cast<Nested*>(argument);
    nested->outerHeader = FiberStack_GetCurrentHeader();
    nested->yielded =
        Fiber_CallOnStack(nested->inner.Desc(), &InnerYieldingToOuter, nested, &nested->innerSlot);
    // The outer stack must be current again once the inner one has yielded to it.
    nested->outerHeaderStillRight = FiberStack_GetCurrentHeader() == nested->outerHeader;
    return 5;
}

TEST(FiberStackTest, AYieldToTheResumerLeavesTheResumersReturnPathAlone)
{
    TestStack outer;
    Nested nested;
    const TebSnapshot before = TebSnapshot::Take();
    // The outer fiber's entry must still return here, although the inner one switched into the
    // outer stack after this call had entered it.
    EXPECT_EQ(Fiber_CallOnStack(outer.Desc(), &OuterFiber, &nested, &nested.outerSlot), 5u);
    // The inner fiber's yield value, as the outer fiber received it.
    EXPECT_EQ(nested.yielded, 1u);
    EXPECT_TRUE(nested.outerHeaderStillRight);
    EXPECT_TRUE(TebSnapshot::Take() == before);
    EXPECT_EQ(FiberStack_GetCurrentHeader(), FiberStack_GetNativeHeader());
}

uint64_t InnerYieldingToNative(void* argument)
{
    auto* nested = static_cast<Nested*>(argument);
    // Jumps past the outer stack straight to the native frame, so the native Fiber_CallOnStack
    // returns 7; once resumed, the inner stack's outer frame must lead to the native header.
    Fiber_SwitchContext(nested->outerSlot, &nested->innerFrame, 7);
    FiberStackHeader_t* own = FiberStack_GetCurrentHeader();
    nested->innerHungBelowNative =
        own->m_pOuterFrame && own->m_pOuterFrame->m_pLeftHeader == FiberStack_GetNativeHeader();
    return 8;
}

uint64_t OuterEnteringInner(void* argument)
{
    auto* nested = static_cast<Nested*>(argument);
    Fiber_CallOnStack(nested->inner.Desc(), &InnerYieldingToNative, nested, &nested->innerSlot);
    return 0; // never reached: the outer fiber stays suspended
}

TEST(FiberStackTest, ASwitchOutwardsCutsTheChainAndAnEntryHangsTheStackBelowTheSwitcher)
{
    TestStack outer;
    Nested nested;
    const TebSnapshot before = TebSnapshot::Take();
    // native -> outer -> inner; inner switches straight back to native, two stacks out.
    EXPECT_EQ(Fiber_CallOnStack(outer.Desc(), &OuterEnteringInner, &nested, &nested.outerSlot), 7u);
    EXPECT_EQ(FiberStack_GetCurrentHeader(), FiberStack_GetNativeHeader());
    EXPECT_TRUE(TebSnapshot::Take() == before) << "the cut chain no longer widens the bounds";
    EXPECT_EQ(outer.Header()->m_pOuterFrame, nullptr) << "cut";
    EXPECT_EQ(nested.inner.Header()->m_pOuterFrame, nullptr) << "cut";
    // Entering the inner stack from here hangs it below this switch; its entry returns here.
    FiberContextFrame_t* resumer = nullptr;
    // Resumes the inner frame from the native stack; its entry returns 8 into this switch.
    EXPECT_EQ(Fiber_SwitchContext(nested.innerFrame, &resumer, 0), 8u);
    EXPECT_TRUE(nested.innerHungBelowNative);
    EXPECT_TRUE(TebSnapshot::Take() == before);
}

TEST(FiberStackTest, StackBoundsAreTheHullOfTheChain)
{
    // Chain for Fiber_ComputeStackBounds: a fiber header spanning 0x10000 to 0x20000, entered
    // through a frame that left the native header and saved limit 0x5000 and base 0x9000.
    FiberStackHeader_t native{};
    native.m_nFlags = FIBER_STACK_NATIVE;
    FiberContextFrame_t entry{};
    entry.m_pLeftHeader = &native;
    entry.m_nSavedStackLimit = 0x5000;
    entry.m_nSavedStackBase = 0x9000;
    FiberStackHeader_t fiber{};
    fiber.m_nLow = 0x10000;
    fiber.m_nHigh = 0x20000;
    fiber.m_pOuterFrame = &entry;

    // Worked cases: in the second the span 0x20000 − 0x4000 = 0x1C000 is below 0x100000, so the
    // native value stays; in the third 0x20000 − 0x1000 = 0x1F000 beats the native 0x10; in the
    // fourth the span passes 32 bits, so 0 is written; in the last the native values are ignored,
    // the low end is the frame's 0x5000 and the span 0x20000 − 0x5000 = 0x1B000.
    const struct
    {
        const char* name;
        uint8_t nativeFlags;
        uint64_t fiberHigh;
        uint64_t deallocation;
        uint32_t guaranteed;
        uint64_t expectedDeallocation;
        uint32_t expectedGuaranteed;
    } cases[] = {
        {"no guaranteed bytes: none written", FIBER_STACK_NATIVE, 0x20000, 0x4000, 0, 0x4000, 0},
        {"guaranteed bytes widen the top", FIBER_STACK_NATIVE, 0x20000, 0x4000, 0x100000, 0x4000, 0x100000},
        {"the chain's own top wins", FIBER_STACK_NATIVE, 0x20000, 0x1000, 0x10, 0x1000, 0x1F000},
        {"a span over 32 bits writes 0", FIBER_STACK_NATIVE, 0x200000000, 0x1000, 0x10, 0x1000, 0},
        {"no native header: frames and header only", 0, 0x20000, 0x1000, 0x10, 0x5000, 0x1B000},
    };
    PlatTebStackFields_t saved;
    // The thread's real fields are saved before any case writes them.
    Plat_SwapTebStackFields(false, &saved);
    for (const auto& c : cases)
    {
        native.m_nFlags = c.nativeFlags;
        native.m_nDeallocationStack = c.deallocation;
        native.m_nGuaranteedStackBytes = c.guaranteed;
        fiber.m_nHigh = c.fiberHigh;
        Fiber_ComputeStackBounds(&fiber);
        PlatTebStackFields_t written;
        // Reads what the computation wrote, then puts the thread's own values back before any
        // check runs.
        Plat_SwapTebStackFields(false, &written);
        Plat_SwapTebStackFields(true, &saved);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written.m_DeallocationStack, c.expectedDeallocation);
        EXPECT_EQ(written.m_GuaranteedStackBytes, c.expectedGuaranteed);
    }
}

// ---- threads ---------------------------------------------------------------------------------

uint64_t ReportNative(void* argument)
{
    *static_cast<FiberStackHeader_t**>(argument) = FiberStack_GetNativeHeader();
    return 0;
}

TEST(FiberStackTest, AThreadsFirstSwitchDescribesItsOwnStackAndDetachForgetsIt)
{
    std::thread(
        []
        {
            // A thread the library did not start: no attach hook has run on it.
            const uint64_t local = reinterpret_cast<uint64_t>(&local);
            // A thread the library did not start has no native header until its first switch.
            EXPECT_EQ(FiberStack_GetNativeHeader(), nullptr);
            TestStack stack;
            FiberStackHeader_t* native = nullptr;
            // The first switch builds the native header from the running thread's stack, which is
            // why the local's address lies inside it.
            Fiber_CallOnStack(stack.Desc(), &ReportNative, &native, nullptr);
            ASSERT_NE(native, nullptr);
            EXPECT_LE(native->m_nLow, local) << "the thread's own stack, not the one being entered";
            EXPECT_GT(native->m_nHigh, local);
            EXPECT_EQ(FiberStack_GetCurrentHeader(), native);

            // Detach with false drops both the native and the current header; attach with true
            // then builds a fresh one for this thread's stack.
            FiberStack_OnThreadAttachDetach(nullptr, false);
            EXPECT_EQ(FiberStack_GetNativeHeader(), nullptr);
            EXPECT_EQ(FiberStack_GetCurrentHeader(), nullptr) << "no pointer to the freed header is kept";
            FiberStack_OnThreadAttachDetach(nullptr, true);
            ASSERT_NE(FiberStack_GetNativeHeader(), nullptr);
            EXPECT_EQ(FiberStack_GetCurrentHeader(), FiberStack_GetNativeHeader());
            EXPECT_LE(FiberStack_GetNativeHeader()->m_nLow, local);
            const TebSnapshot before = TebSnapshot::Take();
            Fiber_CallOnStack(stack.Desc(), &ReportNative, &native, nullptr);
            EXPECT_TRUE(TebSnapshot::Take() == before);
            FiberStack_OnThreadAttachDetach(nullptr, false);
        })
        .join();
}

struct Traveller
{
    FiberContextFrame_t* resumer = nullptr;
    FiberContextFrame_t* fiber = nullptr;
};

uint64_t TravellingFiber(void* argument)
{
    auto* traveller = static_cast<Traveller*>(argument);
    Fiber_SwitchContext(traveller->resumer, &traveller->fiber, 1);
    return 77;
}

TEST(FiberStackConcurrent, AFiberResumedOnAnotherThreadFinishesThere)
{
    TestStack stack;
    Traveller traveller;
    const TebSnapshot before = TebSnapshot::Take();
    // The fiber starts on this thread and yields 1; a new thread resumes it, and the entry's 77 is
    // returned there.
    EXPECT_EQ(Fiber_CallOnStack(stack.Desc(), &TravellingFiber, &traveller, &traveller.resumer), 1u);
    uint64_t result = 0;
    bool otherThreadRestored = false;
    std::thread(
        [&]
        {
            // This thread's first switch, before anything read its stack bounds.
            const uint64_t local = reinterpret_cast<uint64_t>(&local);
            result = Fiber_SwitchContext(traveller.fiber, &traveller.resumer, 0);
            const TebSnapshot own = TebSnapshot::Take();
            const FiberStackHeader_t* native = FiberStack_GetNativeHeader();
            // The new thread's native header must describe its own stack, with its local between
            // limit and base, and be current again after the fiber returned.
            otherThreadRestored = own.limit <= local && local < own.base && native &&
                                  native->m_nLow == own.limit && native->m_nHigh == own.base &&
                                  FiberStack_GetCurrentHeader() == native;
        })
        .join();
    EXPECT_EQ(result, 77u);
    EXPECT_TRUE(otherThreadRestored);
    // This thread's fields are untouched by the fiber finishing elsewhere.
    EXPECT_TRUE(TebSnapshot::Take() == before);
}

// Fibers that yield many times, resumed by whichever thread takes them next.
struct Worker
{
    // A separate allocation per worker, so each fiber runs on its own stack.
    std::unique_ptr<TestStack> stack;
    FiberContextFrame_t* resumer = nullptr;
    FiberContextFrame_t* fiber = nullptr;
    // Read and set only by the thread that popped the worker from the mutex-guarded deque.
    bool started = false;
    uint64_t sum = 0;
};

constexpr uint64_t kYields = 200;

uint64_t YieldingFiber(void* argument)
{
    auto* worker = static_cast<Worker*>(argument);
    for (uint64_t i = 1; i <= kYields; ++i)
        worker->sum += Fiber_SwitchContext(worker->resumer, &worker->fiber, 1) + i;
    // 2, unlike the yields' 1, tells the resumer the fiber has finished.
    return 2;
}

TEST(FiberStackStress, FibersYieldAndMigrateAcrossThreads)
{
    constexpr int kFibers = 8;
    constexpr int kThreads = 4;
    std::vector<Worker> workers(kFibers);
    std::deque<Worker*> ready;
    for (Worker& worker : workers)
    {
        worker.stack = std::make_unique<TestStack>();
        ready.push_back(&worker);
    }
    std::mutex lock;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&]
            {
                // This thread's own fields, compared after every run of a fiber.
                const TebSnapshot own = TebSnapshot::Take();
                while (finished.load() < kFibers)
                {
                    Worker* worker = nullptr;
                    {
                        std::lock_guard<std::mutex> guard(lock);
                        if (!ready.empty())
                        {
                            worker = ready.front();
                            ready.pop_front();
                        }
                    }
                    if (!worker)
                    {
                        std::this_thread::yield();
                        continue;
                    }
                    uint64_t result;
                    if (!worker->started)
                    {
                        worker->started = true;
                        result = Fiber_CallOnStack(worker->stack->Desc(), &YieldingFiber, worker,
                                                   &worker->resumer);
                    }
                    else
                    {
                        result = Fiber_SwitchContext(worker->fiber, &worker->resumer, 0);
                    }
                    if (!(TebSnapshot::Take() == own))
                        ADD_FAILURE() << "a thread's stack fields were not restored";
                    if (result == 2)
                    {
                        ++finished;
                        continue;
                    }
                    std::lock_guard<std::mutex> guard(lock);
                    // Back in the deque, to be resumed by whichever thread pops it next.
                    ready.push_back(worker);
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const Worker& worker : workers)
        EXPECT_EQ(worker.sum, kYields * (kYields + 1) / 2);
}

// ---- unwinding and exceptions ------------------------------------------------------------------

std::vector<void*> g_Frames;
// Return address into the test body, which the backtrace taken on the other stack must contain.
void* g_pReturnIntoTest = nullptr;

uint64_t CollectFrames(void*)
{
    g_Frames = testsupport::Backtrace(64);
    return 0;
}

__attribute__((noinline)) void BacktraceFromAnotherStack(const FiberStackDesc_t* stack)
{
    // noinline keeps this a real frame whose return address lies in the test; the empty asm after
    // the call keeps the call from becoming a tail call that would drop the frame.
    g_pReturnIntoTest = __builtin_return_address(0);
    Fiber_CallOnStack(stack, &CollectFrames, nullptr, nullptr);
    asm volatile("" ::: "memory");
}

TEST(FiberStackTest, TheUnwinderWalksThroughTheTrampolineBackToTheCaller)
{
    TestStack stack;
    BacktraceFromAnotherStack(stack.Desc());
    EXPECT_NE(std::find(g_Frames.begin(), g_Frames.end(), g_pReturnIntoTest), g_Frames.end())
        << g_Frames.size() << " frames walked";
    g_Frames.clear();
}

__attribute__((noinline)) void ThrowFromDeepInside(int depth)
{
    // noinline and the asm after the recursive call keep six real frames, depth 5 down to 0,
    // between the catch and the throw.
    if (depth == 0)
        throw std::runtime_error("from the fiber");
    ThrowFromDeepInside(depth - 1);
    asm volatile("" ::: "memory");
}

uint64_t CatchOnTheFiber(void*)
{
    try
    {
        ThrowFromDeepInside(5);
    }
    catch (const std::exception& e)
    {
        // "from the fiber" has 14 characters, the value the test expects.
        return std::strlen(e.what());
    }
    return 0;
}

TEST(FiberStackTest, AnExceptionThrownAndCaughtOnTheStackWorks)
{
    TestStack stack;
    const TebSnapshot before = TebSnapshot::Take();
    EXPECT_EQ(Fiber_CallOnStack(stack.Desc(), &CatchOnTheFiber, nullptr, nullptr), 14u);
    EXPECT_TRUE(TebSnapshot::Take() == before);
}

uint64_t RaiseContinuable(void*)
{
    // Raises a continuable structured exception; 5 is returned only if execution resumes after it.
    testsupport::RaiseSehException(0xE0000001, true);
    return 5;
}

TEST(FiberStackTest, AContinuableExceptionReachesTheFilterAndExecutionGoesOn)
{
    if (!testsupport::HasStructuredExceptions())
        GTEST_SKIP() << "no structured exceptions on this target";
    TestStack stack;
    // With the filter answering -1, the result 5 and a single filter call show execution went on
    // after the raise.
    testsupport::ScopedUnhandledFilter filter(-1);
    EXPECT_EQ(Fiber_CallOnStack(stack.Desc(), &RaiseContinuable, nullptr, nullptr), 5u);
    EXPECT_EQ(filter.Calls(), 1);
}

uint64_t Fault(void*)
{
    *static_cast<volatile int*>(nullptr) = 1;
    return 0;
}

uint64_t ThrowUncaught(void*)
{
    ThrowFromDeepInside(2);
    return 0;
}

// Runs fn on a fresh stack with the filter giving answer; if the call returns, the process exits
// 0, which none of the death tests accepts.
[[noreturn]] void RunOnStackAndExit(FiberStackFunc_t fn, int answer)
{
    TestStack stack;
    testsupport::ScopedUnhandledFilter filter(answer);
    Fiber_CallOnStack(stack.Desc(), fn, nullptr, nullptr);
    std::_Exit(0);
}

#if defined(_WIN32)
uint64_t RaiseAndExpectToEnd(void*)
{
    testsupport::RaiseSehException(0xE0000002, true);
    std::_Exit(9); // continuing a fault-like answer would go on here
}

TEST(FiberStackDeathTest, AnAccessFaultOnTheStackEndsTheProcessWithItsCode)
{
    // The process must end with the access fault's own code.
    EXPECT_EXIT(RunOnStackAndExit(&Fault, 1), testing::ExitedWithCode(static_cast<int>(0xC0000005)), "");
}

TEST(FiberStackDeathTest, AFilterAskingToHandleAContinuableExceptionEndsTheProcess)
{
    EXPECT_EXIT(RunOnStackAndExit(&RaiseAndExpectToEnd, 1),
                testing::ExitedWithCode(static_cast<int>(0xE0000002)), "");
}

TEST(FiberStackDeathTest, AnExceptionNoFrameOfTheStackCatchesEndsTheProcess)
{
    // No frame on the stack catches the throw, so the process must end with the code expected
    // here.
    EXPECT_EXIT(RunOnStackAndExit(&ThrowUncaught, 1), testing::ExitedWithCode(0x20474343), "");
}
#else
TEST(FiberStackDeathTest, AnAccessFaultOnTheStackEndsTheProcess)
{
    // A plain SIGSEGV, or the sanitizer's report of it.
    EXPECT_DEATH(RunOnStackAndExit(&Fault, 1), "");
}

TEST(FiberStackDeathTest, AnExceptionNoFrameOfTheStackCatchesEndsTheProcess)
{
    // An uncaught C++ exception reaches std::terminate, which aborts the process with SIGABRT.
    EXPECT_EXIT(RunOnStackAndExit(&ThrowUncaught, 1), testing::KilledBySignal(SIGABRT), "");
}
#endif

} // namespace
