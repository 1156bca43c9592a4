// The process's start-up and shutdown order. The root ordered static builds the core library's
// singletons through seven holders; then every global service is built at its row of one table,
// and each row's at-exit thunk is registered there, so that exit runs the thunks in the exact
// reverse of the table and the root's holders last.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "vorl0/orderedstatic.h"

struct CoreOrderedRootPolicy
{
    static void Resolve(COrderedStatic<void, CoreOrderedRootPolicy>& self, OrderedStaticCallback_t** list);
};

extern COrderedStatic<void, CoreOrderedRootPolicy> CoreOrderedRoot;

// With a list: builds the root (and through it every core singleton) when needed, holds it for
// the dependent and records the release in the dependent's list. With null: the root's getter.
void CoreOrderedInit(OrderedStaticCallback_t** list);

// ---- the table ---------------------------------------------------------------------------------
//
// Row 1 (the root) and the library's rows from 3 on run from the library's own initialisers, row
// 2 from the launcher's. Their initialisation priorities put them before every initialiser of
// default priority and in this order; the priorities below them are left to test seams.
#define VORL0_STARTUP_PRIORITY_ROOT 110
#define VORL0_STARTUP_PRIORITY_LAUNCHER 111
#define VORL0_STARTUP_PRIORITY_LIBRARY 112
#define VORL0_STARTUP_INIT(priority) __attribute__((init_priority(priority)))

// An initialiser of the sequence: runs its function when the runtime initialises it, as in
// `VORL0_STARTUP_INIT(VORL0_STARTUP_PRIORITY_LIBRARY) CStartupInitialiser g_Rows(&RunRows);`.
struct CStartupInitialiser
{
    explicit CStartupInitialiser(void (*run)()) { run(); }
};

inline constexpr int32_t kStartupRowCoreOrderedRoot = 1;
inline constexpr int32_t kStartupRowLauncher = 2;
inline constexpr int32_t kStartupRowCount = 58;

// Runs one row's initialiser. The at-exit thunk it registers through Startup_AtExit is
// registered at this row's place; a row registers at most one.
void Startup_RunRow(int32_t row, void (*initialiser)());

// ---- trace seam --------------------------------------------------------------------------------

enum StartupTraceEvent_t : int32_t
{
    STARTUP_TRACE_ROW,             // index: the row whose initialiser is about to run
    STARTUP_TRACE_THUNK,           // index: the row whose at-exit thunk is about to run
    STARTUP_TRACE_HOLDER_RELEASED, // index: the root's holder (1 to 7) that released its singleton
};
using StartupTraceFn_t = void (*)(StartupTraceEvent_t event, int32_t index);

// Null in the product. A test program sets it from an initialiser of a priority below
// VORL0_STARTUP_PRIORITY_ROOT.
extern StartupTraceFn_t g_pfnStartupTrace;

// ---- globals built at their row ---------------------------------------------------------------

// Storage for a global object that its row builds and, when the row has a thunk, its thunk
// destroys. It is zero before its row. The global itself is a reference bound to the storage at
// load time: `CThing& g_Thing = reinterpret_cast<CThing&>(s_Thing);`.
template <typename T>
struct CStartupGlobal
{
    alignas(T) unsigned char m_Storage[sizeof(T)] = {};

    template <typename... Args>
    T* Construct(Args&&... args)
    {
        return ::new (static_cast<void*>(m_Storage)) T(std::forward<Args>(args)...);
    }
    void Destroy() { std::launder(reinterpret_cast<T*>(m_Storage))->~T(); }
};
