// The clock and the version table behind the Plat_ time and version functions, as classes that
// tests can build on their own with a replaced tick source or a pretend system.
#pragma once

#include <atomic>
#include <cstdint>

// The process's clock is one instance; each instance starts uninitialised and initialises on
// first use. The frequency is published last, so a reader that sees it sees the whole state.
class CPlatformTimer
{
public:
    constexpr CPlatformTimer() = default;
    CPlatformTimer(const CPlatformTimer&) = delete;
    CPlatformTimer& operator=(const CPlatformTimer&) = delete;

    void Init();
    uint64_t GetTicks();
    double GetSecondsSinceStart();
    uint64_t TicksToMilliseconds(uint64_t startTick, uint64_t endTick);

private:
    int64_t EnsureInit();
    void InitLocked();
    uint64_t ReadClamped();

    std::atomic<int64_t> m_Frequency{0};
    std::atomic<double> m_FrequencyAsDouble{0.0};
    std::atomic<uint64_t> m_StartTick{0};
    std::atomic<uint64_t> m_LastTick{0};
    std::atomic<bool> m_Initialising{false};
};

// Answers the two questions the version table asks of a system.
class IOSVersionProbe
{
public:
    // At least major.minor with that build and service pack.
    virtual bool IsAtLeast(uint16_t major, uint16_t minor, uint16_t build,
                           uint16_t servicePackMajor) const = 0;
    // Not a workstation (domain controllers count as servers).
    virtual bool IsServer() const = 0;

protected:
    ~IOSVersionProbe() = default;
};

// The ordered version number of the probed system (the table of Plat_GetOSVersion).
int32_t OSVersion_Classify(const IOSVersionProbe& probe);
