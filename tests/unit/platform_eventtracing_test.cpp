// The event-tracing providers: the enable callback's bookkeeping, registration without and
// with the system's calls, and the start-up events as the system's write call receives them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorl0/eventtracing.h"
#include "vorl0/os/os_hooks.h"
#include "vorl0/threadtools.h"

namespace
{

// The third provider's identity is checked in full and the others only by their first 32-bit word.
// The event counts and the level of provider 3's second event come from the same fixed tables.
TEST(EventTracing, ProvidersHaveTheirFixedIdentitiesAndEvents)
{
    const EtwGuid_t& third = g_EtwProviderIds[2];
    EXPECT_EQ(third.m_nData1, 0x3FA9201Eu);
    EXPECT_EQ(third.m_nData3, 0x43FE);
    const uint8_t thirdTail[8] = {0x98, 0x21, 0x7E, 0x14, 0x53, 0x59, 0xBC, 0x6F};
    EXPECT_EQ(std::memcmp(third.m_Data4, thirdTail, 8), 0);
    const uint32_t firstWords[] = {0x47A9201E, 0x58A9201E, 0x3FA9201E, 0x1432AFEE, 0x4372AFEE};
    const uint16_t eventCounts[] = {1, 1, 2, 1, 1};
    for (int i = 0; i < kEtwProviderCount; ++i)
    {
        EXPECT_EQ(g_EtwProviderIds[i].m_nData1, firstWords[i]);
        EXPECT_EQ(g_EtwProviders[i].m_nEventCount, eventCounts[i]);
        // No session listens in a test run.
        EXPECT_EQ(g_EtwProviders[i].m_pEnableBits[0], 0u);
    }
    // Provider 3's second event has level 4; the registration test below relies on it staying off
    // when a session asks for level 3.
    EXPECT_EQ(g_EtwProviders[2].m_pEventLevels[1], 4);
}

// A provider of 34 events (two enable words) with keywords, restored to "disabled" by the test.
TEST(EventTracing, EnableCallbackSetsOneBitPerWantedEvent)
{
    // Two 32-bit enable words cover 34 events: events 0 to 31 are bits of bits[0], and events 32
    // and 33 are the low two bits of bits[1].
    uint32_t bits[2] = {0, 0};
    uint64_t keywords[34] = {};
    uint8_t levels[34] = {};
    keywords[1] = 0x6;
    keywords[2] = 0x8;
    levels[3] = 5;
    levels[33] = 2;
    EtwProviderContext_t context = {1, nullptr, 0, 0, 0, 0, 0, 0, 34, bits, keywords, levels};

    // Control code 1 enables at session level 4 with match-any 0x2 and match-all 0x4. Event 0 and
    // events 4 to 31 have no keyword and level 0, so each of them passes.
    EtwProvider_EnableCallback(nullptr, 1, 4, 0x2, 0x4, nullptr, &context);
    EXPECT_EQ(context.m_nEnabled, 1u);
    EXPECT_EQ(context.m_nLevel, 4);
    EXPECT_EQ(context.m_nMatchAnyKeyword, 0x2u);
    EXPECT_EQ(context.m_nMatchAllKeyword, 0x4u);
    // Event 1 shares a bit with match-any and holds match-all; event 2 does neither; event 3
    // is above the session's level.
    EXPECT_EQ(bits[0], ~0u & ~(1u << 2) & ~(1u << 3));
    // Events 32 and 33 are on: event 33's level 2 is within 4, and event 32 has neither keyword
    // nor level.
    EXPECT_EQ(bits[1], 0x3u);

    // Level 0 takes every level.
    EtwProvider_EnableCallback(nullptr, 1, 0, 0x8, 0, nullptr, &context);
    // Traced for match-any 0x8 and no match-all: event 1's keyword 0x6 shares no bit with 0x8, so
    // it is off. Event 2's 0x8 does, so it is on, and event 3's level 5 passes because session
    // level 0 sets no limit.
    EXPECT_EQ(bits[0], ~0u & ~(1u << 1));

    // Other control codes and a missing context change nothing.
    EtwProvider_EnableCallback(nullptr, 2, 1, 0, 0, nullptr, &context);
    EtwProvider_EnableCallback(nullptr, 0, 0, 0, 0, nullptr, nullptr);
    EXPECT_EQ(context.m_nLevel, 0);
    EXPECT_EQ(bits[0], ~0u & ~(1u << 1));

    // Control code 0 disables: the enabled flag, the keyword mask and every enable bit in both
    // words go back to zero.
    EtwProvider_EnableCallback(nullptr, 0, 0, 0, 0, nullptr, &context);
    EXPECT_EQ(context.m_nEnabled, 0u);
    EXPECT_EQ(context.m_nMatchAnyKeyword, 0u);
    EXPECT_EQ(bits[0], 0u);
    EXPECT_EQ(bits[1], 0u);
}

struct RecordedCalls
{
    std::vector<std::string> calls;
    std::vector<std::string> payloads;
};
// Set by the fixture's SetUp and cleared in TearDown; the fakes below are plain function pointers
// and reach the test's record only through it.
RecordedCalls* g_pRecorded = nullptr;

// Stands in for the system's register call. It records the provider's first word in decimal,
// reports an enable at once for the provider whose first word is 0x3FA9201E, and hands that word
// back as the handle, so unregister calls can be matched to registrations.
uint32_t FakeRegister(const EtwGuid_t* provider, EtwEnableCallback_t callback, void* context,
                      uint64_t* handle)
{
    g_pRecorded->calls.push_back("register " + std::to_string(provider->m_nData1));
    // A session that already listens is told at once: provider 3 at level 3.
    if (provider->m_nData1 == 0x3FA9201E)
        callback(provider, 1, 3, 0, 0, nullptr, context);
    *handle = provider->m_nData1;
    return 0;
}

uint32_t FakeUnregister(uint64_t handle)
{
    g_pRecorded->calls.push_back("unregister " + std::to_string(handle));
    return 5;
}

// Restores the providers and the system's calls after a test that swaps them.
class EventTracingProviders : public testing::Test
{
protected:
    // The memcpy copies each context, including its pointer to the enable words but not the words
    // themselves, so the first word of each provider is saved separately.
    void SetUp() override
    {
        g_pRecorded = &m_Recorded;
        m_SavedApi = g_EtwApi;
        m_SavedHooks = os::g_Hooks;
        std::memcpy(m_SavedProviders, g_EtwProviders, sizeof(m_SavedProviders));
        for (int i = 0; i < kEtwProviderCount; ++i)
            m_SavedBits[i] = g_EtwProviders[i].m_pEnableBits[0];
    }
    void TearDown() override
    {
        g_EtwApi = m_SavedApi;
        os::g_Hooks = m_SavedHooks;
        std::memcpy(g_EtwProviders, m_SavedProviders, sizeof(m_SavedProviders));
        for (int i = 0; i < kEtwProviderCount; ++i)
            g_EtwProviders[i].m_pEnableBits[0] = m_SavedBits[i];
        g_pRecorded = nullptr;
    }

    RecordedCalls m_Recorded;
    EtwApi_t m_SavedApi;
    os::Hooks m_SavedHooks;
    EtwProviderContext_t m_SavedProviders[kEtwProviderCount];
    uint32_t m_SavedBits[kEtwProviderCount];
};

TEST_F(EventTracingProviders, RegistrationWithoutTheSystemsCallsSucceedsWithNoHandle)
{
    g_EtwApi = {nullptr, nullptr};
    uint64_t handle = 0;
    EXPECT_EQ(EtwProvider_Register(&g_EtwProviderIds[0], &EtwProvider_EnableCallback, nullptr, &handle), 0u);
    EXPECT_EQ(handle, 0u);
    handle = 77;
    EXPECT_EQ(EtwProvider_Unregister(&handle), 0u);
    EXPECT_EQ(handle, 0u);
}

TEST_F(EventTracingProviders, RegisterOnceUnregisterInReverseOrder)
{
    // Handles are cleared first because registration skips a provider whose handle is already set,
    // as the second register call below shows.
    g_EtwApi = {&FakeRegister, &FakeUnregister};
    for (EtwProviderContext_t& provider : g_EtwProviders)
        provider.m_nRegistrationHandle = 0;
    for (int i = 0; i < kEtwProviderCount; ++i)
        EtwProvider_Register(&g_EtwProviderIds[i], &EtwProvider_EnableCallback, &g_EtwProviders[i],
                             &g_EtwProviders[i].m_nRegistrationHandle);
    // A registered provider is not registered again.
    EXPECT_EQ(EtwProvider_Register(&g_EtwProviderIds[0], &EtwProvider_EnableCallback, &g_EtwProviders[0],
                                   &g_EtwProviders[0].m_nRegistrationHandle),
              0u);
    EXPECT_EQ(g_EtwProviders[2].m_nEnabled, 1u);
    EXPECT_EQ(g_EtwProviders[2].m_pEnableBits[0], 1u); // the level-4 event stays off at level 3
    EtwProviders_Stop();
    // Registration runs in table order and unregistration in reverse. The numbers are the five
    // first words in decimal; for example, 0x47A9201E is 1202266142.
    EXPECT_EQ(m_Recorded.calls,
              (std::vector<std::string>{"register 1202266142", "register 1487478814", "register 1068048414",
                                        "register 338866158", "register 1131589614", "unregister 1131589614",
                                        "unregister 338866158", "unregister 1068048414",
                                        "unregister 1487478814", "unregister 1202266142"}));
    for (const EtwProviderContext_t& provider : g_EtwProviders)
        EXPECT_EQ(provider.m_nRegistrationHandle, 0u);
    // A zero handle is not passed on.
    m_Recorded.calls.clear();
    EtwProviders_Stop();
    EXPECT_TRUE(m_Recorded.calls.empty());
}

// Renders one write call as text: the descriptor's id, version, channel, level, opcode, task and
// keyword, then each data entry's size and type. A 4-byte entry is read as a 32-bit number, a
// longer one as text up to its last byte followed by a \0 marker, and a shorter one shows only
// size and type.
std::string Describe(const void* descriptorPointer, uint32_t count, const void* dataPointer)
{
    const auto* descriptor = static_cast<const EtwEventDescriptor_t*>(descriptorPointer);
    const auto* data = static_cast<const EtwEventDataDescriptor_t*>(dataPointer);
    std::string text = std::to_string(descriptor->m_nId) + "," + std::to_string(descriptor->m_nVersion) +
                       "," + std::to_string(descriptor->m_nChannel) + "," +
                       std::to_string(descriptor->m_nLevel) + "," + std::to_string(descriptor->m_nOpcode) +
                       "," + std::to_string(descriptor->m_nTask) + "," +
                       std::to_string(descriptor->m_nKeyword) + ":";
    for (uint32_t i = 0; i < count; ++i)
    {
        text += " [" + std::to_string(data[i].m_nSize) + "/" + std::to_string(data[i].m_nType);
        if (data[i].m_nSize == 4)
            text += " " + std::to_string(*reinterpret_cast<const uint32_t*>(data[i].m_nPtr));
        else if (data[i].m_nSize > 4)
            text +=
                " " + std::string(reinterpret_cast<const char*>(data[i].m_nPtr), data[i].m_nSize - 1) + "\\0";
        text += "]";
    }
    return text;
}

TEST_F(EventTracingProviders, StartupEventsGoToTheSessionsThatAskedForThem)
{
    os::g_Hooks.EventWriteTransfer = [](uint64_t handle, const void* descriptor, const void*, const void*,
                                        uint32_t count, const void* data)
    {
        g_pRecorded->payloads.push_back(std::to_string(handle) + " " + Describe(descriptor, count, data));
        return 0u;
    };
    g_EtwProviders[2].m_nRegistrationHandle = 33;
    g_EtwProviders[3].m_nRegistrationHandle = 44;
    const std::string thread = std::to_string(Thread_GetCurrentThreadId());
    struct Case
    {
        uint8_t provider3Level;
        bool provider4Enabled;
        std::vector<std::string> expected;
    };
    const std::string mainThread = "33 113,0,0,4,24,2,0: [0/0] [4/0 " + thread + "] [12/0 Main thread\\0]";
    const std::string providerStart =
        "44 402,0,0,0,12,2,0: [0/0] [34/0 Orbek input provider initialized.\\0] [4/0 0] [4/0 0]";
    // Provider 3's event has level 4, so it is written at session level 0 or at least 4: level 3
    // drops it, while levels 0, 4 and 5 keep it. Provider 4's event depends only on whether that
    // provider is enabled.
    const Case cases[] = {
        {3, false, {}},
        {4, false, {mainThread}},
        {0, true, {mainThread, providerStart}},
        {5, true, {mainThread, providerStart}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.provider3Level);
        m_Recorded.payloads.clear();
        EtwProvider_EnableCallback(nullptr, 1, c.provider3Level, 0, 0, nullptr, &g_EtwProviders[2]);
        EtwProvider_EnableCallback(nullptr, c.provider4Enabled ? 1 : 0, 0, 0, 0, nullptr, &g_EtwProviders[3]);
        EtwProviders_WriteStartupEvents();
        EXPECT_EQ(m_Recorded.payloads, c.expected);
    }

    // Provider metadata fills the first entry: its size is its first 16-bit word.
    const uint16_t metadata[3] = {6, 0x4141, 0};
    // The last case left both providers enabled, so two events are written, and provider 4's first
    // entry now takes the metadata with type 2.
    g_EtwProviders[3].m_pProviderMetadata = metadata;
    m_Recorded.payloads.clear();
    EtwProviders_WriteStartupEvents();
    ASSERT_EQ(m_Recorded.payloads.size(), 2u);
    EXPECT_NE(m_Recorded.payloads[1].find(": [6/2 "), std::string::npos) << m_Recorded.payloads[1];
}

} // namespace
