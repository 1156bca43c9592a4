// A fixture that puts a test's own allocator behind g_pAllocator and restores the real one.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "support/death.h"
#include "vorl0/memalloc.h"

namespace testsupport
{

// The pass-through allocator, whose allocations fail while failing is set.
struct FailingAlloc : CMemPassAlloc
{
    void* Alloc(uint64_t size) override { return failing ? nullptr : CMemPassAlloc::Alloc(size); }
    bool failing = false;
};

// Fails chosen requests (Alloc and Realloc, and every slot that forwards to them) while armed:
// the nth request only, or every request from the nth on. Only requests of one size count when
// a size is given. Requests are counted on every thread, and so are the blocks still live.
class CountdownFailingAlloc : public CMemPassAlloc
{
public:
    enum Mode
    {
        kOnlyTheNth,
        kFromTheNthOn,
    };

    void Arm(int nth, Mode mode = kOnlyTheNth, uint64_t size = 0)
    {
        m_nFailAt = nth;
        m_Mode = mode;
        m_nSize = size;
        m_nCounted.store(0);
        m_nFailed.store(0);
        m_bArmed.store(true);
    }
    void Disarm() { m_bArmed.store(false); }
    int Failed() const { return m_nFailed.load(); }
    int Counted() const { return m_nCounted.load(); }
    int64_t Live() const { return m_nLive.load(); }

    void* Alloc(uint64_t size) override
    {
        if (size == 0 || Fails(size))
            return nullptr;
        return Track(CMemPassAlloc::Alloc(size), nullptr);
    }
    void* Realloc(void* block, uint64_t size) override
    {
        if (block && size == 0)
        {
            Free(block);
            return nullptr;
        }
        if (Fails(size))
            return nullptr;
        return Track(CMemPassAlloc::Realloc(block, size), block);
    }
    void Free(void* block) override
    {
        if (block)
            m_nLive.fetch_sub(1);
        CMemPassAlloc::Free(block);
    }

private:
    bool Fails(uint64_t size)
    {
        if (!m_bArmed.load() || (m_nSize != 0 && size != m_nSize))
            return false;
        const int n = m_nCounted.fetch_add(1) + 1;
        const bool fail = m_Mode == kOnlyTheNth ? n == m_nFailAt : n >= m_nFailAt;
        if (fail)
            m_nFailed.fetch_add(1);
        return fail;
    }
    void* Track(void* result, void* old)
    {
        if (result && !old)
            m_nLive.fetch_add(1);
        return result;
    }

    std::atomic<bool> m_bArmed{false};
    int m_nFailAt = 0;
    Mode m_Mode = kOnlyTheNth;
    uint64_t m_nSize = 0;
    std::atomic<int> m_nCounted{0};
    std::atomic<int> m_nFailed{0};
    std::atomic<int64_t> m_nLive{0};
};

template <typename TAllocator>
class AllocatorSwapFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        Allocator_Ensure();
        m_pSaved = g_pAllocator;
        g_pAllocator = &m_Recorder;
    }
    void TearDown() override { g_pAllocator = m_pSaved; }

    TAllocator m_Recorder;
    IMemAlloc* m_pSaved = nullptr;
};

// Puts an allocator behind g_pAllocator for one part of a test.
class ScopedAllocatorSwap
{
public:
    explicit ScopedAllocatorSwap(IMemAlloc& allocator)
    {
        Allocator_Ensure();
        m_pSaved = g_pAllocator;
        g_pAllocator = &allocator;
    }
    ~ScopedAllocatorSwap() { g_pAllocator = m_pSaved; }
    ScopedAllocatorSwap(const ScopedAllocatorSwap&) = delete;
    ScopedAllocatorSwap& operator=(const ScopedAllocatorSwap&) = delete;

private:
    IMemAlloc* m_pSaved = nullptr;
};

// For a death test's child: the report goes to standard error, and a failing allocator, still
// disarmed, stands behind g_pAllocator for the rest of the child's life.
inline CountdownFailingAlloc& FailingAllocatorOfTheChild()
{
    static CountdownFailingAlloc s_Failing;
    DebuggerOutputToStderr();
    Allocator_Ensure();
    g_pAllocator = &s_Failing;
    return s_Failing;
}

} // namespace testsupport
