// Platform layer: the event-tracing providers and their start-up events.
#include "vorl0/eventtracing.h"

#include "vorl0/orderedstatic.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/startup_rows.h"
#include "vorl0/threadtools.h"

// Stays null until EtwProviders_Start looks up the two entry points. While a pointer is null,
// registering and unregistering return 0 without calling it.
EtwApi_t g_EtwApi = {nullptr, nullptr};

// Matched by index with g_EtwProviders and registered in that order.
const EtwGuid_t g_EtwProviderIds[kEtwProviderCount] = {
    {0x47A9201E, 0x73B0, 0x42CE, {0x98, 0x21, 0x7E, 0x13, 0x43, 0x61, 0xBC, 0x6F}},
    {0x58A9201E, 0x73B0, 0x42CE, {0x98, 0x21, 0x7E, 0x13, 0x43, 0x61, 0xBC, 0x70}},
    {0x3FA9201E, 0x73B0, 0x43FE, {0x98, 0x21, 0x7E, 0x14, 0x53, 0x59, 0xBC, 0x6F}},
    {0x1432AFEE, 0x73B0, 0x42CE, {0x98, 0x21, 0x7E, 0x13, 0x43, 0x61, 0xB4, 0x33}},
    {0x4372AFEE, 0x73B0, 0x42CE, {0x98, 0x21, 0x7E, 0x13, 0x43, 0x61, 0xB5, 0x19}},
};

namespace
{
// Every event's keyword is 0; provider 3 has two events, the others one.
constexpr uint64_t kEventKeywords[2] = {0, 0};
constexpr uint8_t kSingleEventLevels[1] = {0};
// These are the per-event levels of provider 2. Its event 1 has level 4, so a session asking for a
// lower non-zero level leaves that event off.
constexpr uint8_t kProvider3EventLevels[2] = {0, 4};
// Holds one enable word per provider, which is enough since no provider here has more than 32
// events.
uint32_t g_EnableBits[kEtwProviderCount];

constexpr EtwProviderContext_t MakeContext(uint16_t eventCount, uint32_t* enableBits, const uint8_t* levels)
{
    return {0, nullptr, 0, 0, 0, 0, 0, 0, eventCount, enableBits, kEventKeywords, levels};
}

constexpr EtwEventDescriptor_t kMainThreadEvent = {113, 0, 0, 4, 24, 2, 0};
constexpr EtwEventDescriptor_t kProviderStartEvent = {402, 0, 0, 0, 12, 2, 0};
constexpr char kMainThreadText[] = "Main thread";
constexpr char kProviderStartText[] = "Orbek input provider initialized.";

// Event bit n lives in word n / 32 at bit n % 32, so bit 1 is word 0, mask 2.
bool IsEnabled(const EtwProviderContext_t& provider, int bit)
{
    return (provider.m_pEnableBits[bit / 32] >> (bit % 32)) & 1;
}

EtwEventDataDescriptor_t DataOf(const void* data, uint32_t size)
{
    return {reinterpret_cast<uintptr_t>(data), size, 0, 0, 0};
}
} // namespace

EtwProviderContext_t g_EtwProviders[kEtwProviderCount] = {
    MakeContext(1, &g_EnableBits[0], kSingleEventLevels),
    MakeContext(1, &g_EnableBits[1], kSingleEventLevels),
    MakeContext(2, &g_EnableBits[2], kProvider3EventLevels),
    MakeContext(1, &g_EnableBits[3], kSingleEventLevels),
    MakeContext(1, &g_EnableBits[4], kSingleEventLevels),
};

// A non-zero handle counts as already registered, so a second call returns 0 and keeps it.
// Otherwise the API's status is returned.
uint32_t EtwProvider_Register(const EtwGuid_t* provider, EtwEnableCallback_t callback, void* context,
                              uint64_t* handle)
{
    if (*handle != 0)
        return 0;
    if (!g_EtwApi.m_pfnEventRegister)
    {
        *handle = 0;
        return 0;
    }
    return g_EtwApi.m_pfnEventRegister(provider, callback, context, handle);
}

// The handle is cleared whatever the API returns, so a later call with the same handle does
// nothing.
uint32_t EtwProvider_Unregister(uint64_t* handle)
{
    if (*handle == 0)
        return 0;
    if (!g_EtwApi.m_pfnEventUnregister)
    {
        *handle = 0;
        return 0;
    }
    const uint32_t result = g_EtwApi.m_pfnEventUnregister(*handle);
    *handle = 0;
    return result;
}

// Control code 0 turns the provider off and clears its enable words. Code 1 stores the session's
// level and keywords and recomputes each event's bit. Other codes are ignored.
void EtwProvider_EnableCallback(const EtwGuid_t*, uint32_t controlCode, uint8_t level,
                                uint64_t matchAnyKeyword, uint64_t matchAllKeyword, void*, void* context)
{
    auto* provider = static_cast<EtwProviderContext_t*>(context);
    if (!provider)
        return;
    if (controlCode == 0)
    {
        provider->m_nEnabled = 0;
        provider->m_nLevel = 0;
        provider->m_nMatchAnyKeyword = 0;
        provider->m_nMatchAllKeyword = 0;
        // Counts the words covering the events: 2 events give (2 - 1) / 32 + 1 = 1.
        const int words = (provider->m_nEventCount - 1) / 32 + 1;
        for (int i = 0; i < words; ++i)
            provider->m_pEnableBits[i] = 0;
        return;
    }
    if (controlCode != 1)
        return;
    provider->m_nMatchAnyKeyword = matchAnyKeyword;
    provider->m_nLevel = level;
    provider->m_nMatchAllKeyword = matchAllKeyword;
    provider->m_nEnabled = 1;
    for (int i = 0; i < provider->m_nEventCount; ++i)
    {
        const uint64_t keyword = provider->m_pEventKeywords[i];
        // Level 0 from the session admits every event. With session level 3, provider 2's event 0
        // (level 0) is on and its event 1 (level 4) is off.
        const bool levelWanted = provider->m_pEventLevels[i] <= level || level == 0;
        // A keyword of 0 always passes, and as every keyword here is 0, only the level decides.
        const bool keywordWanted = keyword == 0 || ((keyword & matchAnyKeyword) != 0 &&
                                                    (keyword & matchAllKeyword) == matchAllKeyword);
        uint32_t& word = provider->m_pEnableBits[i / 32];
        if (levelWanted && keywordWanted)
            word |= 1u << (i % 32);
        else
            word &= ~(1u << (i % 32));
    }
}

uint32_t EtwProvider_WriteEvent(EtwProviderContext_t* context, const EtwEventDescriptor_t* descriptor,
                                const EtwGuid_t* activityId, uint32_t count, EtwEventDataDescriptor_t* data)
{
    // Slot 0 is filled here, so callers leave it empty but include it in the count. With metadata,
    // its size is read from the metadata's first 16-bit value. Without metadata, the slot is
    // zeroed.
    if (const void* metadata = context->m_pProviderMetadata)
        data[0] = {reinterpret_cast<uintptr_t>(metadata), *static_cast<const uint16_t*>(metadata), 2, 0, 0};
    else
        data[0] = {0, 0, 0, 0, 0};
    return os::EventWriteTransfer(context->m_nRegistrationHandle, descriptor, activityId, nullptr, count,
                                  data);
}

void EtwProviders_WriteStartupEvents()
{
    // Each event is written only when a session has set its bit: the main-thread event is bit 1 of
    // provider 2, and the start event is bit 0 of provider 3.
    if (IsEnabled(g_EtwProviders[2], 1))
    {
        const uint32_t threadId = Thread_GetCurrentThreadId();
        EtwEventDataDescriptor_t data[3] = {
            {}, DataOf(&threadId, 4), DataOf(kMainThreadText, sizeof(kMainThreadText))};
        EtwProvider_WriteEvent(&g_EtwProviders[2], &kMainThreadEvent, nullptr, 3, data);
    }
    if (IsEnabled(g_EtwProviders[3], 0))
    {
        // One zero value serves both 4-byte fields; it stays in scope until the write returns,
        // since the descriptors hold only its address.
        const uint32_t zero = 0;
        EtwEventDataDescriptor_t data[4] = {
            {}, DataOf(kProviderStartText, sizeof(kProviderStartText)), DataOf(&zero, 4), DataOf(&zero, 4)};
        EtwProvider_WriteEvent(&g_EtwProviders[3], &kProviderStartEvent, nullptr, 4, data);
    }
}

void EtwProviders_Start()
{
    // Without the module no pointers are set and no provider is registered, so every enable bit
    // stays clear.
    PlatModule_t advapi = Plat_LoadModule("Advapi32.dll", nullptr);
    if (!advapi)
        return;
    g_EtwApi.m_pfnEventRegister = reinterpret_cast<decltype(g_EtwApi.m_pfnEventRegister)>(
        Plat_GetModuleProcAddress(advapi, "EventRegister"));
    g_EtwApi.m_pfnEventUnregister = reinterpret_cast<decltype(g_EtwApi.m_pfnEventUnregister)>(
        Plat_GetModuleProcAddress(advapi, "EventUnregister"));
    for (int i = 0; i < kEtwProviderCount; ++i)
        EtwProvider_Register(&g_EtwProviderIds[i], &EtwProvider_EnableCallback, &g_EtwProviders[i],
                             &g_EtwProviders[i].m_nRegistrationHandle);
    // Written after registration, since only the enable callback sets the bits this checks.
    EtwProviders_WriteStartupEvents();
}

void EtwProviders_Stop()
{
    for (int i = kEtwProviderCount - 1; i >= 0; --i)
        EtwProvider_Unregister(&g_EtwProviders[i].m_nRegistrationHandle);
}

// The start-up row; the providers stay registered until its thunk, which a process ended through
// Plat_EndProcess never runs.
void EtwProviders_StaticInit()
{
    EtwProviders_Start();
    Startup_AtExit(&EtwProviders_Stop);
}
