// Time, the system's version and the page size.
#include "vorl0/platform_time.h"

#include <cstring>
#include <ctime>

#include "vorl0/os/os.h"
#include "vorl0/platform.h"

namespace
{
constinit CPlatformTimer g_PlatformTimer;

constexpr uint32_t kNotComputed = 0xFFFFFFFF;
constinit std::atomic<uint32_t> g_OSVersion{kNotComputed};
constinit std::atomic<uint32_t> g_PageSize{kNotComputed};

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
    while (now > last && !m_LastTick.compare_exchange_weak(last, now, std::memory_order_relaxed))
    {
    }
    m_FrequencyAsDouble.store(static_cast<double>(static_cast<uint64_t>(frequency)),
                              std::memory_order_relaxed);
    m_Frequency.store(frequency, std::memory_order_release);
}

int64_t CPlatformTimer::EnsureInit()
{
    int64_t frequency = m_Frequency.load(std::memory_order_acquire);
    if (frequency != 0)
        return frequency;
    while (m_Initialising.exchange(true, std::memory_order_acquire))
        ;
    // Whoever held the lock may have initialised already; the first use initialises once.
    if (m_Frequency.load(std::memory_order_acquire) == 0)
        InitLocked();
    m_Initialising.store(false, std::memory_order_release);
    return m_Frequency.load(std::memory_order_acquire);
}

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
    return static_cast<double>(elapsed) / m_FrequencyAsDouble.load(std::memory_order_relaxed);
}

uint64_t CPlatformTimer::TicksToMilliseconds(uint64_t startTick, uint64_t endTick)
{
    const uint64_t frequency = static_cast<uint64_t>(EnsureInit());
    const uint64_t elapsed = endTick - startTick;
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
    if (!out)
        return;
    if (!os::ToLocalTime(os::GetCalendarTime(), out))
        std::memset(out, 0, sizeof(*out));
}

// ---- system version and page size -------------------------------------------------------

int32_t OSVersion_Classify(const IOSVersionProbe& probe)
{
    auto atLeast = [&](uint16_t major, uint16_t minor, uint16_t build = 0)
    { return probe.IsAtLeast(major, minor, build, 0); };
    auto serverOr = [&](int32_t server, int32_t workstation)
    { return probe.IsServer() ? server : workstation; };

    if (atLeast(11, 0) || atLeast(10, 0, 22000))
        return 21;
    if (atLeast(10, 0, 20348))
        return serverOr(20, 17);
    if (atLeast(10, 0, 17677))
        return serverOr(19, 17);
    if (atLeast(6, 4))
        return serverOr(18, 17);
    if (atLeast(6, 3))
        return serverOr(16, 15);
    if (atLeast(6, 2))
        return serverOr(13, 14);
    if (atLeast(6, 1))
        return serverOr(12, 11);
    if (atLeast(6, 0))
        return serverOr(10, 9);
    if (atLeast(5, 1))
        return serverOr(8, 7);
    if (atLeast(5, 0))
        return 6;
    return 0;
}

int32_t Plat_GetOSVersion()
{
    uint32_t version = g_OSVersion.load(std::memory_order_relaxed);
    if (version == kNotComputed)
    {
        version = static_cast<uint32_t>(OSVersion_Classify(COSVersionProbe()));
        g_OSVersion.store(version, std::memory_order_relaxed);
    }
    return static_cast<int32_t>(version);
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
    uint32_t size = g_PageSize.load(std::memory_order_relaxed);
    if (size == kNotComputed)
    {
        size = os::GetPageSize();
        g_PageSize.store(size, std::memory_order_relaxed);
    }
    return size;
}
