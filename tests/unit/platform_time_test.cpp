/*
 * Tests CPlatformTimer against scripted tick sources, and tests the process-wide time, calendar,
 * OS-version and page-size functions against the host. ScopedFakeClock saves os::g_Hooks and
 * points the tick-frequency and tick-counter hooks at lambdas that read the FakeClock in g_pClock.
 * It restores the saved hooks when it leaves scope, so a timer sees the script only while it lives
 * inside that scope. A timer's initialisation takes the first reading, and later readings feed
 * GetTicks and GetSecondsSinceStart. Concurrent cases replace the list with an atomic generator
 * shared by all threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "support/spin_barrier.h"
#include "support/system_version.h"
#include "vorl0/os/os_hooks.h"
#include "vorl0/platform.h"
#include "vorl0/platform_time.h"

namespace
{

// A tick source that a test scripts: a frequency and either a list of readings or a function.
struct FakeClock
{
    // Ticks per second: at this default, 25000000 ticks are 2.5 seconds or 2500 milliseconds.
    int64_t frequency = 10000000;
    std::vector<uint64_t> readings;
    // Atomic so that concurrent readers each take a different index.
    std::atomic<size_t> next{0};
    // When set, readings and next are ignored and every reading comes from this function.
    uint64_t (*source)() = nullptr;
};
// The hook lambdas capture nothing and reach the scripted clock through this pointer, which
// ScopedFakeClock sets and clears.
FakeClock* g_pClock = nullptr;

class ScopedFakeClock
{
public:
    // All hooks are copied before any is replaced, so the destructor can put every one back.
    explicit ScopedFakeClock(FakeClock& clock) : m_Saved(os::g_Hooks)
    {
        g_pClock = &clock;
        os::g_Hooks.QueryTickFrequency = [] { return g_pClock->frequency; };
        os::g_Hooks.QueryTickCounter = []
        {
            if (g_pClock->source)
                return g_pClock->source();
            const size_t index = g_pClock->next.fetch_add(1);
            // Once the list runs out the last reading repeats, so a test may read more often than
            // it scripted.
            return index < g_pClock->readings.size() ? g_pClock->readings[index] : g_pClock->readings.back();
        };
    }
    ~ScopedFakeClock()
    {
        // Hooks are restored before the pointer is cleared, because the fake ones read g_pClock
        // for as long as they stay installed.
        os::g_Hooks = m_Saved;
        g_pClock = nullptr;
    }

private:
    os::Hooks m_Saved;
};

TEST(PlatformTimer, TicksNeverGoBackWhenTheCounterDoes)
{
    struct Case
    {
        std::vector<uint64_t> readings; // the first is taken by initialisation
        std::vector<uint64_t> expected;
    };
    const Case cases[] = {
        {{1000, 1005, 1003, 1010, 1001, 1011}, {1005, 1005, 1010, 1010, 1011}},
        {{500, 400, 450, 501}, {500, 500, 501}}, // below the initial reading
        {{7, 7, 7}, {7, 7}},
    };
    for (const Case& c : cases)
    {
        FakeClock clock;
        clock.readings = c.readings;
        ScopedFakeClock scoped(clock);
        // Built inside scoped's lifetime, so every reading it takes comes from the script.
        CPlatformTimer timer;
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(timer.GetTicks(), c.expected[i])
                << "reading " << i << " of case from " << c.readings[0];
    }
}

TEST(PlatformTimer, ReinitialisingNeverLowersTheLastTick)
{
    FakeClock clock;
    clock.readings = {100, 900, 200, 300, 950};
    ScopedFakeClock scoped(clock);
    CPlatformTimer timer;
    EXPECT_EQ(timer.GetTicks(), 900u);
    timer.Init(); // reads 200 as its new start
    // Reads 300, which is above the new start of 200 but below the 900 already returned, so 900
    // comes back.
    EXPECT_EQ(timer.GetTicks(), 900u);
    EXPECT_EQ(timer.GetTicks(), 950u);
}

TEST(PlatformTimer, SecondsSinceStartUseTheInitialReading)
{
    FakeClock clock;
    clock.readings = {5000000, 5000000 + 25000000, 5000000 + 20000000};
    ScopedFakeClock scoped(clock);
    CPlatformTimer timer;
    // Start 5000000, reading 30000000: 25000000 ticks at 10000000 per second give 2.5. The next
    // reading, 25000000, would otherwise give 2.0.
    EXPECT_DOUBLE_EQ(timer.GetSecondsSinceStart(), 2.5);
    EXPECT_DOUBLE_EQ(timer.GetSecondsSinceStart(), 2.5); // the counter went back: clamped
}

TEST(PlatformTimer, TicksToMillisecondsIsExactWithoutOverflow)
{
    struct Case
    {
        int64_t frequency;
        uint64_t start;
        uint64_t end;
    };
    // The case {1, 9999} shows truncation: 9998 * 1000 / 10000000 is 0 milliseconds.
    const Case cases[] = {
        {10000000, 123456, 123456},
        {10000000, 0, 25000000},
        {10000000, 1, 9999},
        {3579545, 1000, 1000 + 3579545 * 7 + 1234},
        {1000000000, 0, UINT64_MAX},         // d * 1000 would overflow 64 bits
        {10000000, UINT64_MAX - 4999, 5000}, // the counter wrapped
        {24000000, 0x123456789ABCDEF0, 0xFEDCBA9876543210},
    };
    for (const Case& c : cases)
    {
        FakeClock clock;
        clock.frequency = c.frequency;
        // Only initialisation needs a reading here, since the conversion takes both ticks as
        // arguments.
        clock.readings = {1};
        ScopedFakeClock scoped(clock);
        CPlatformTimer timer;
        // The reference uses 128-bit arithmetic over the wrapping 64-bit difference. In the
        // wrapped case, 5000 - (2^64 - 5000) is 10000 ticks, which is 1 millisecond.
        const unsigned __int128 exact =
            static_cast<unsigned __int128>(c.end - c.start) * 1000 / static_cast<uint64_t>(c.frequency);
        EXPECT_EQ(timer.TicksToMilliseconds(c.start, c.end), static_cast<uint64_t>(exact))
            << c.frequency << " " << c.start << " " << c.end;
    }
    FakeClock clock;
    clock.readings = {1};
    ScopedFakeClock scoped(clock);
    CPlatformTimer timer;
    EXPECT_EQ(timer.TicksToMilliseconds(42, 42), 0u);
    EXPECT_EQ(timer.TicksToMilliseconds(0, 25000000), 2500u);
    EXPECT_EQ(timer.TicksToMilliseconds(UINT64_MAX - 4999, 5000), 1u);
}

// Readings that run ahead and fall back as if taken on processors whose counters disagree.
std::atomic<uint64_t> g_SkewedBase{1000000000000000};
// Each call advances the base by 3 and subtracts a hashed offset from 0 to 96, so consecutive
// readings can fall by up to 93 ticks.
uint64_t SkewedReading()
{
    const uint64_t base = g_SkewedBase.fetch_add(3);
    return base - (base * 2654435761u >> 7) % 97;
}

TEST(PlatformTimerConcurrent, NoThreadSeesATickBelowOneAlreadyReturned)
{
    FakeClock clock;
    clock.source = &SkewedReading;
    ScopedFakeClock scoped(clock);
    CPlatformTimer timer;

    constexpr int kThreads = 8;
    constexpr int kCalls = 20000;
    std::atomic<uint64_t> highestReturned{0};
    std::atomic<int> violations{0};
    testsupport::RunOnThreads(kThreads,
                              [&](int)
                              {
                                  uint64_t mine = 0;
                                  for (int i = 0; i < kCalls; ++i)
                                  {
                                      // Loaded before the call, so any tick another thread had
                                      // already returned and published becomes a floor for this
                                      // one.
                                      const uint64_t before = highestReturned.load();
                                      const uint64_t tick = timer.GetTicks();
                                      // A violation is a tick below the shared floor or below this
                                      // thread's own previous tick.
                                      if (tick < before || tick < mine)
                                          violations.fetch_add(1);
                                      mine = tick;
                                      uint64_t seen = highestReturned.load();
                                      // Raises the shared maximum but never lowers it. A failed
                                      // compare_exchange_weak reloads seen, and the loop retries
                                      // while tick is still higher.
                                      while (tick > seen &&
                                             !highestReturned.compare_exchange_weak(seen, tick))
                                      {
                                      }
                                  }
                              });
    EXPECT_EQ(violations.load(), 0);
}

// Readings far from zero: a reader that used the start tick before it was published would see
// an elapsed time of years instead of a fraction of a second; one that used the frequency as a
// double before it was published would see infinity.
std::atomic<uint64_t> g_FarBase{0x0100000000000000};
// Readings rise by one per call, so a timer's elapsed ticks equal the readings taken since its
// start, far below a second at 10000000 per second.
uint64_t FarReading()
{
    return g_FarBase.fetch_add(1);
}

TEST(PlatformTimerConcurrent, FirstUseOnManyThreadsSeesAWholeClock)
{
    constexpr int kThreads = 8;
    // Each round builds a fresh timer, so the race over its first use is repeated twenty times.
    for (int round = 0; round < 20; ++round)
    {
        FakeClock clock;
        clock.source = &FarReading;
        ScopedFakeClock scoped(clock);
        CPlatformTimer timer;
        std::atomic<int> bad{0};
        testsupport::RunOnThreads(kThreads,
                                  [&](int t)
                                  {
                                      const double seconds = timer.GetSecondsSinceStart();
                                      if (!std::isfinite(seconds) || seconds < 0 || seconds > 1.0)
                                          bad.fetch_add(1);
                                      // Odd threads also convert 10000000 ticks, which must come
                                      // out as exactly 1000 ms at the default frequency.
                                      if (t % 2 && timer.TicksToMilliseconds(0, 10000000) != 1000)
                                          bad.fetch_add(1);
                                  });
        EXPECT_EQ(bad.load(), 0) << "round " << round;
    }
}

TEST(PlatformTimer, ProcessClockAdvancesWithRealTime)
{
    const uint64_t first = Plat_GetTicks();
    const double secondsBefore = Plat_GetSecondsSinceStart();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint64_t second = Plat_GetTicks();
    EXPECT_GT(second, first);
    const uint64_t elapsed = Plat_TicksToMilliseconds(first, second);
    // The 25 ms lower bound sits below the 30 ms sleep to leave room for a coarse tick, and 5000
    // ms caps a slow host.
    EXPECT_GE(elapsed, 25u);
    EXPECT_LT(elapsed, 5000u);
    EXPECT_GE(Plat_GetSecondsSinceStart() - secondsBefore, 0.025);
}

TEST(PlatformCalendar, CalendarAndLocalTimeAgreeWithTheRuntime)
{
    // Read before the platform call, so the platform's value can only be equal or later. Two
    // seconds of slack allow for second boundaries in between.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const int64_t now = Plat_GetCalendarTime();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 2);

    std::tm local;
    // A fill pattern, so any field left unwritten fails the range checks or the round trip.
    std::memset(&local, 0x5A, sizeof(local));
    Plat_GetLocalTime(&local);
    EXPECT_GE(local.tm_year, 120); // 2020 or later
    EXPECT_GE(local.tm_mday, 1);
    EXPECT_LE(local.tm_mday, 31);
    // mktime over the whole struct must land within 3 seconds of before, which needs every field
    // to be filled, not only the year and the day.
    const int64_t roundTrip = static_cast<int64_t>(std::mktime(&local));
    EXPECT_GE(roundTrip, before);
    EXPECT_LE(roundTrip, before + 3);
    Plat_GetLocalTime(nullptr); // nothing to fill: must not fault
}

// A system described by its version, build and product type; comparisons as the OS makes them.
struct PretendSystem final : IOSVersionProbe
{
    uint16_t major, minor, build;
    bool server;
    PretendSystem(uint16_t a, uint16_t b, uint16_t c, bool s) : major(a), minor(b), build(c), server(s) {}
    // Compares the major version, then the minor one. Only when both match does the build decide,
    // and any nonzero service-pack argument fails. For 6.1 build 7601, (6, 0, 9999, 0) is true
    // through the minor version alone.
    bool IsAtLeast(uint16_t a, uint16_t b, uint16_t c, uint16_t sp) const override
    {
        if (major != a)
            return major > a;
        if (minor != b)
            return minor > b;
        return build >= c && sp == 0;
    }
    bool IsServer() const override { return server; }
};

TEST(PlatformOSVersion, TableOrdersEverySystem)
{
    struct Case
    {
        uint16_t major, minor, build;
        bool server;
        int32_t expected;
    };
    // Read from the table: 10.0 workstations from build 10240 to 21999 classify as 17, like 6.4,
    // and as 21 from 22000. 10.0 servers change at builds 17677 and 20348, and 11.0 and later give
    // 21.
    const Case cases[] = {
        {4, 0, 1381, false, 0},    {4, 90, 3000, true, 0},    {5, 0, 2195, false, 6},
        {5, 0, 2195, true, 6},     {5, 1, 2600, false, 7},    {5, 2, 3790, true, 8},
        {5, 2, 3790, false, 7},    {6, 0, 6002, false, 9},    {6, 0, 6003, true, 10},
        {6, 1, 7601, false, 11},   {6, 1, 7601, true, 12},    {6, 2, 9200, true, 13},
        {6, 2, 9200, false, 14},   {6, 3, 9600, false, 15},   {6, 3, 9600, true, 16},
        {6, 4, 9841, false, 17},   {6, 4, 9841, true, 18},    {10, 0, 10240, false, 17},
        {10, 0, 19045, false, 17}, {10, 0, 21999, false, 17}, {10, 0, 22000, false, 21},
        {10, 0, 26100, false, 21}, {10, 0, 14393, true, 18},  {10, 0, 17676, true, 18},
        {10, 0, 17677, true, 19},  {10, 0, 20347, true, 19},  {10, 0, 20348, true, 20},
        {10, 0, 21999, true, 20},  {10, 0, 22000, true, 21},  {10, 0, 26100, true, 21},
        {11, 0, 0, false, 21},     {11, 0, 0, true, 21},      {12, 3, 1, true, 21},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(OSVersion_Classify(PretendSystem(c.major, c.minor, c.build, c.server)), c.expected)
            << c.major << "." << c.minor << " build " << c.build << (c.server ? " server" : " workstation");
    }
}

// The version checks see the system the kernel reports: an executable that did not declare its
// support for newer systems would be told it runs on 6.2 at most.
TEST(PlatformOSVersion, ThisSystemAnswersWithItsRealVersion)
{
    const int32_t version = Plat_GetOSVersion();
    // Asked twice, the answer must not change.
    EXPECT_EQ(Plat_GetOSVersion(), version);
    testsupport::SystemVersion real;
    if (!testsupport::ReadSystemVersion(&real))
    {
        // The host has no Windows version and answers as the newest system.
        EXPECT_EQ(version, 21);
        EXPECT_TRUE(Plat_IsWindowsVersionOrGreater());
        EXPECT_TRUE(Plat_IsWindowsBuildOrGreater(10, 0, 22000, 0));
        return;
    }
    // The real version, passed through the same classification as the table, must match what the
    // platform reports.
    EXPECT_EQ(version, OSVersion_Classify(PretendSystem(real.major, real.minor, real.build, real.server)))
        << "the system reports " << real.major << "." << real.minor << " build " << real.build;
    // True exactly when the reported version is 6.4 or later.
    EXPECT_EQ(Plat_IsWindowsVersionOrGreater(), real.major > 6 || (real.major == 6 && real.minor >= 4));
    EXPECT_TRUE(Plat_IsWindowsBuildOrGreater(real.major, real.minor, real.build, 0));
    // One build above the real one must fail, so the comparison includes the build number.
    EXPECT_FALSE(
        Plat_IsWindowsBuildOrGreater(real.major, real.minor, static_cast<uint16_t>(real.build + 1), 0));
    EXPECT_FALSE(Plat_IsWindowsBuildOrGreater(static_cast<uint16_t>(real.major + 1), 0, 0, 0));
}

TEST(PlatformSystem, PageSizeIsAFixedPowerOfTwo)
{
    // A power of two has a single bit set, so size & (size - 1) is 0. For example, 4096 & 4095 is
    // 0, while 6144 & 6143 is 4096.
    const uint32_t size = Plat_GetPageSize();
    EXPECT_GE(size, 4096u);
    EXPECT_EQ(size & (size - 1), 0u);
    EXPECT_EQ(Plat_GetPageSize(), size);
}

} // namespace
