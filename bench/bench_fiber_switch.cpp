// The round trip of a stack switch (into a fiber and back), beside Boost.Context's fiber when it
// is present; the ratio ours/peer is printed on a line of its own.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_report.h"
#include "vorl0/fibertools_stack.h"
#include "vorl0/fibertools_stack_internal.h"

#if defined(VORL0_HAVE_BOOST_CONTEXT)
#include <boost/context/fiber.hpp>
#endif

namespace
{

// Both sides switch onto a stack of this size, so neither gets a larger or smaller stack than the
// other.
constexpr size_t kStackBytes = 64 * 1024;

// State shared by the benchmark thread and the fiber: each switch stores the frame of the side
// that leaves into resumer or fiber, and the other side resumes from it; stop tells the fiber to
// leave its loop.
struct PingPong
{
    FiberContextFrame_t* resumer = nullptr;
    FiberContextFrame_t* fiber = nullptr;
    bool stop = false;
};

// The first switch back tells the caller that the fiber has started and published its frame. After
// that, each resume returns the value it was handed plus one, until stop is seen.
uint64_t Echo(void* argument)
{
    auto* state = static_cast<PingPong*>(argument);
    uint64_t value = Fiber_SwitchContext(state->resumer, &state->fiber, 0);
    while (!state->stop)
        value = Fiber_SwitchContext(state->resumer, &state->fiber, value + 1);
    return 0;
}

void BM_SwitchRoundTrip(benchmark::State& state)
{
    std::unique_ptr<uint8_t[]> memory(new uint8_t[kStackBytes]);
    const FiberStackDesc_t stack{reinterpret_cast<uint64_t>(memory.get()),
                                 reinterpret_cast<uint64_t>(memory.get()) + kStackBytes};
    PingPong pingPong;
    // Starts Echo on the new stack with the caller's frame saved in resumer. Control comes back
    // here when Echo makes its first switch, so fiber is set before the loop reads it.
    Fiber_CallOnStack(&stack, &Echo, &pingPong, &pingPong.resumer);
    uint64_t value = 0;
    for (auto _ : state)
        value = Fiber_SwitchContext(pingPong.fiber, &pingPong.resumer, value);
    benchmark::DoNotOptimize(value);
    // Setting stop and resuming once more lets Echo leave its loop and return 0 before the stack
    // memory is released at scope end.
    pingPong.stop = true;
    Fiber_SwitchContext(pingPong.fiber, &pingPong.resumer, 0);
}
BENCHMARK(BM_SwitchRoundTrip);

#if defined(VORL0_HAVE_BOOST_CONTEXT)
void BM_BoostFiberRoundTrip(benchmark::State& state)
{
    namespace ctx = boost::context;
    bool stop = false;
    uint64_t value = 0;
    // Each resume runs the lambda until it resumes its caller again, which is the same round trip
    // as ours; value counts the rounds.
    ctx::fiber fiber{std::allocator_arg, ctx::fixedsize_stack(kStackBytes),
                     [&](ctx::fiber&& resumer)
                     {
                         while (!stop)
                         {
                             ++value;
                             resumer = std::move(resumer).resume();
                         }
                         return std::move(resumer);
                     }};
    for (auto _ : state)
        fiber = std::move(fiber).resume();
    benchmark::DoNotOptimize(value);
    // After stop is set, one last resume makes the lambda return its resumer, which ends the fiber
    // before it is destroyed.
    stop = true;
    fiber = std::move(fiber).resume();
}
BENCHMARK(BM_BoostFiberRoundTrip);
#endif

} // namespace

int main(int argc, char** argv)
{
    // Lower is better here, because the pair compares the time each side takes for a round trip.
    return RunBenchmarksWithRatios(argc, argv,
                                   {
                                       {"switch round trip vs Boost.Context", "BM_SwitchRoundTrip",
                                        "BM_BoostFiberRoundTrip", EBetter::Lower, 1.5},
                                   });
}
