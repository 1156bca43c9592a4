// The start-up sequence: the root ordered static with its seven holders, and the table of the
// library's static initialisers, run in its order from two initialisers of the library's own.
#include "vorl0/startup_internal.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "vorl0/commandline.h"
#include "vorl0/fibertools.h"
#include "vorl0/logging.h"
#include "vorl0/memalloc.h"
#include "vorl0/startup_rows.h"
#include "vorl0/threadtools_thread.h"
#include "vorl0/widepath.h"

StartupTraceFn_t g_pfnStartupTrace = nullptr;

// ---- the root and its holders ------------------------------------------------------------------

namespace
{
void TraceHolderReleased(void* holder)
{
    if (g_pfnStartupTrace)
        g_pfnStartupTrace(STARTUP_TRACE_HOLDER_RELEASED,
                          static_cast<int32_t>(reinterpret_cast<intptr_t>(holder)));
}

// Under a trace, a holder's first node (the last to run) reports its release.
template <int32_t Holder>
void LinkHolderTrace(OrderedStaticCallback_t** list)
{
    if (!g_pfnStartupTrace)
        return;
    static OrderedStaticCallback_t s_Node;
    s_Node = {reinterpret_cast<void*>(static_cast<intptr_t>(Holder)), &TraceHolderReleased, *list};
    *list = &s_Node;
}

// A holder without storage: its construction runs one module's dependency function with the
// holder's own list, which builds the module's singleton and records its release there.
template <int32_t Holder, void (*Build)(OrderedStaticCallback_t**)>
struct CoreHolderPolicy
{
    template <typename Self>
    static void Resolve(Self&, OrderedStaticCallback_t** list)
    {
        LinkHolderTrace<Holder>(list);
        Build(list);
    }
};

void Allocator_Build(OrderedStaticCallback_t**)
{
    Allocator_EnsureCallback();
}

// Holder 7 keeps one storage word. Its hold on the list is given back through its callback node;
// the destructor's drop without a list does nothing.
struct WidePathHolder_t
{
    uint64_t m_nWord;
    ~WidePathHolder_t() { WidePathBufferList_Reference(false, nullptr); }
};

struct WidePathHolderPolicy
{
    template <typename Self>
    static void Resolve(Self& self, OrderedStaticCallback_t** list)
    {
        LinkHolderTrace<7>(list);
        WidePathBufferList_Reference(true, list);
        ORDERED_CONSTRUCT(self);
    }
};

constinit COrderedStatic<void, CoreHolderPolicy<1, &CommandLine_Create>> g_CommandLineHolder;
constinit COrderedStatic<void, CoreHolderPolicy<2, &Fiber_GetJobPool>> g_FiberJobPoolHolder;
constinit COrderedStatic<void, CoreHolderPolicy<3, &Allocator_Build>> g_AllocatorHolder;
constinit COrderedStatic<void, CoreHolderPolicy<4, &Logging_DependOnSystem>> g_LoggingHolder;
constinit COrderedStatic<void, CoreHolderPolicy<5, &MainThreadRecord_Construct>> g_MainThreadHolder;
constinit COrderedStatic<void, CoreHolderPolicy<6, &Fiber_GetThreadStateStatic>> g_FiberStaticHolder;
constinit COrderedStatic<WidePathHolder_t, WidePathHolderPolicy> g_WidePathHolder;

// The root's list ends with seven nodes, holder 7's at the head: at the root's last release the
// holders go from the seventh back to the first.
void OrderedStatics_ConstructAll(OrderedStaticCallback_t** list)
{
    ORDERED_DEPEND_ON(g_CommandLineHolder, list);
    ORDERED_DEPEND_ON(g_FiberJobPoolHolder, list);
    ORDERED_DEPEND_ON(g_AllocatorHolder, list);
    ORDERED_DEPEND_ON(g_LoggingHolder, list);
    ORDERED_DEPEND_ON(g_MainThreadHolder, list);
    ORDERED_DEPEND_ON(g_FiberStaticHolder, list);
    ORDERED_DEPEND_ON(g_WidePathHolder, list);
}
} // namespace

constinit COrderedStatic<void, CoreOrderedRootPolicy> CoreOrderedRoot;

void CoreOrderedRootPolicy::Resolve(COrderedStatic<void, CoreOrderedRootPolicy>&,
                                    OrderedStaticCallback_t** list)
{
    OrderedStatics_ConstructAll(list);
}

void CoreOrderedInit(OrderedStaticCallback_t** list)
{
    if (list)
        ORDERED_DEPEND_ON(CoreOrderedRoot, list);
    else
        CoreOrderedRoot.Get();
}

// ---- running rows --------------------------------------------------------------------------------

namespace
{
int32_t g_nRunningRow = 0;
void (*g_RowThunks[kStartupRowCount + 1])() = {};

template <int32_t Row>
void RowThunk()
{
    if (g_pfnStartupTrace)
        g_pfnStartupTrace(STARTUP_TRACE_THUNK, Row);
    g_RowThunks[Row]();
}

template <size_t... Rows>
constexpr std::array<void (*)(), sizeof...(Rows)> MakeRowThunks(std::index_sequence<Rows...>)
{
    return {&RowThunk<static_cast<int32_t>(Rows)>...};
}
constexpr auto kRowThunks = MakeRowThunks(std::make_index_sequence<kStartupRowCount + 1>());

int RegisterRowThunk(void (*thunk)())
{
    const int32_t row = g_nRunningRow;
    if (g_RowThunks[row])
        return std::atexit(thunk); // a row has one thunk; a second one is not traced
    g_RowThunks[row] = thunk;
    return std::atexit(kRowThunks[row]);
}
} // namespace

void Startup_RunRow(int32_t row, void (*initialiser)())
{
    if (row < 1 || row > kStartupRowCount)
    {
        initialiser();
        return;
    }
    if (g_pfnStartupTrace)
        g_pfnStartupTrace(STARTUP_TRACE_ROW, row);
    const int32_t outerRow = g_nRunningRow;
    int (*const outerAtExit)(void (*)()) = OrderedStatic::g_pfnStartupAtExit;
    g_nRunningRow = row;
    OrderedStatic::g_pfnStartupAtExit = &RegisterRowThunk;
    initialiser();
    OrderedStatic::g_pfnStartupAtExit = outerAtExit;
    g_nRunningRow = outerRow;
}

// ---- the table ------------------------------------------------------------------------------------

namespace
{
ORDERED_STATIC_ROW(CoreOrderedRoot_StaticInit, CoreOrderedRoot)
ORDERED_STATIC_ROW(CommandLineHolder_StaticInit, g_CommandLineHolder)
ORDERED_STATIC_ROW(FiberJobPoolHolder_StaticInit, g_FiberJobPoolHolder)
ORDERED_STATIC_ROW(AllocatorHolder_StaticInit, g_AllocatorHolder)
ORDERED_STATIC_ROW(LoggingHolder_StaticInit, g_LoggingHolder)
ORDERED_STATIC_ROW(MainThreadHolder_StaticInit, g_MainThreadHolder)
ORDERED_STATIC_ROW(FiberStaticHolder_StaticInit, g_FiberStaticHolder)
ORDERED_STATIC_ROW(WidePathHolder_StaticInit, g_WidePathHolder)

// Each channel is registered at its own row, so channel ids follow the table.
template <LoggingCoreChannel_t Channel>
void LoggingChannel_StaticInit()
{
    Logging_RegisterCoreChannel(Channel);
}

struct StartupRow_t
{
    int32_t m_nRow;
    void (*m_pfnInitialiser)();
};

// Row 1 is the root's and row 2 the launcher's; the library's other rows follow.
constexpr StartupRow_t kLibraryRows[] = {
    {3, &ThreadTable_StaticInit},
    {4, &ThreadIdLock_StaticInit},
    {5, &ThreadIdHook_StaticInit},
    {6, &SpewDetailedCpuInfo_StaticInit},
    {7, &MainThreadId_StaticInit},
    {8, &ThreadRecursiveMutex_StaticInit},
    {9, &MainThreadRecord_StaticInit},
    {10, &MainThreadHolder_StaticInit},
    {11, &Profiler_StaticInit},
    {12, &ConsoleControlHandler_StaticInit},
    {13, &GameRoot_StaticInit},
    {14, &AppVerifier_StaticInit},
    {15, &DumpCommentBuffer_StaticInit},
    {16, &CStringConversion_StaticInit},
    {17, &JSONConversion_StaticInit},
    {18, &AllocatorHolder_StaticInit},
    {19, &LoggingChannel_StaticInit<LOGGING_CORE_LOADING>},
    {20, &AssertListenerMutex_StaticInit},
    {21, &AssertGlobals_StaticInit},
    {22, &ClearAssertState_StaticInit},
    {23, &CpuInfo_StaticInit},
    {24, &CommandLine_StaticInit},
    {25, &CommandLineHolder_StaticInit},
    {26, &LoggingChannel_StaticInit<LOGGING_CORE_GENERAL>},
    {27, &LoggingChannel_StaticInit<LOGGING_CORE_ASSERT>},
    {28, &LoggingChannel_StaticInit<LOGGING_CORE_CONSOLE>},
    {29, &LoggingChannel_StaticInit<LOGGING_CORE_DEVELOPER>},
    {30, &LoggingChannel_StaticInit<LOGGING_CORE_DEVELOPER_CONSOLE>},
    {31, &LoggingChannel_StaticInit<LOGGING_CORE_DEVELOPER_VERBOSE>},
    {32, &LoggingChannel_StaticInit<LOGGING_CORE_SYMBOLS>},
    {33, &LoggingSystem_StaticInit},
    {34, &LoggingHolder_StaticInit},
    {35, &DbgHelpLock_StaticInit},
    {36, &WidePathHolder_StaticInit},
    {37, &WidePathBufferList_StaticInit},
    {38, &ModuleRegistry_StaticInit},
    {39, &PsapiHolder_StaticInit},
    {40, &FiberRecordHook_StaticInit},
    {41, &FiberPoolState_StaticInit},
    {42, &FiberJobPool_StaticInit},
    {43, &SpareFiberRecord_StaticInit},
    {44, &FiberJobPoolHolder_StaticInit},
    {45, &FiberThreadStateStatic_StaticInit},
    {46, &FiberStaticHolder_StaticInit},
    {47, &FiberStackHook_StaticInit},
    {48, &EtwProviders_StaticInit},
    {49, &LoggingChannel_StaticInit<LOGGING_CORE_TOOLS_STALL_MONITOR>},
    {50, &PooledStdFunctionJobPool_StaticInit},
    {51, &CompletionEventPool_StaticInit},
    {52, &ExecMultiWorkerJobPool_StaticInit},
    {53, &SerialJobExecutorPool_StaticInit},
    {54, &GlobalThreadPool_StaticInit},
    {55, &AsyncScheduledFunctionManager_StaticInit},
    {56, &LoggingChannel_StaticInit<LOGGING_CORE_STACK_UNWINDING>},
    {57, &GlobalMemoryPool_StaticInit},
    {58, &MemoryPoolTable_StaticInit},
};

constexpr bool RowsFollowTheTable()
{
    int32_t expected = kStartupRowLauncher + 1;
    for (const StartupRow_t& row : kLibraryRows)
    {
        if (row.m_nRow != expected++)
            return false;
    }
    return expected == kStartupRowCount + 1;
}
static_assert(RowsFollowTheTable(), "the library's rows are rows 3 to the last, each once, in order");

void Startup_RunLibraryRows()
{
    for (const StartupRow_t& row : kLibraryRows)
        Startup_RunRow(row.m_nRow, row.m_pfnInitialiser);
}

void Startup_RunRootRow()
{
    Startup_RunRow(kStartupRowCoreOrderedRoot, &CoreOrderedRoot_StaticInit);
}

VORL0_STARTUP_INIT(VORL0_STARTUP_PRIORITY_ROOT) CStartupInitialiser g_RootRow(&Startup_RunRootRow);
VORL0_STARTUP_INIT(VORL0_STARTUP_PRIORITY_LIBRARY) CStartupInitialiser g_LibraryRows(&Startup_RunLibraryRows);
} // namespace
