/*
 * Exercises CBufferString through its public methods and checks the raw length and capacity words
 * they leave: inline-to-heap growth, fixed buffers that cut and mark text, editing, formatting,
 * UTF-16 conversion, path helpers and running out of memory. Most tests loop over a table of case
 * structs under SCOPED_TRACE, so a failure names its row. Tests under the AllocatorSwapFixture
 * aliases are parameterised with a test allocator that rounds sizes, pretends to hand out huge
 * blocks, or counts down to a failing request. Death tests run each misuse in a child process and
 * match its fatal report. CBufferStringN strings carry a larger inline area than the plain 8
 * bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/allocator_swap.h"
#include "support/death.h"
#include "support/hooks.h"
#include "vorl0/bufferstring.h"
#include "vorl0/memalloc.h"

namespace
{

// Short aliases for the flag bits that the tests compare against the raw length and capacity
// words.
constexpr uint32_t kGrowable = CBufferString::kCapacityGrowable;
constexpr uint32_t kInline = CBufferString::kCapacityInline;
constexpr uint32_t kOwnsHeap = CBufferString::kLengthOwnsHeap;
constexpr uint32_t kTruncated = CBufferString::kLengthTruncated;

// Builds n copies of c, used to push a text past the inline area, the format stack buffer or a
// band edge.
std::string Repeat(char c, int n)
{
    return std::string(static_cast<size_t>(n), c);
}

TEST(BufferStringLayout, ConstructionWords)
{
    CBufferString plain;
    EXPECT_EQ(plain.LengthWord(), 0u);
    // A fresh string has length 0, and its capacity word combines flag bits with the 8 inline
    // bytes that share the pointer's storage.
    EXPECT_EQ(plain.CapacityWord(), 0xC0000008u);
    EXPECT_STREQ(plain.Get(), "");

    CBufferStringN<50> n50;
    EXPECT_EQ(n50.CapacityWord(), 0xC0000000u | 50);
    CBufferStringN<250> n250;
    EXPECT_EQ(n250.CapacityWord(), 0xC0000000u | 250);
    // The inline characters start where the pointer would be.
    n50.Set("abc");
    EXPECT_EQ(n50.Get(), reinterpret_cast<const char*>(&n50) + 8);

    CBufferString none;
    // No buffer, no growth and no ownership leave the capacity word all zero, yet Get must still
    // return a readable empty string.
    none.SetPtr(nullptr, 0, 0, false, false);
    EXPECT_STREQ(none.Get(), "") << "a string without a buffer reads as empty";
    EXPECT_EQ(none.CapacityWord(), 0u);
}

TEST(BufferStringGrowth, SevenCharactersStayInlineTheEighthMovesToTheHeap)
{
    CBufferString s;
    // Seven characters plus the terminator exactly fill the 8 inline bytes. The eighth character
    // needs 9 bytes, which moves the text to a 16-byte heap block the string owns.
    s.Append("1234567");
    EXPECT_TRUE(s.IsInline());
    EXPECT_EQ(s.Capacity(), 8);
    EXPECT_EQ(s.Get(), reinterpret_cast<const char*>(&s) + 8);

    s.Append("8");
    EXPECT_FALSE(s.IsInline());
    EXPECT_TRUE(s.IsHeapOwned());
    EXPECT_EQ(s.Capacity(), 16);
    // A heap capacity word is the growable flag with the count, here 16.
    EXPECT_EQ(s.CapacityWord(), kGrowable | 16);
    EXPECT_STREQ(s.Get(), "12345678");
}

// Each case reaches a starting capacity, then asks for a capacity and checks the new one.
struct GrowthCase_t
{
    const char* name;
    int32_t startExact; // < 0: a plain inline string (capacity 8); else an exact heap capacity
    // Characters asked of EnsureCapacity, terminator not included; the call returns request + 1.
    int32_t request;
    // Capacity expected afterwards, terminator included.
    int32_t capacity;
};

TEST(BufferStringGrowth, BandsSlackAndDoubling)
{
    // Rows from an inline start land on a multiple of their band width: 251 bytes round to 256
    // (16), 501 to 512 (32), 761 to 768 (64), 1001 to 1024 (128) and 2001 to 2048 (256). From an
    // exact 16-byte heap block the larger requests land one band step higher, 272 instead of 256.
    // The doubling rows fit this rule: start at the larger of the capacity and 2048, double until
    // the request is reached, then add 512. For 5000 from 2048 that is 4096, 8192, then 8704.
    const GrowthCase_t cases[] = {
        {"inline 8 asks 8: no slack", -1, 8, 16},
        {"band 16, no slack", -1, 250, 256},
        {"band 32, no slack", -1, 500, 512},
        {"band 64, no slack", -1, 760, 768},
        {"band 128, no slack", -1, 1000, 1024},
        {"band 256, no slack", -1, 2000, 2048},
        {"band 16 with slack", 15, 20, 32},
        {"band 16 with slack, top", 15, 250, 272},
        {"band 32 with slack", 15, 500, 544},
        {"band 64 with slack", 15, 760, 832},
        {"band 128 with slack", 15, 1000, 1152},
        {"band 256 with slack", 15, 2000, 2304},
        {"doubling from 2048", 2047, 5000, 8704},
        {"doubling from a small capacity starts at 2048", 15, 2048, 2560},
        {"doubling from a capacity below 2048 starts at 2048", 999, 3000, 4608},
        {"doubling from a capacity above 2048 starts there", 2999, 5000, 6512},
        {"doubling stops at the request", 2047, 4096, 4608},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CBufferString s;
        if (c.startExact >= 0)
        {
            // An exact request (third argument true) gives a heap block of exactly startExact + 1,
            // so the next request starts from a known capacity instead of the inline 8.
            s.EnsureCapacity(c.startExact, nullptr, true, false);
            ASSERT_EQ(s.Capacity(), c.startExact + 1);
        }
        char* buffer = nullptr;
        // The return value is the terminator-inclusive size that was guaranteed. The pointer
        // argument receives the writable buffer, which must be the string's own text.
        EXPECT_EQ(s.EnsureCapacity(c.request, &buffer), c.request + 1);
        EXPECT_EQ(s.Capacity(), c.capacity);
        EXPECT_EQ(buffer, s.Get());
        EXPECT_FALSE(s.IsInline());
        EXPECT_TRUE(s.IsHeapOwned());
    }
}

TEST(BufferStringGrowth, DoublingFromAGrowableBufferOfCapacityZeroTerminates)
{
    CBufferString s;
    // For a growable buffer of capacity zero, doubling has to begin at 2048 rather than at 0, or
    // it would never reach the request. For 3000 it goes 2048, 4096, then adds 512 to give 4608.
    s.SetPtr(nullptr, 0, 0, false, true);
    ASSERT_EQ(s.CapacityWord(), kGrowable);
    EXPECT_EQ(s.EnsureCapacity(3000), 3001);
    EXPECT_EQ(s.Capacity(), 4096 + 512);
    s.Set("after");
    EXPECT_STREQ(s.Get(), "after");
}

TEST(BufferStringGrowth, InlineAreaMovesToTheHeapKeepingItsText)
{
    // 190 characters fit the 200-byte inline area. A request for 301 rounds up to 320, the text is
    // copied to the heap, and the length word gains the owns-heap flag.
    CBufferStringN<200> s;
    const std::string text = Repeat('x', 190);
    s.Set(text.c_str());
    ASSERT_TRUE(s.IsInline());
    EXPECT_EQ(s.EnsureCapacity(300), 301);
    EXPECT_EQ(s.Capacity(), 320);
    EXPECT_FALSE(s.IsInline());
    EXPECT_EQ(s.LengthWord(), kOwnsHeap | 190);
    EXPECT_EQ(std::string(s.Get()), text);
}

TEST(BufferStringGrowth, ExactRequests)
{
    CBufferString s;
    s.Set("hello world, a heap string");
    ASSERT_FALSE(s.IsInline());

    // Exact shrinks a heap buffer to the request and cuts the text to fit.
    EXPECT_EQ(s.EnsureCapacity(5, nullptr, true, true), 6);
    EXPECT_EQ(s.Capacity(), 6);
    EXPECT_STREQ(s.Get(), "hello");
    EXPECT_EQ(s.Length(), 5);

    // Exact and already the right size: nothing changes.
    const char* before = s.Get();
    EXPECT_EQ(s.EnsureCapacity(5, nullptr, true, true), 6);
    EXPECT_EQ(s.Get(), before);

    // Exact 0 on a growable heap string purges it back to its inline bytes.
    EXPECT_EQ(s.EnsureCapacity(0, nullptr, true, true), 1);
    EXPECT_TRUE(s.IsInline());
    EXPECT_EQ(s.CapacityWord(), 0xC0000008u);
    EXPECT_EQ(s.LengthWord(), 0u);

    // Exact on an inline string with room is success without change.
    CBufferStringN<50> n;
    EXPECT_EQ(n.EnsureCapacity(10, nullptr, true, true), 11);
    EXPECT_EQ(n.CapacityWord(), 0xC0000000u | 50);
}

// Hands out blocks rounded up to 64 bytes and reports their real size.
class CRoundingAlloc : public CMemPassAlloc
{
public:
    // Bytes reserved ahead of each block to record its rounded size; Realloc, Free and GetSize all
    // step back by this amount.
    static constexpr uint64_t kHeader = 16;
    // Adds 63 and clears the low six bits, which rounds up to a multiple of 64: 16 becomes 64, 101
    // becomes 128 and 64 stays 64.
    static uint64_t Round(uint64_t size) { return (size + 63) & ~uint64_t(63); }
    void* Alloc(uint64_t size) override
    {
        // The recorded size is the rounded one, so the caller may use the whole block.
        auto* raw = static_cast<uint8_t*>(CMemPassAlloc::Alloc(Round(size) + kHeader));
        *reinterpret_cast<uint64_t*>(raw) = Round(size);
        return raw + kHeader;
    }
    void* Realloc(void* block, uint64_t size) override
    {
        // A null block has no header to step back over, so it is served as a fresh allocation.
        if (!block)
            return Alloc(size);
        auto* raw = static_cast<uint8_t*>(
            CMemPassAlloc::Realloc(static_cast<uint8_t*>(block) - kHeader, Round(size) + kHeader));
        *reinterpret_cast<uint64_t*>(raw) = Round(size);
        return raw + kHeader;
    }
    void Free(void* block) override
    {
        if (block)
            CMemPassAlloc::Free(static_cast<uint8_t*>(block) - kHeader);
    }
    uint64_t GetSize(void* block) override
    {
        // Reports the rounded size rather than the size asked for, which is how a 16-byte request
        // shows up as a capacity of 64.
        return *reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(block) - kHeader);
    }
};

using BufferStringAllocator = testsupport::AllocatorSwapFixture<CRoundingAlloc>;

TEST_F(BufferStringAllocator, CapacityUsesABiggerBlockUnlessExact)
{
    {
        CBufferString s;
        // Ten characters need 11 bytes, so growth from the inline 8 asks for 16. The allocator
        // hands out 64 bytes and the string takes the whole block as its capacity.
        s.Append("0123456789");
        EXPECT_EQ(s.Capacity(), 64) << "a 16-byte request in a 64-byte block";
        // With the exact flag the string records 101, even though the block behind it rounds to
        // 128.
        s.EnsureCapacity(100, nullptr, true, true);
        EXPECT_EQ(s.Capacity(), 101) << "an exact request keeps its own size";
        EXPECT_STREQ(s.Get(), "0123456789");
    }
}

// Answers every request with one small static block, so that capacities near the limit can be
// asked for without memory behind them; the string never writes past its text.
class CPretendAlloc : public CMemPassAlloc
{
public:
    // Every call returns the same 64-byte array, so only short texts are ever written. The huge
    // capacities in these tests are bookkeeping only.
    void* Alloc(uint64_t) override { return m_Block; }
    void* Realloc(void*, uint64_t) override { return m_Block; }
    // Nothing is released, because the block is a member of the allocator object.
    void Free(void*) override {}
    char m_Block[64] = {};
};

using BufferStringHugeCapacity = testsupport::AllocatorSwapFixture<CPretendAlloc>;

TEST_F(BufferStringHugeCapacity, GrowthSaturatesBelowTheLimit)
{
    {
        CBufferString s;
        s.Append("abc");
        // From an inline start, doubling from 2048 passes 0x1FFFFFFF before reaching 0x30000001,
        // and the result is clamped to 0x3FFFFFFF.
        EXPECT_EQ(s.EnsureCapacity(0x30000000), 0x30000001);
        EXPECT_EQ(s.Capacity(), 0x3FFFFFFF) << "doubling past 0x1FFFFFFF takes the largest capacity";
        EXPECT_STREQ(s.Get(), "abc");
    }
    {
        CBufferString s;
        // The exact request leaves the capacity 0x200 below the limit. Adding the 512 of slack
        // would pass the limit, so the capacity saturates once more.
        s.EnsureCapacity(0x3FFFFDFF, nullptr, true, false);
        ASSERT_EQ(s.Capacity(), 0x3FFFFE00);
        EXPECT_EQ(s.EnsureCapacity(0x3FFFFE00), 0x3FFFFE01);
        EXPECT_EQ(s.Capacity(), 0x3FFFFFFF) << "fewer than 513 bytes left below the limit";
        EXPECT_EQ(s.EnsureCapacity(0x3FFFFFFE), 0x3FFFFFFF)
            << "the largest request fits the largest capacity";
    }
}

// A misuse case: an action that must end the process, together with the report it must print.
struct Misuse_t
{
    const char* name;
    std::function<void()> action;
    // Regular expression matched against the child's output; each '.' stands for any one character
    // of the report.
    const char* message;
};

TEST(BufferStringDeathTest, MisuseIsFatalWithTheMethodName)
{
    // Static, so the capture-less lambdas below can reach it.
    static char s_Fixed[16];
    const Misuse_t cases[] = {
        {"capacity too large",
         []
         {
             CBufferString s;
             // 0x3FFFFFFF plus the terminator exceeds the largest capacity, whereas the
             // huge-capacity test shows that 0x3FFFFFFE is accepted.
             s.EnsureCapacity(0x3FFFFFFF);
         },
         "CBufferString::EnsureCapacity: invalid capacity 1073741823 requested"},
        {"negative capacity",
         []
         {
             CBufferString s;
             s.EnsureCapacity(-1);
         },
         "CBufferString::EnsureCapacity: invalid capacity -1 requested"},
        {"fixed buffer without truncation",
         []
         {
             CBufferString s;
             s.SetPtr(s_Fixed, 16, 0, false, false);
             // The fixed buffer cannot grow and truncation is not allowed, so a 21-byte request
             // against 16 is fatal instead of cutting the text.
             s.EnsureCapacity(20, nullptr, false, false);
         },
         "CBufferString::EnsureCapacity: capacity request for 21 can't be satisfied .max 16."},
        {"insert of its own text",
         []
         {
             CBufferString s;
             s.Set("abc");
             // Insert, Append and AppendConcat refuse input that points into the string's own
             // storage. As the next cases show, this holds even past the length or at the object's
             // own words.
             s.Insert(0, s.Get());
         },
         "CBufferString::CheckForUnsafeInputString: unsafe self pointer provided as a modification input"},
        {"insert from past the length within the capacity",
         []
         {
             CBufferStringN<50> s;
             s.Set("abc");
             // Offset 40 is beyond the three characters but inside the 50-byte inline area, and
             // that still counts as the string's own storage.
             s.Append(s.Get() + 40, 1);
         },
         "CBufferString::CheckForUnsafeInputString: unsafe self pointer"},
        {"insert from the object's words",
         []
         {
             CBufferString s;
             s.SetPtr(s_Fixed, 16, 0, false, false);
             // The pointer is the object itself rather than its buffer, so the check covers the
             // object's words as well as its text.
             s.Append(reinterpret_cast<const char*>(&s), 1);
         },
         "CBufferString::CheckForUnsafeInputString: unsafe self pointer"},
        {"append concat of its own text",
         []
         {
             CBufferString s;
             s.Set("a long heap string");
             const char* parts[] = {"x", s.Get() + 2};
             s.AppendConcat(2, parts);
         },
         "CBufferString::CheckForUnsafeInputString: unsafe self pointer"},
        {"insert index past the length",
         []
         {
             CBufferString s;
             s.Set("abc");
             s.Insert(4, "x");
         },
         "CBufferString::GetInsertPtr: invalid nIndex 4 .string 3."},
        {"insert negative index",
         []
         {
             CBufferString s;
             s.Insert(-1, "x");
         },
         "CBufferString::GetInsertPtr: invalid nIndex -1 .string 0."},
        {"insert count overflows",
         []
         {
             CBufferString s;
             s.Set("abc");
             // 3 + 0x3FFFFFFC is 0x3FFFFFFF, which leaves no room for the terminator within the
             // largest capacity, so the count is rejected before any growth.
             s.Insert(3, "x", 0x3FFFFFFC);
         },
         "CBufferString::GetInsertPtr: invalid nChars 1073741820 .string 3."},
        {"append concat part overflows",
         []
         {
             CBufferString s;
             const char* parts[] = {"a", "b"};
             const int32_t lengths[] = {0x20000000, 0x20000000};
             // Each part is 0x20000000, so adding the second part brings the total to 0x40000000.
             // The report names the part and the total added so far.
             s.AppendConcat(2, parts, lengths);
         },
         "CBufferString::AppendConcat: added string size 536870912 overflows .added to 536870912."},
        {"append concat total overflows",
         []
         {
             CBufferString s;
             s.Set("abc");
             const char* parts[] = {"a"};
             // A single part cannot overflow the sum here, so the failure comes from the insert
             // step, with the same arithmetic as the Insert case above.
             const int32_t lengths[] = {0x3FFFFFFC};
             s.AppendConcat(1, parts, lengths);
         },
         "CBufferString::GetInsertPtr: invalid nChars 1073741820 .string 3."},
        {"set pointer with a bad size",
         []
         {
             CBufferString s;
             s.SetPtr(s_Fixed, -1, 0, false, false);
         },
         "CBufferString::SetPtr: invalid nBufferChars -1"},
        {"remove at a bad index",
         []
         {
             CBufferString s;
             s.Set("abc");
             s.RemoveAt(-1, 0);
         },
         "CBufferString::RemoveAt: invalid nIndex -1 .string 3."},
        {"remove too many",
         []
         {
             CBufferString s;
             s.Set("abc");
             // Index 1 plus 3 characters runs one past the length of 3.
             s.RemoveAt(1, 3);
         },
         "CBufferString::RemoveAt: invalid nChars 3 .index 1, string 3."},
        {"truncate past the length",
         []
         {
             CBufferString s;
             s.Set("abc");
             s.TruncateAt(4);
         },
         "CBufferString::TruncateAt: invalid nIndex 4 .string 3."},
        {"lower case from past the length",
         []
         {
             CBufferString s;
             s.Set("abc");
             s.ToLowerFast(5);
         },
         "CBufferString::ToLowerFast: invalid nStart 5 .string 3."},
        {"format too long",
         []
         {
             CBufferString s;
             // The report names AppendFormatV, although Format was the method called.
             s.Format("%*s", 100000001, "");
         },
         "CBufferString::AppendFormatV: string format requested 100000001 chars"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each action runs in a child process that must exit with code 1 and print the message.
        EXPECT_EXIT(c.action(), testing::ExitedWithCode(1), c.message);
    }
}

TEST(BufferStringFixed, TextIsCutAtTheCapacityAndMarked)
{
    char buffer[16];
    std::memcpy(buffer, "0123456789", 11);
    CBufferString s;
    // The string neither owns nor may grow the 16-byte array, so that array is its only storage
    // and anything past 15 characters is cut.
    s.SetPtr(buffer, 16, 10, false, false);
    EXPECT_EQ(s.LengthWord(), 10u);

    // Direct requests: below the capacity is success, beyond it returns the capacity and marks
    // the cut.
    EXPECT_EQ(s.EnsureCapacity(5, nullptr, true, false), 6);
    EXPECT_EQ(s.Capacity(), 16);
    EXPECT_FALSE(s.IsTruncated());
    // With truncation allowed (fourth argument), an unmeetable request returns the 16 bytes that
    // exist and sets the truncated bit instead of failing.
    EXPECT_EQ(s.EnsureCapacity(20, nullptr, false, true), 16);
    EXPECT_TRUE(s.IsTruncated());
    // Calling SetPtr again resets the length word to 10 and clears the truncated bit set just
    // above.
    s.SetPtr(buffer, 16, 10, false, false);

    // 10 + 10 characters are asked for, but only 15 fit before the terminator.
    s.Append("abcdefghij");
    EXPECT_EQ(s.Length(), 15);
    EXPECT_TRUE(s.IsTruncated());
    EXPECT_STREQ(s.Get(), "0123456789abcde");
    EXPECT_EQ(s.Get(), buffer) << "a fixed buffer never moves";

    // Only Purge and SetPtr clear the truncated bit.
    s.Format("%s", "abcdefghijklmnopqrst");
    EXPECT_EQ(s.Length(), 15);
    EXPECT_TRUE(s.IsTruncated());
    EXPECT_STREQ(s.Get(), "abcdefghijklmno");

    s.SetPtr(buffer, 16, 0, false, false);
    EXPECT_FALSE(s.IsTruncated());
    s.Format("%d", 12);
    EXPECT_STREQ(s.Get(), "12");
    EXPECT_FALSE(s.IsTruncated());

    // Inserting at the front pushes the tail out of the end.
    s.Set("abcdefghij");
    // Eight new characters plus ten old ones need 18. Only 15 fit, so the last three old
    // characters, hij, are dropped.
    s.Insert(0, "XYZWVUTS");
    EXPECT_STREQ(s.Get(), "XYZWVUTSabcdefg");
    EXPECT_TRUE(s.IsTruncated());
}

TEST(BufferStringFixed, FormatWithoutRoomAndUnicodeCutsOnCodePoints)
{
    CBufferString none;
    none.SetPtr(nullptr, 0, 0, false, false);
    // With no buffer at all, Format writes nothing and returns 0, yet it still marks the cut.
    EXPECT_EQ(none.Format("%s", "text"), 0);
    EXPECT_TRUE(none.IsTruncated());
    EXPECT_STREQ(none.Get(), "");

    char buffer[8];
    CBufferString s;
    s.SetPtr(buffer, 8, 0, false, false);
    // a, e-acute, euro, then a 4-byte character that no longer fits in 7 bytes.
    EXPECT_EQ(s.SetUnicode(u"a\xE9\x20AC\xD83D\xDE00"), buffer);
    EXPECT_STREQ(s.Get(), "a\xC3\xA9\xE2\x82\xAC");
    // The first three characters take 1 + 2 + 3 bytes, 6 of the 7 usable. The 4-byte character
    // would need 10, so it is dropped whole rather than split.
    EXPECT_EQ(s.Length(), 6);
    EXPECT_TRUE(s.IsTruncated());
}

struct SetPtrCase_t
{
    const char* name;
    int32_t bufferChars;
    int32_t length;
    // Expected raw length word; without the owns-heap flag it is just the length.
    uint32_t expected;
};

TEST(BufferStringSetPtr, LengthRulesAndWords)
{
    // A length of -1 is measured within the buffer. A length of bufferChars or more is clamped to
    // bufferChars - 1, and a zero-size buffer forces length 0.
    const SetPtrCase_t cases[] = {
        {"given length", 16, 5, 5},      {"zero", 16, 0, 0},      {"equal to the buffer", 16, 16, 15},
        {"past the buffer", 16, 40, 15}, {"measured", 16, -1, 5}, {"buffer of 0", 0, 3, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        char buffer[16] = "hello";
        CBufferString s;
        s.SetPtr(buffer, c.bufferChars, c.length, false, false);
        EXPECT_EQ(s.LengthWord(), c.expected);
        EXPECT_EQ(s.CapacityWord(), static_cast<uint32_t>(c.bufferChars));
        EXPECT_STREQ(buffer, "hello") << "the buffer is not touched";
    }

    char unterminated[4] = {'a', 'b', 'c', 'd'};
    CBufferString s;
    // There is no terminator in the 4 bytes, so measuring is bounded by the buffer and gives 3,
    // the most it can hold besides a terminator.
    s.SetPtr(unterminated, 4, -1, false, false);
    EXPECT_EQ(s.Length(), 3) << "measuring stops inside the buffer";

    // The block comes from the library's allocator so that the string, told it owns the block, can
    // grow it through the same allocator.
    auto* owned = static_cast<char*>(Allocator()->Alloc(32));
    std::strcpy(owned, "owned");
    CBufferString o;
    o.Set("a heap string that is freed by SetPtr");
    // Owned and growable: the old heap text is released, the given block is adopted, and its
    // length is measured as 5.
    o.SetPtr(owned, 32, -1, true, true);
    EXPECT_EQ(o.LengthWord(), kOwnsHeap | 5);
    EXPECT_EQ(o.CapacityWord(), kGrowable | 32);
    o.Append(" and grown past its first block");
    EXPECT_STREQ(o.Get(), "owned and grown past its first block");
}

TEST(BufferStringSetPtr, GrowingOffAnExternalBufferLeavesItToItsOwner)
{
    char external[8] = "abc";
    CBufferString s;
    // Growable but not owned: growth copies the text to a new heap block and leaves the external
    // array untouched, since the string must not free it.
    s.SetPtr(external, 8, -1, false, true);
    s.Append("defghijkl");
    EXPECT_STREQ(s.Get(), "abcdefghijkl");
    EXPECT_NE(s.Get(), external);
    EXPECT_TRUE(s.IsHeapOwned());
    EXPECT_STREQ(external, "abc");
}

struct InsertCase_t
{
    const char* name;
    const char* initial;
    int32_t index;
    const char* input;
    int32_t chars;
    const char* expected;
};

TEST(BufferStringEdit, Insert)
{
    // The chars column limits how much input is taken: 2 of XYZ gives XY. A null input inserts
    // nothing, even with a count of 5.
    const InsertCase_t cases[] = {
        {"middle", "abcdef", 3, "XY", -1, "abcXYdef"},
        {"front", "abc", 0, "XY", -1, "XYabc"},
        {"end", "abc", 3, "XY", -1, "abcXY"},
        {"part of the input", "abc", 1, "XYZ", 2, "aXYbc"},
        {"null input", "abc", 1, nullptr, 5, "abc"},
        {"into empty", "", 0, "hello", -1, "hello"},
        {"grows to the heap", "abcdef", 3, "0123456789", -1, "abc0123456789def"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CBufferString s;
        s.Set(c.initial);
        EXPECT_STREQ(s.Insert(c.index, c.input, c.chars), c.expected);
        EXPECT_EQ(s.Length(), static_cast<int32_t>(std::strlen(c.expected)));
        EXPECT_FALSE(s.IsTruncated());
    }
}

TEST(BufferStringEdit, AppendConcat)
{
    CBufferString s;
    s.Set(">");
    const char* parts[] = {"abc", "defg", nullptr, "hi", "jkl"};
    // The lengths pair with the parts: -1 takes the whole part, 2 takes de from defg, the null
    // part is skipped despite its 7, and 1 takes j from jkl.
    const int32_t lengths[] = {-1, 2, 7, -1, 1};
    EXPECT_STREQ(s.AppendConcat(5, parts, lengths), ">abcdehij");
    EXPECT_EQ(s.Length(), 9);
    // A null lengths array means every part is taken whole.
    EXPECT_STREQ(s.AppendConcat(2, parts, nullptr), ">abcdehijabcdefg");

    char buffer[8];
    CBufferString fixed;
    fixed.SetPtr(buffer, 8, 0, false, false);
    // The four parts give abc, defg, nothing for null, then hi. Only 7 characters fit the 8-byte
    // buffer, so hi is lost and the cut is marked.
    EXPECT_STREQ(fixed.AppendConcat(4, parts, nullptr), "abcdefg");
    EXPECT_TRUE(fixed.IsTruncated());
}

struct RemoveCase_t
{
    const char* initial;
    int32_t index;
    int32_t chars;
    const char* expected;
};

TEST(BufferStringEdit, RemoveTruncateAndLowerCase)
{
    // Removing zero characters at the length, and removing from an empty string, are both allowed.
    const RemoveCase_t cases[] = {
        {"abcdef", 1, 2, "adef"},   {"abcdef", 0, 6, ""}, {"abcdef", 4, 2, "abcd"},
        {"abcdef", 6, 0, "abcdef"}, {"", 0, 0, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.initial);
        CBufferString s;
        s.Set(c.initial);
        EXPECT_STREQ(s.RemoveAt(c.index, c.chars), c.expected);
        EXPECT_EQ(s.Length(), static_cast<int32_t>(std::strlen(c.expected)));
    }

    CBufferString s;
    s.Set("a string long enough for the heap");
    // 33 characters grew to a 48-byte block; plain truncation only moves the terminator.
    EXPECT_STREQ(s.TruncateAt(8), "a string");
    EXPECT_EQ(s.Capacity(), 48) << "without bExact the buffer stays";
    // With bExact the block shrinks to the new length plus the terminator, and an exact truncation
    // to 0 goes further and purges.
    EXPECT_STREQ(s.TruncateAt(4, true), "a st");
    EXPECT_EQ(s.Capacity(), 5);
    s.TruncateAt(0, true);
    EXPECT_EQ(s.CapacityWord(), 0xC0000008u) << "an exact truncation to 0 purges";

    CBufferString lower;
    lower.Set("ABCDEF-XYZ");
    // Lowering starts at index 2, so AB stays upper case. A start equal to the length is allowed
    // and changes nothing.
    lower.ToLowerFast(2);
    EXPECT_STREQ(lower.Get(), "ABcdef-xyz");
    lower.ToLowerFast(10);
    EXPECT_STREQ(lower.Get(), "ABcdef-xyz");
}

TEST(BufferStringEdit, PurgeRestoresInlineStorage)
{
    CBufferStringN<50> n;
    n.Set("inline text");
    n.Purge();
    EXPECT_EQ(n.CapacityWord(), 0xC0000000u | 50);
    EXPECT_EQ(n.LengthWord(), 0u);
    EXPECT_STREQ(n.Get(), "");

    const std::string longText = Repeat('y', 80);
    n.Set(longText.c_str());
    ASSERT_FALSE(n.IsInline());
    // Once the text has moved to the heap, Purge falls back to the 8 bytes every string has, not
    // the 50 the template gave.
    n.Purge();
    EXPECT_EQ(n.CapacityWord(), 0xC0000000u | 8) << "back from the heap with the pointer's 8 bytes only";
    n.Set("1234567");
    EXPECT_TRUE(n.IsInline());

    char buffer[16] = "abc";
    CBufferString fixed;
    fixed.SetPtr(buffer, 16, -1, false, false);
    fixed.Append("0123456789abcdef");
    ASSERT_TRUE(fixed.IsTruncated());
    // Purge swaps the external array for the 8 inline bytes and clears the truncated bit, but the
    // string stays non-growable.
    fixed.Purge();
    EXPECT_EQ(fixed.LengthWord(), 0u);
    EXPECT_EQ(fixed.CapacityWord(), kInline | 8) << "the growth bit is kept as it was";
}

TEST(BufferStringFormat, InPlaceStackAndSecondPass)
{
    CBufferString s;
    // Format returns the new total length, and AppendFormat returns the total after appending, not
    // the number of characters added.
    EXPECT_EQ(s.Format("%d-%s", 42, "x"), 4);
    EXPECT_STREQ(s.Get(), "42-x");

    EXPECT_EQ(s.AppendFormat("%s", ""), 4) << "a format that gives nothing leaves the string";
    EXPECT_STREQ(s.Get(), "42-x");

    // Room of 450 or more: formatted in place.
    s.EnsureCapacity(1000);
    // The pointer is saved to show that the append was written into the existing block.
    const char* buffer = s.Get();
    EXPECT_EQ(s.AppendFormat("[%05d]", 7), 11);
    EXPECT_STREQ(s.Get(), "42-x[00007]");
    EXPECT_EQ(s.Get(), buffer);

    // Longer than the room: the string grows and formats again from a fresh copy of the list.
    const std::string big = Repeat('z', 1500);
    // 1518 characters do not fit the room left in the 1024-byte block, so the result comes from
    // the second pass, after growth.
    EXPECT_EQ(s.AppendFormat("%s|%d|%s", big.c_str(), 99, "end"), 11 + 1500 + 7);
    EXPECT_EQ(std::string(s.Get()), "42-x[00007]" + big + "|99|end");

    // Longer than the 900-byte stack buffer from a small string.
    CBufferString t;
    // 1501 characters from an 8-byte inline string exceed both the room and the 900-byte stack
    // buffer.
    EXPECT_EQ(t.Format("%s%d", big.c_str(), 5), 1501);
    EXPECT_EQ(std::string(t.Get()), big + "5");
    EXPECT_FALSE(t.IsTruncated());
}

// Appending a format of the string's own text: the text must still be there when the second
// pass reads it, whether the string was on the heap, inline or formatted in place first.
TEST(BufferStringFormat, OwnTextAsAnArgumentSurvivesTheSecondPass)
{
    const std::string a = Repeat('a', 1000);
    const std::string b = Repeat('b', 500);
    const std::string c = Repeat('c', 100);
    const std::string big = Repeat('z', 1500);

    CBufferString heap; // no room: the stack first, then a second pass
    heap.Set(a.c_str());
    // 2001 is the 1000 kept characters, the 1000 read back from heap.Get() and the bar. The second
    // pass still sees the original text through that pointer.
    EXPECT_EQ(heap.AppendFormat("%s|", heap.Get()), 2001);
    EXPECT_EQ(std::string(heap.Get()), a + a + "|");

    CBufferStringN<600> inlined; // leaves its inline area for the second pass
    inlined.Set(b.c_str());
    // Both arguments point into the inline area that the string is about to leave; 1500 is 500
    // kept plus 500 plus 500.
    EXPECT_EQ(inlined.AppendFormat("%s%s", inlined.Get(), inlined.Get()), 1500);
    EXPECT_EQ(std::string(inlined.Get()), b + b + b);

    CBufferString roomy; // in place first, then a second pass
    roomy.Set(c.c_str());
    roomy.EnsureCapacity(1000);
    // 1700 is 100 kept plus 100 plus 1500. The in-place attempt cannot hold 1600, so the second
    // pass still has to read the original 100 characters.
    EXPECT_EQ(roomy.AppendFormat("%s%s", roomy.Get(), big.c_str()), 1700);
    EXPECT_EQ(std::string(roomy.Get()), c + c + big);
}

// A width the runtime cannot honour is a formatting error, not a request for 2^31 - 1 chars:
// every kind of string keeps its text and marks the failure.
TEST(BufferStringFormat, FormatErrorKeepsTheTextAndMarksIt)
{
    const char* const huge[] = {"%99999999999d", "%2147483648d", "|%.4294967296d|"};
    char fixedBuffer[32];
    CBufferString fixed;
    CBufferString onStack;   // no room: formats into the stack buffer first
    CBufferStringN<600> big; // room of 450 or more: formats in place
    CBufferString* strings[] = {&fixed, &onStack, &big};
    for (const char* format : huge)
    {
        for (CBufferString* s : strings)
        {
            SCOPED_TRACE(testing::Message() << format << " capacity " << s->Capacity());
            // The fixed string is reset with SetPtr because Purge would swap its 32-byte array for
            // the 8 inline bytes. Either reset also clears the truncated bit left by the previous
            // round.
            if (s == &fixed)
                fixed.SetPtr(fixedBuffer, sizeof(fixedBuffer), 0, false, false);
            else
                s->Purge();
            s->Set("keep");
            // A formatting failure returns 0, not the kept length of 4.
            EXPECT_EQ(s->AppendFormat(format, 1), 0);
            EXPECT_STREQ(s->Get(), "keep");
            EXPECT_EQ(s->Length(), 4);
            EXPECT_TRUE(s->IsTruncated());
        }
    }
}

struct UnicodeCase_t
{
    const char* name;
    std::u16string text;
    // -1 converts up to the terminator; any other value reads exactly that many UTF-16 units.
    int32_t units;
    const char* expected;
};

TEST(BufferStringUnicode, SetUnicode)
{
    // An unpaired surrogate and 0xFFFF each become a single '?'. A pair cut off by the count is
    // dropped along with its high half.
    const UnicodeCase_t cases[] = {
        {"ascii", u"abc", -1, "abc"},
        {"multi-byte", u"\xE9\x20AC\xD83D\xDE00", -1, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"invalid units become ?",
         u"a\xDC00"
         "b\xFFFF",
         -1, "a?b?"},
        {"unit count", u"abcdef", 3, "abc"},
        {"pair cut by the unit count", u"a\xD83D\xDE00", 2, "a"},
        {"empty", u"", -1, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CBufferStringN<60> s;
        // The old text is set first to show that SetUnicode replaces the contents rather than
        // appending to them.
        s.Set("old text");
        EXPECT_STREQ(s.SetUnicode(c.text.c_str(), c.units), c.expected);
        EXPECT_EQ(s.Length(), static_cast<int32_t>(std::strlen(c.expected)));
    }

    CBufferString heap;
    const std::u16string longText(300, u'\x20AC');
    heap.SetUnicode(longText.c_str());
    // 300 units of 3 bytes each give 900 bytes, far past the inline area, so the conversion has to
    // grow onto the heap.
    EXPECT_EQ(heap.Length(), 900);
    EXPECT_EQ(std::memcmp(heap.Get() + 897, "\xE2\x82\xAC", 3), 0);
}

// A counted text need not be terminated: each case's units are an exact-size heap block, so a
// read past the count shows under the sanitizers.
TEST(BufferStringUnicode, CountedTextIsNeverReadPastItsCount)
{
    const struct
    {
        const char* name;
        std::vector<char16_t> units;
        const char* expected;
    } cases[] = {
        {"high surrogate ends the count", {u'a', 0xD83D}, "a"},
        {"only a high surrogate", {0xD83D}, ""},
        {"whole pair", {u'a', 0xD83D, 0xDE00}, "a\xF0\x9F\x98\x80"},
        {"low surrogate ends the count", {u'a', 0xDC00}, "a?"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The block holds exactly the units, with no terminator, so any read past the count falls
        // outside the allocation.
        std::unique_ptr<char16_t[]> exact(new char16_t[c.units.size()]);
        std::copy(c.units.begin(), c.units.end(), exact.get());
        CBufferString s;
        // A high surrogate that ends the count has no partner inside it and is dropped, whereas a
        // lone low surrogate becomes '?'.
        EXPECT_STREQ(s.SetUnicode(exact.get(), static_cast<int32_t>(c.units.size())), c.expected);
        EXPECT_EQ(s.Length(), static_cast<int32_t>(std::strlen(c.expected)));
    }
    // Up to the terminator, a lone high surrogate at the end is still replaced.
    CBufferString s;
    EXPECT_STREQ(s.SetUnicode(u"a\xD83D"), "a?");
}

// Shared by the path tests. The sep and argument columns are unused where a method takes no such
// input, and flag is read only by EnsureTrailingSlash and StripFilename.
struct PathCase_t
{
    const char* initial;
    const char* argument;
    const char* argument2;
    char sep;
    bool flag;
    const char* expected;
};

TEST(BufferStringPath, TrailingSlashAndAppendPath)
{
    // A trailing slash of either kind is replaced by sep and a missing one is added. With the flag
    // set, an empty string stays empty.
    const PathCase_t slash[] = {
        {"a/b", nullptr, nullptr, '\\', false, "a/b\\"}, {"a/b/", nullptr, nullptr, '\\', false, "a/b\\"},
        {"a\\", nullptr, nullptr, '/', false, "a/"},     {"", nullptr, nullptr, '\\', false, "\\"},
        {"", nullptr, nullptr, '\\', true, ""},
    };
    for (const auto& c : slash)
    {
        SCOPED_TRACE(c.initial);
        CBufferString s;
        s.Set(c.initial);
        EXPECT_STREQ(s.EnsureTrailingSlash(c.sep, c.flag), c.expected);
        EXPECT_EQ(s.Length(), static_cast<int32_t>(std::strlen(c.expected)));
    }

    // sep is inserted only between two non-empty pieces, and an existing trailing slash becomes
    // sep. An empty or null argument leaves the string alone.
    const PathCase_t append[] = {
        {"C:\\dir", "file", nullptr, '\\', false, "C:\\dir\\file"},
        {"dir/", "f", nullptr, '\\', false, "dir\\f"},
        {"", "file", nullptr, '\\', false, "file"},
        {"dir", "", nullptr, '\\', false, "dir"},
        {"dir", nullptr, nullptr, '\\', false, "dir"},
    };
    for (const auto& c : append)
    {
        SCOPED_TRACE(c.initial);
        CBufferString s;
        s.Set(c.initial);
        EXPECT_STREQ(s.AppendPath(c.argument, c.sep), c.expected);
    }
}

TEST(BufferStringPath, ComposeFileName)
{
    // The old contents are ignored. Directory and file are joined with sep, every slash becomes
    // sep, doubled slashes collapse and '..' is resolved. A '..' directly under a drive root is
    // kept.
    const PathCase_t cases[] = {
        {"old", "C:/game/", "bin/x.dll", '\\', false, "C:\\game\\bin\\x.dll"},
        {"", "dir", "f.txt", '\\', false, "dir\\f.txt"},
        {"", "dir", "f.txt", '/', false, "dir/f.txt"},
        {"", "", "f.txt", '\\', false, "f.txt"},
        {"", "a\\b\\..", "c", '\\', false, "a\\c"},
        {"", "a//b", "c", '\\', false, "a\\b\\c"},
        {"", "C:\\", "..\\x", '/', false, "C:/../x"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expected);
        CBufferString s;
        s.Set(c.initial);
        EXPECT_STREQ(s.ComposeFileName(c.argument, c.argument2, c.sep), c.expected);
        EXPECT_EQ(s.Length(), static_cast<int32_t>(std::strlen(c.expected)));
    }
}

TEST(BufferStringPath, ComposeFileNameFromItsOwnBuffer)
{
    CBufferString s;
    s.Set("C:/game");
    // The directory argument is the string's own text, which ComposeFileName accepts, unlike
    // Insert and Append.
    EXPECT_STREQ(s.ComposeFileName(s.Get(), "x.dll", '\\'), "C:\\game\\x.dll");

    CBufferStringN<80> dir;
    dir.Set("C:/game/bin");
    EXPECT_STREQ(dir.ComposeFileName(dir.Get(), "", '\\'), "C:\\game\\bin\\")
        << "an empty file keeps the directory";

    // An empty string holds no directory: no root is made up for the file.
    CBufferString empty;
    EXPECT_STREQ(empty.ComposeFileName(empty.Get(), "x.dll", '\\'), "x.dll");

    CBufferString file;
    file.Set("tools\\run.exe");
    // Here the file argument is the tail of the string's own text, starting at run.exe.
    EXPECT_STREQ(file.ComposeFileName("D:\\root", file.Get() + 6, '\\'), "D:\\root\\run.exe");
}

TEST(BufferStringPath, SlashesAndDotSlashes)
{
    CBufferString s;
    s.Set("a/b\\c");
    EXPECT_STREQ(s.FixSlashes('/'), "a/b/c");

    s.Set("a\\.\\b\\..\\c");
    // The '.' segments are dropped and b followed by '..' cancels out, leaving 3 characters.
    EXPECT_STREQ(s.RemoveDotSlashes('\\'), "a\\c");
    EXPECT_EQ(s.Length(), 3);

    s.Set("C:\\..\\x");
    // A '..' directly under the root cannot be resolved, and RemoveDotSlashes returns null.
    EXPECT_EQ(s.RemoveDotSlashes('\\'), nullptr);

    s.Set("");
    EXPECT_STREQ(s.RemoveDotSlashes('\\'), "");
}

struct FileBaseCase_t
{
    const char* path;
    const char* base;
};

TEST(BufferStringPath, FileBase)
{
    // The base drops the directory and only the last extension. A leading dot counts as an
    // extension, so .hidden has an empty base.
    const FileBaseCase_t cases[] = {
        {"C:\\dir\\file.txt", "file"},     {"dir.d/file", "file"},
        {"archive.tar.gz", "archive.tar"}, {"noext", "noext"},
        {"C:\\dir\\.hidden", ""},          {"", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        CBufferString set;
        set.Set("previous");
        // SetToFileBase replaces the old contents with the base of its argument, whereas
        // StripToFileBase cuts the string's own text down to its base.
        EXPECT_STREQ(set.SetToFileBase(c.path), c.base);

        CBufferString strip;
        strip.Set(c.path);
        EXPECT_STREQ(strip.StripToFileBase(), c.base);
        EXPECT_EQ(strip.Length(), static_cast<int32_t>(std::strlen(c.base)));
    }
}

TEST(BufferStringPath, StripFilename)
{
    const PathCase_t cases[] = {
        {"C:\\dir\\file.txt", nullptr, nullptr, 0, false, "C:\\dir"},
        {"dir\\sub\\", nullptr, nullptr, 0, false, "dir"},
        {"dir/sub/file", nullptr, nullptr, 0, false, "dir/sub"},
        {"C:\\file", nullptr, nullptr, 0, false, "C:\\"},
        {"C:\\dir\\", nullptr, nullptr, 0, true, "C:\\"},
        {"file.txt", nullptr, nullptr, 0, true, "."},
        {"file.txt", nullptr, nullptr, 0, false, ""},
        {"C:\\", nullptr, nullptr, 0, true, "C:\\"},
        {"", nullptr, nullptr, 0, true, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.initial);
        CBufferString s;
        s.Set(c.initial);
        EXPECT_STREQ(s.StripFilename(c.flag), c.expected);
        EXPECT_EQ(s.Length(), static_cast<int32_t>(std::strlen(c.expected)));
    }
}

// ---- a heap that fails ---------------------------------------------------------------------

using BufferStringOutOfMemory = testsupport::AllocatorSwapFixture<testsupport::CountdownFailingAlloc>;

// Each case grows a string that starts inline (a short start) or on the heap (a long one).
struct OutOfMemoryCase_t
{
    const char* name;
    // Short starts fit the 200-byte inline area, so their growth begins inline; the 300-character
    // start begins on the heap.
    std::string start;
    std::function<void(CBufferString&)> grow;
    int failing; // which request of the growth fails
};

std::vector<OutOfMemoryCase_t> OutOfMemoryCases()
{
    // Static, so the capture-less lambdas can refer to them, and built on the first call, before
    // any failure is armed.
    static const std::string kLong = Repeat('p', 300);
    static const std::string kLonger = Repeat('f', 1000);
    static const std::u16string kWide(300, u'w');
    return {
        {"insert, inline", "inline text", [](CBufferString& s) { s.Insert(0, kLong.c_str()); }, 1},
        {"insert, heap", kLong, [](CBufferString& s) { s.Insert(3, kLonger.c_str()); }, 1},
        {"append path", "C:\\game", [](CBufferString& s) { s.AppendPath(kLong.c_str()); }, 1},
        {"compose file name", "old", [](CBufferString& s) { s.ComposeFileName("C:/game", kLong.c_str()); },
         1},
        {"format, second pass", "old", [](CBufferString& s) { s.Format("<%s>", kLonger.c_str()); }, 1},
        {"format, growth", "old", [](CBufferString& s) { s.Format("<%s>", kLonger.c_str()); }, 2},
        {"append format", kLong, [](CBufferString& s) { s.AppendFormat("%s", kLong.c_str()); }, 1},
        {"set unicode", "inline text", [](CBufferString& s) { s.SetUnicode(kWide.c_str()); }, 1},
    };
}

// Under a debugger the report returns and the growth is tried again: the string ends as if
// nothing had failed, and it goes on working.
TEST_F(BufferStringOutOfMemory, GrowthThatFailsIsReportedAndTriedAgain)
{
    for (const OutOfMemoryCase_t& c : OutOfMemoryCases())
    {
        SCOPED_TRACE(c.name);
        // The same growth, run without any failure, gives the words the recovered string must
        // match.
        CBufferStringN<200> expected(c.start.c_str());
        c.grow(expected);
        CBufferStringN<200> s(c.start.c_str());
        {
            testsupport::ScopedHooks hooks;
            hooks.PretendDebugger(true);
            // Only the given request of this growth fails. Disarming right afterwards lets the
            // checks and the later Set run on a working heap.
            m_Recorder.Arm(c.failing);
            c.grow(s);
            m_Recorder.Disarm();
            // Exactly one failed request and one break: the single report, followed by the retry.
            EXPECT_EQ(m_Recorder.Failed(), 1);
            EXPECT_EQ(hooks.m_Breaks, 1);
            EXPECT_NE(hooks.m_DebuggerOutput.find("***** OUT OF MEMORY! attempted allocation size: "),
                      std::string::npos)
                << hooks.m_DebuggerOutput;
        }
        // Text, length word and capacity word all match the run that never failed, so the retry
        // reached the same capacity.
        EXPECT_STREQ(s.Get(), expected.Get());
        EXPECT_EQ(s.LengthWord(), expected.LengthWord());
        EXPECT_EQ(s.CapacityWord(), expected.CapacityWord());
        s.Set("again");
        EXPECT_STREQ(s.Get(), "again");
        EXPECT_EQ(s.Length(), 5);
    }
}

// Made before any allocation fails: only the string's own requests may meet the failing heap.
const std::string kDeathGrowthText = Repeat('g', 300);
const std::string kDeathFormatText = Repeat('f', 1000);

TEST(BufferStringDeathTest, GrowthThatCannotBeHadEndsInTheOutOfMemoryReport)
{
    const struct
    {
        const char* name;
        void (*grow)();
        // The size the report must name. A 300-character Set needs 301 bytes, which round to 320;
        // the second format pass asks for 1001.
        uint64_t failedSize;
    } cases[] = {
        {"growth", [] { CBufferString().Set(kDeathGrowthText.c_str()); }, 320},
        {"second format pass", [] { CBufferString().Format("%s", kDeathFormatText.c_str()); }, 1001},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The failing allocator is armed inside the child only. If the growth survives,
        // std::_Exit(0) ends the child with code 0, which fails the expected exit code of 1.
        EXPECT_EXIT(
            {
                testsupport::FailingAllocatorOfTheChild().Arm(
                    1, testsupport::CountdownFailingAlloc::kFromTheNthOn, c.failedSize);
                c.grow();
                std::_Exit(0);
            },
            testing::ExitedWithCode(1), testsupport::OutOfMemoryReport(c.failedSize));
    }
}

} // namespace
