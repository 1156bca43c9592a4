// The process's profiler skeleton: the root of the profile tree and the table of budget groups,
// the named categories that profile nodes are charged to. Nothing in this program times anything;
// the groups are registered once at start-up and looked up by name.
#pragma once

#include <cstdint>

#include "vorl0/vorl0_api.h"

class CProfiler;

// A node of the profile tree. Children are heap nodes owned by their parent; the root is
// embedded in its profiler.
class VORL0_API CProfileNode
{
public:
    static constexpr int32_t kNoBudgetGroup = -1;

    // Takes the next serial of the process; from the second node on, the group is the global
    // profiler's "Unaccounted".
    CProfileNode(const char* name, CProfileNode* parent);
    // Frees the children (and theirs); the node's own storage belongs to whoever holds it.
    ~CProfileNode();
    CProfileNode(const CProfileNode&) = delete;
    CProfileNode& operator=(const CProfileNode&) = delete;

    // Zeroes the timing and count fields of this node, its descendants and its following
    // siblings. A node without a group takes its parent's.
    void Reset();

    const char* m_pszName;
    uint64_t m_nTotalCalls;
    uint64_t m_nRecursions;
    uint64_t m_TotalTime;
    uint64_t m_PeakTime;
    CProfileNode* m_pParent;
    CProfileNode* m_pChild;
    CProfileNode* m_pSibling;
    int32_t m_nBudgetGroup;
    int32_t m_nSerial;
};

struct BudgetGroup_t
{
    char* m_pszName; // a heap copy
    uint32_t m_nFlags;
};
static_assert(sizeof(BudgetGroup_t) == 16, "records of 16 bytes");

// One entry of the statistics tables: a heap pointer and a count, then room nothing fills here.
struct ProfileStatEntry_t
{
    void* m_pData;
    uint32_t m_nCount;
    uint8_t m_Unused[12];
};
static_assert(sizeof(ProfileStatEntry_t) == 24, "entries of 24 bytes");

class VORL0_API CProfiler
{
public:
    static constexpr int32_t kInitialBudgetGroups = 32;
    static constexpr int32_t kTableEntries = 256;

    // Registers the fixed groups; owned by the constructing thread.
    CProfiler();
    ~CProfiler();
    CProfiler(const CProfiler&) = delete;
    CProfiler& operator=(const CProfiler&) = delete;

    // The index of the group named name (ASCII case-insensitively), with flags ORed into its
    // flags; a new name is appended. The change callback runs after each addition.
    int FindOrAddBudgetGroup(const char* name, uint32_t flags);

    int32_t GetNumBudgetGroups() const { return m_nBudgetGroups; }
    const BudgetGroup_t& GetBudgetGroup(int32_t index) const { return m_pBudgetGroups[index]; }

    CProfileNode* m_pCurrentNode;
    CProfileNode m_Root;
    BudgetGroup_t* m_pBudgetGroups;
    int32_t m_nBudgetGroupsAllocated;
    int32_t m_nBudgetGroups;
    void (*m_pfnBudgetGroupChanged)();
    void* m_pHeapBlocks[kTableEntries];
    int32_t m_nHeapBlocks;
    ProfileStatEntry_t m_StatTables[3][kTableEntries];
    uint32_t m_nOwnerThreadId;
    void (*m_pfnOutput)(const char* format, ...);
};

// The process's profiler, built by its static initialiser and destroyed at exit.
extern VORL0_API CProfiler& g_Profiler;
