/*
 * Checks that FatalErrorReport_Send returns false for each mix of writer, record and extra
 * argument tried here, without calling the writer, changing a byte of the record or touching the
 * extra int, and pins the value MiniDump_GetDefaultType returns.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "vorl0/fatalerror.h"

namespace
{

// Bumped by CountingWriter, so a count still at zero after the calls proves the hook never invoked
// the writer.
int g_nWriterCalls = 0;

uint32_t CountingWriter(const MiniDumpRequest_t*)
{
    ++g_nWriterCalls;
    return 1;
}

// The hook declines whatever it is offered and touches neither the record nor the writer.
TEST(CrashReportHook, DeclinesEveryOfferWithoutTouchingIt)
{
    FatalErrorInfo_t info{};
    info.m_pMessage = "error";
    info.m_nDumpType = MiniDump_GetDefaultType();
    info.m_bFlag1 = 1;
    info.m_Context = {"MiniDumpAdditionalStringData_t", &info};
    info.m_CallerWords[2] = 7;
    // Snapshot taken after every field is filled, so the memcmp below notices a write to any byte
    // of the record.
    unsigned char before[sizeof(info)];
    std::memcpy(before, &info, sizeof(info));
    int extra = 5;

    EXPECT_FALSE(FatalErrorReport_Send(nullptr, nullptr, nullptr));
    EXPECT_FALSE(FatalErrorReport_Send(&CountingWriter, nullptr, nullptr));
    EXPECT_FALSE(FatalErrorReport_Send(nullptr, &info, nullptr));
    EXPECT_FALSE(FatalErrorReport_Send(&CountingWriter, &info, &extra));
    EXPECT_EQ(g_nWriterCalls, 0);
    EXPECT_EQ(std::memcmp(before, &info, sizeof(info)), 0);
    EXPECT_EQ(extra, 5);
}

TEST(CrashReportHook, DefaultDumpTypeIsDataSegsUnloadedModulesIndirectMemoryThreadData)
{
    EXPECT_EQ(MiniDump_GetDefaultType(), 0x161u);
    EXPECT_EQ(MiniDump_GetDefaultType(), 353u);
}

} // namespace
