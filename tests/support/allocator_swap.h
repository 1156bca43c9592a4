// A fixture that puts a test's own allocator behind g_pAllocator and restores the real one.
#pragma once

#include <gtest/gtest.h>

#include "vorl0/memalloc.h"

namespace testsupport
{

// The pass-through allocator, whose allocations fail while failing is set.
struct FailingAlloc : CMemPassAlloc
{
    void* Alloc(uint64_t size) override { return failing ? nullptr : CMemPassAlloc::Alloc(size); }
    bool failing = false;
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

} // namespace testsupport
