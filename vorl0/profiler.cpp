// The profiler skeleton and its budget groups.
#include "vorl0/profiler.h"

#include <atomic>
#include <cstring>

#include "vorl0/dbg.h"
#include "vorl0/memalloc.h"
#include "vorl0/memalloc_internal.h"
#include "vorl0/startup_internal.h"
#include "vorl0/startup_rows.h"
#include "vorl0/strtools.h"
#include "vorl0/threadtools.h"

namespace
{
// Serial 0 goes to the first node ever built; its constructor tests the serial to decide.
std::atomic<int32_t> g_nNextNodeSerial{0};

struct BudgetGroupDefinition_t
{
    const char* m_pszName;
    uint32_t m_nFlags;
};

// Index order is registration order: callers may keep an index.
constexpr BudgetGroupDefinition_t kFixedBudgetGroups[] = {
    {"Unaccounted", 6},
    {"Server Simulation", 6},
    {"Server Animation", 6},
    {"Server Physics", 6},
    {"Server Game", 6},
    {"Client Input/Output", 1},
    {"Client Rendering", 1},
    {"SoundMix", 1},
    {"SoundOperators", 1},
    {"Client Simulation", 1},
    {"Client_Animation", 1},
    {"Client Physics", 1},
    {"Client Game", 1},
    {"Networking", 6},
    {"Frame Boundary", 6},
    {"Player", 6},
    {"NPCs", 6},
    {"NavMesh", 6},
    {"Rovebot", 6},
    {"Particle Simulation", 1},
    {"Particle/Effect_Rendering", 1},
    {"FileSystem", 6},
    {"Prediction", 1},
    {"Interpolation", 1},
    {"Tools", 5},
    {"Trelk", 1},
    {"Jobs/Coroutines", 6},
    {"Client OScript", 1},
    {"Server OScript", 6},
    {"Other OScript", 6},
};
} // namespace

// ---- nodes ------------------------------------------------------------------------------------

CProfileNode::CProfileNode(const char* name, CProfileNode* parent)
    : m_pszName(name), m_nTotalCalls(0), m_nRecursions(0), m_TotalTime(0), m_PeakTime(0), m_pParent(parent),
      m_pChild(nullptr), m_pSibling(nullptr), m_nBudgetGroup(0),
      m_nSerial(g_nNextNodeSerial.fetch_add(1, std::memory_order_relaxed))
{
    // The first node is the global profiler's root, built before the profiler can answer.
    if (m_nSerial >= 1)
        m_nBudgetGroup = g_Profiler.FindOrAddBudgetGroup("Unaccounted", 0);
}

CProfileNode::~CProfileNode()
{
    // Children are freed along the sibling chain. Each child's destructor frees its own children,
    // so recursion goes only as deep as the tree.
    CProfileNode* child = m_pChild;
    m_pChild = nullptr;
    while (child)
    {
        CProfileNode* next = child->m_pSibling;
        delete child;
        child = next;
    }
}

void CProfileNode::Reset()
{
    // Reset clears this node and every later sibling, and recurses into each child list.
    for (CProfileNode* node = this; node; node = node->m_pSibling)
    {
        node->m_nTotalCalls = 0;
        node->m_nRecursions = 0;
        node->m_TotalTime = 0;
        node->m_PeakTime = 0;
        // A node without a group takes its parent's group. The parent is reset first, so a chain
        // of such nodes inherits from the top down.
        if (node->m_nBudgetGroup == kNoBudgetGroup && node->m_pParent)
            node->m_nBudgetGroup = node->m_pParent->m_nBudgetGroup;
        if (node->m_pChild)
            node->m_pChild->Reset();
    }
}

// ---- profiler ---------------------------------------------------------------------------------

CProfiler::CProfiler()
    : m_pCurrentNode(&m_Root), m_Root("Root", nullptr), m_pBudgetGroups(nullptr),
      m_nBudgetGroupsAllocated(kInitialBudgetGroups), m_nBudgetGroups(0),
      m_pfnBudgetGroupChanged(nullptr), m_pHeapBlocks{}, m_nHeapBlocks(0), m_StatTables{},
      m_nOwnerThreadId(Thread_GetCurrentThreadId()), m_pfnOutput(&Logging_GeneralMessage)
{
    m_pBudgetGroups =
        static_cast<BudgetGroup_t*>(MemAlloc_AllocOrReport(sizeof(BudgetGroup_t) * kInitialBudgetGroups));
    // The groups are added in table order with distinct names, so index 0 is "Unaccounted" and
    // indices 0 to 29 follow the table.
    for (const BudgetGroupDefinition_t& group : kFixedBudgetGroups)
        FindOrAddBudgetGroup(group.m_pszName, group.m_nFlags);
}

CProfiler::~CProfiler()
{
    for (int32_t i = 0; i < m_nBudgetGroups; ++i)
        Allocator()->Free(m_pBudgetGroups[i].m_pszName);
    Allocator()->Free(m_pBudgetGroups);
    m_pBudgetGroups = nullptr;
    m_nBudgetGroupsAllocated = 0;
    m_nBudgetGroups = 0;
    for (void*& block : m_pHeapBlocks)
    {
        Allocator()->Free(block);
        block = nullptr;
    }
    m_nHeapBlocks = 0;
    for (auto& table : m_StatTables)
    {
        for (ProfileStatEntry_t& entry : table)
        {
            Allocator()->Free(entry.m_pData);
            entry.m_pData = nullptr;
        }
    }
    // m_Root's destructor frees the rest of the tree.
}

int CProfiler::FindOrAddBudgetGroup(const char* name, uint32_t flags)
{
    for (int32_t i = 0; i < m_nBudgetGroups; ++i)
    {
        // Matching ignores case. A repeated name only ORs in the new flags and does not fire the
        // change callback.
        if (Str_stricmp(m_pBudgetGroups[i].m_pszName, name) == 0)
        {
            m_pBudgetGroups[i].m_nFlags |= flags;
            return i;
        }
    }

    // A group index has no failure value: the memory is had or the report ends the process.
    const size_t length = std::strlen(name) + 1;
    char* copy = static_cast<char*>(MemAlloc_AllocOrReport(length));
    std::memcpy(copy, name, length);

    if (m_nBudgetGroups + 1 > m_nBudgetGroupsAllocated)
    {
        // Capacity becomes the larger of count plus 6 and twice the old capacity. For example,
        // with 8 allocated and 8 used, 14 against 16 gives 16.
        const int32_t grown = m_nBudgetGroups + 6;
        const int32_t doubled = m_nBudgetGroupsAllocated * 2;
        const int32_t capacity = grown > doubled ? grown : doubled;
        BudgetGroup_t* groups = static_cast<BudgetGroup_t*>(
            MemAlloc_AllocOrReport(sizeof(BudgetGroup_t) * static_cast<uint64_t>(capacity)));
        // Only the entries in use are moved; their name pointers are carried over, not copied.
        std::memcpy(groups, m_pBudgetGroups, sizeof(BudgetGroup_t) * static_cast<size_t>(m_nBudgetGroups));
        Allocator()->Free(m_pBudgetGroups);
        m_pBudgetGroups = groups;
        m_nBudgetGroupsAllocated = capacity;
    }

    m_pBudgetGroups[m_nBudgetGroups] = {copy, flags};
    ++m_nBudgetGroups;
    // The callback runs after the new group is counted, so it can already see it.
    if (m_pfnBudgetGroupChanged)
        m_pfnBudgetGroupChanged();
    return m_nBudgetGroups - 1;
}

// Built at its start-up row, after the thread set-up, and destroyed at its thunk.
namespace
{
constinit CStartupGlobal<CProfiler> s_Profiler;
} // namespace

// The reference is usable only between Construct and Destroy below.
CProfiler& g_Profiler = reinterpret_cast<CProfiler&>(s_Profiler);

void Profiler_StaticInit()
{
    s_Profiler.Construct();
    // The destroy is registered right after construction, so it runs at exit with the other
    // start-up thunks.
    Startup_AtExit([] { s_Profiler.Destroy(); });
}
