#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "support/environment.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"

namespace
{

constexpr uint32_t kReserve = 1;
constexpr uint32_t kCommit = 2;
constexpr uint32_t kReserveCommit = 3;
constexpr uint32_t kDecommit = 4;
constexpr uint32_t kRelease = 8;
constexpr uint32_t kReadWrite = 3;
constexpr uint64_t kSize = 64 * 1024;

bool EndsAtOrBelow(const void* base, uint64_t size, uint64_t bound)
{
    return reinterpret_cast<uintptr_t>(base) + size <= bound;
}

TEST(PlatformVirtualMemory, FlagsAndProtectionsFollowTheirTables)
{
    struct Case
    {
        uint32_t flags;
        uint32_t protection;
        bool succeeds;
    };
    const Case cases[] = {
        {kReserveCommit, kReadWrite, true},
        {kReserveCommit | 0x10, kReadWrite, true}, // bit 4 is ignored
        {kReserve, 0, true},
        {kReserveCommit, 1, true},
        {kReserveCommit, 5, true},
        {kRelease, kReadWrite, false}, // release is a free flag
        {0, kReadWrite, false},
        {kDecommit, kReadWrite, false},
        {0x23, kReadWrite, false},
        {kReserveCommit, 2, false}, // write-only has no page protection
        {kReserveCommit, 6, false},
        {kReserveCommit, 8, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " protection " << c.protection);
        void* base = Plat_VirtualAlloc(nullptr, kSize, c.flags, c.protection, 0);
        EXPECT_EQ(base != nullptr, c.succeeds);
        if (base)
        {
            EXPECT_TRUE(Plat_VirtualFree(base, 0, kRelease));
        }
    }
    // A refused protection is the system's answer, with its error.
    EXPECT_EQ(Plat_VirtualAlloc(nullptr, kSize, kReserveCommit, 2, 0), nullptr);
    EXPECT_EQ(os::GetLastError(), uint32_t{os::kErrorInvalidParameter});
}

TEST(PlatformVirtualMemory, ReserveCommitWriteDecommitRelease)
{
    char* base = static_cast<char*>(Plat_VirtualAlloc(nullptr, 4 * kSize, kReserve, 0, 0));
    ASSERT_NE(base, nullptr);
    char* page = static_cast<char*>(Plat_VirtualAlloc(base + kSize, kSize, kCommit, kReadWrite, 0));
    ASSERT_EQ(page, base + kSize);
    std::memset(page, 0x5A, kSize);
    EXPECT_EQ(page[kSize - 1], 0x5A);

    // Decommitted pages lose their contents: committed again, they read as zero.
    EXPECT_TRUE(Plat_VirtualFree(page, kSize, kDecommit));
    ASSERT_EQ(Plat_VirtualAlloc(page, kSize, kCommit, kReadWrite, 0), page);
    EXPECT_EQ(page[0], 0);
    EXPECT_EQ(page[kSize - 1], 0);

    EXPECT_FALSE(Plat_VirtualFree(base, 0, 0));
    EXPECT_FALSE(Plat_VirtualFree(base, 0, 12));
    // The release takes the whole reservation, whatever size is passed.
    EXPECT_TRUE(Plat_VirtualFree(base, 123, kRelease));
    EXPECT_FALSE(Plat_VirtualFree(base, 0, kRelease));
    // So the whole range can be reserved anew.
    void* again = Plat_VirtualAlloc(base, 4 * kSize, kReserve, 0, 0);
    EXPECT_EQ(again, base);
    if (again)
    {
        EXPECT_TRUE(Plat_VirtualFree(again, 0, kRelease));
    }
}

// Committing with a bound is a plain commit: the bound only constrains reservations.
TEST(PlatformVirtualMemory, BoundedReservationsEndBelowTheirBound)
{
    constexpr uint64_t kBound = 0x40000000;
    void* bounded = Plat_VirtualAlloc(nullptr, 16 * kSize, kReserveCommit, kReadWrite, kBound);
    ASSERT_NE(bounded, nullptr);
    EXPECT_TRUE(EndsAtOrBelow(bounded, 16 * kSize, kBound));
    std::memset(bounded, 1, 16 * kSize);
    EXPECT_TRUE(Plat_VirtualFree(bounded, 0, kRelease));
    // A bound of 2 GiB or more keeps the region below 2 GiB.
    void* reserved = Plat_VirtualAlloc(nullptr, kSize, kReserve, 0, 0x1000000000000);
    ASSERT_NE(reserved, nullptr);
    EXPECT_TRUE(EndsAtOrBelow(reserved, kSize, 0x80000000));
    EXPECT_TRUE(Plat_VirtualFree(reserved, 0, kRelease));

    // No region of that size fits below the bound: null (a region placed too high is released).
    EXPECT_EQ(Plat_VirtualAlloc(nullptr, 16 * kSize, kReserveCommit, kReadWrite, 0x20000), nullptr);
    EXPECT_EQ(Plat_VirtualAlloc(nullptr, kSize, kReserve, 0, kSize), nullptr);

    void* committed = Plat_VirtualAlloc(nullptr, kSize, kCommit, kReadWrite, 0x1000);
    ASSERT_NE(committed, nullptr);
    EXPECT_TRUE(Plat_VirtualFree(committed, 0, kRelease));
}

class PlatformVirtualMemoryDeathTest : public testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // The sanitizer runtime would report the fault and exit with a code of its own.
    testsupport::ScopedEnvironmentVariable m_NoFaultHandler{"ASAN_OPTIONS", "handle_segv=0:detect_leaks=0"};
};

#if defined(_WIN32)
const auto kAccessFault = testing::ExitedWithCode(static_cast<int>(0xC0000005));
#else
const auto kAccessFault = testing::KilledBySignal(SIGSEGV);
#endif

void TouchDecommittedPage()
{
    char* base = static_cast<char*>(Plat_VirtualAlloc(nullptr, kSize, kReserveCommit, kReadWrite, 0));
    if (!base)
        std::_Exit(2);
    base[0] = 1;
    if (!Plat_VirtualFree(base, kSize, kDecommit))
        std::_Exit(3);
    static_cast<volatile char*>(base)[0] = 2;
    std::_Exit(4);
}

void TouchReservedPage()
{
    char* base = static_cast<char*>(Plat_VirtualAlloc(nullptr, kSize, kReserve, 0, 0));
    if (!base)
        std::_Exit(2);
    static_cast<volatile char*>(base)[0] = 2;
    std::_Exit(4);
}

TEST_F(PlatformVirtualMemoryDeathTest, UncommittedPagesAreInaccessible)
{
    EXPECT_EXIT(TouchDecommittedPage(), kAccessFault, "");
    EXPECT_EXIT(TouchReservedPage(), kAccessFault, "");
}

} // namespace
