// Time, the system's version and the page size.
#include "vorl0/platform_time.h"

#include <cstring>
#include <ctime>

#include "vorl0/os/os.h"
#include "vorl0/platform.h"

namespace
{
// This is the one clock behind every Plat_ time function.
constinit CPlatformTimer g_PlatformTimer;

constexpr uint32_t kNotComputed = 0xFFFFFFFF;
constinit std::atomic<uint32_t> g_OSVersion{kNotComputed};
constinit std::atomic<uint32_t> g_PageSize{kNotComputed};

// Answers fixed for the run: threads that race here compute the same value, so no lock is needed.
template <typename Compute>
uint32_t CachedAnswer(std::atomic<uint32_t>& cache, Compute compute)
{
    // Relaxed order is enough because a racing thread can only store the same value; the worst
    // case is one extra compute.
    uint32_t value = cache.load(std::memory_order_relaxed);
    if (value == kNotComputed)
    {
        value = compute();
        cache.store(value, std::memory_order_relaxed);
    }
    return value;
}

class COSVersionProbe final : public IOSVersionProbe
{
public:
    bool IsAtLeast(uint16_t major, uint16_t minor, uint16_t build, uint16_t servicePackMajor) const override
    {
        return os::IsVersionAtLeast(major, minor, build, servicePackMajor);
    }
    bool IsServer() const override { return os::IsServerProduct(); }
};
} // namespace

// ---- clock ------------------------------------------------------------------------------

void CPlatformTimer::Init()
{
    // This is a spin lock. exchange returns true while another thread holds it. Unlike EnsureInit,
    // Init always re-reads the frequency and restarts the start tick.
    while (m_Initialising.exchange(true, std::memory_order_acquire))
        ;
    InitLocked();
    m_Initialising.store(false, std::memory_order_release);
}

void CPlatformTimer::InitLocked()
{
    const int64_t frequency = os::QueryTickFrequency();
    const uint64_t now = os::QueryTickCounter();
    m_StartTick.store(now, std::memory_order_relaxed);
    // A re-initialisation must not take back a tick that was already handed out.
    uint64_t last = m_LastTick.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads last. The loop ends once now is no later than last
    // or now has been stored.
    while (now > last && !m_LastTick.compare_exchange_weak(last, now, std::memory_order_relaxed))
    {
    }
    // A double copy of the frequency keeps the conversion out of GetSecondsSinceStart.
    m_FrequencyAsDouble.store(static_cast<double>(static_cast<uint64_t>(frequency)),
                              std::memory_order_relaxed);
    // This release store comes last, so a reader that acquires a non-zero frequency also sees the
    // start tick and the double.
    m_Frequency.store(frequency, std::memory_order_release);
}

int64_t CPlatformTimer::EnsureInit()
{
    // This is the fast path: a non-zero frequency means some initialisation has finished.
    int64_t frequency = m_Frequency.load(std::memory_order_acquire);
    if (frequency != 0)
        return frequency;
    while (m_Initialising.exchange(true, std::memory_order_acquire))
        ;
    // Whoever held the lock may have initialised already; the first use initialises once.
    if (m_Frequency.load(std::memory_order_acquire) == 0)
        InitLocked();
    m_Initialising.store(false, std::memory_order_release);
    // The frequency is reloaded because another thread may have done the initialisation.
    return m_Frequency.load(std::memory_order_acquire);
}

// No reading is ever below one already handed out. For example, with last at 1000 and a counter
// read of 990, the result is 1000 and last is unchanged.
uint64_t CPlatformTimer::ReadClamped()
{
    const uint64_t now = os::QueryTickCounter();
    uint64_t last = m_LastTick.load();
    while (now > last)
    {
        if (m_LastTick.compare_exchange_weak(last, now))
            return now;
    }
    return last;
}

uint64_t CPlatformTimer::GetTicks()
{
    EnsureInit();
    return ReadClamped();
}

double CPlatformTimer::GetSecondsSinceStart()
{
    EnsureInit();
    const uint64_t now = ReadClamped();
    const uint64_t start = m_StartTick.load(std::memory_order_relaxed);
    // Only a re-initialisation racing this call can move the start past the reading.
    const uint64_t elapsed = now > start ? now - start : 0;
    // This is elapsed ticks over ticks per second. For example, 5,000,000 ticks at 10,000,000 per
    // second gives 0.5.
    return static_cast<double>(elapsed) / m_FrequencyAsDouble.load(std::memory_order_relaxed);
}

uint64_t CPlatformTimer::TicksToMilliseconds(uint64_t startTick, uint64_t endTick)
{
    const uint64_t frequency = static_cast<uint64_t>(EnsureInit());
    const uint64_t elapsed = endTick - startTick;
    // Splitting into whole seconds and remainder keeps elapsed times 1000 from overflowing. For
    // example, at a frequency of 10,000,000 an elapsed count of 25,000,000 gives
    // 5,000,000*1000/10,000,000 = 500, plus 2*1000, for 2500 ms.
    return (elapsed % frequency) * 1000 / frequency + (elapsed / frequency) * 1000;
}

void Plat_InitTiming()
{
    g_PlatformTimer.Init();
}

uint64_t Plat_GetTicks()
{
    return g_PlatformTimer.GetTicks();
}

double Plat_GetSecondsSinceStart()
{
    return g_PlatformTimer.GetSecondsSinceStart();
}

uint64_t Plat_TicksToMilliseconds(uint64_t startTick, uint64_t endTick)
{
    return g_PlatformTimer.TicksToMilliseconds(startTick, endTick);
}

// ---- calendar ---------------------------------------------------------------------------

int64_t Plat_GetCalendarTime()
{
    return os::GetCalendarTime();
}

void Plat_GetLocalTime(struct tm* out)
{
    // A null destination is ignored. A failed conversion leaves the whole struct zeroed rather
    // than half filled.
    if (!out)
        return;
    if (!os::ToLocalTime(os::GetCalendarTime(), out))
        std::memset(out, 0, sizeof(*out));
}

// ---- system version and page size -------------------------------------------------------

int32_t OSVersion_Classify(const IOSVersionProbe& probe)
{
    // Newest first; the first system the probe is at least decides. Where the two numbers are
    // equal the product type does not matter and is not asked.
    struct Step_t
    {
        uint16_t major, minor, build;
        int32_t server, workstation;
    };
    static constexpr Step_t kSteps[] = {
        {11, 0, 0, 21, 21}, {10, 0, 22000, 21, 21}, {10, 0, 20348, 20, 17}, {10, 0, 17677, 19, 17},
        {6, 4, 0, 18, 17},  {6, 3, 0, 16, 15},      {6, 2, 0, 13, 14},      {6, 1, 0, 12, 11},
        {6, 0, 0, 10, 9},   {5, 1, 0, 8, 7},        {5, 0, 0, 6, 6},
    };
    // Trace: a probe at least 10.0.20348 but below 10.0.22000 fails the first two steps. It then
    // answers 20 as a server and 17 as a workstation.
    for (const Step_t& step : kSteps)
    {
        if (!probe.IsAtLeast(step.major, step.minor, step.build, 0))
            continue;
        if (step.server == step.workstation)
            return step.server;
        return probe.IsServer() ? step.server : step.workstation;
    }
    // A system older than every step classifies as 0.
    return 0;
}

int32_t Plat_GetOSVersion()
{
    // The classification is computed once and cached for the run.
    return static_cast<int32_t>(CachedAnswer(
        g_OSVersion, [] { return static_cast<uint32_t>(OSVersion_Classify(COSVersionProbe())); }));
}

bool Plat_IsWindowsVersionOrGreater()
{
    return os::IsVersionAtLeast(6, 4, 0, 0);
}

bool Plat_IsWindowsBuildOrGreater(uint16_t major, uint16_t minor, uint16_t build, uint16_t servicePackMajor)
{
    return os::IsVersionAtLeast(major, minor, build, servicePackMajor);
}

uint32_t Plat_GetPageSize()
{
    // The page size is cached the same way as the version.
    return CachedAnswer(g_PageSize, [] { return os::GetPageSize(); });
}
