// Async scheduled functions: registered functions called at their due times on one thread.
#include <cmath>

#include "vorl0/jobthread.h"
#include "vorl0/jobthread_internal.h"
#include "vorl0/logging.h"
#include "vorl0/memalloc.h"
#include "vorl0/platform.h"
#include "vorl0/threadtools_thread.h"

namespace
{
constexpr char kJobthreadFile[] = "vorl0/jobthread";
constexpr int32_t kInitialRecords = 16;
} // namespace

CAsyncScheduledFunctionManager::CAsyncScheduledFunctionManager()
    : m_hThread(nullptr), m_bExit(0), m_WakeEvent(false),
      m_callMutex("CAsyncScheduledFunctionManager::m_callMutex"), m_nThreadId(0)
{
    m_Calls.Memory().EnsureCapacity(kInitialRecords);
}

CAsyncScheduledFunctionManager::~CAsyncScheduledFunctionManager()
{
    Destroy();
}

void CAsyncScheduledFunctionManager::Destroy()
{
    CAsyncScheduledFunctionManager::Shutdown();
    FreeLists();
    m_Calls.RemoveAll();
    m_Calls.Memory().Purge();
}

void CAsyncScheduledFunctionManager::FreeLists()
{
    while (TSLNodeBase_t* node = m_PendingRequests.Pop())
        ::operator delete(node);
    while (TSLNodeBase_t* node = m_FreeRequests.Pop())
        ::operator delete(node);
}

void CAsyncScheduledFunctionManager::Init()
{
    if (m_hThread)
        return;
    m_bExit.store(0, std::memory_order_release);
    m_hThread = Thread_CreateRaw(&CAsyncScheduledFunctionManager::ThreadProc, this, &m_nThreadId,
                                 kThreadStackSize, false, "AsyncScheduledFunctions", 0);
    if (!m_hThread)
    {
        if (Logging_IsChannelEnabled(LOG_GENERAL, LS_ERROR))
        {
            LogSourceLocation_t location;
            Logging_Log(LOG_GENERAL, LS_ERROR,
                        &location.Init(kJobthreadFile, 1868, "CAsyncScheduledFunctionManager::Init"),
                        "Unable to create thread in %s\n", "CAsyncScheduledFunctionManager::Init");
        }
        Plat_FatalExit();
    }
}

void CAsyncScheduledFunctionManager::Shutdown()
{
    if (!m_hThread)
        return;
    m_bExit.store(1, std::memory_order_release);
    m_WakeEvent.Set();
    // From a scheduled function the thread would wait for itself; it leaves its loop once the
    // function returns, and a later Shutdown (or the destructor) joins it.
    if (Thread_GetCurrentThreadId() == m_nThreadId)
        return;
    Thread_WaitHandle(m_hThread, TT_INFINITE);
    Thread_CloseHandle(m_hThread);
    m_hThread = nullptr;
}

ScheduledFunctionHandle_t
CAsyncScheduledFunctionManager::AddScheduledFunction(const ScheduledFunctionCallback_t& callback,
                                                     double dueTime)
{
    if (m_bExit.load(std::memory_order_acquire))
        return {kInvalidScheduledFunctionIndex};
    m_callMutex.Lock();
    Init();
    int32_t index = -1;
    for (int32_t i = 0; i < m_Calls.Count(); ++i)
    {
        if (m_Calls[i].m_flDueTime == kFreeDueTime)
        {
            index = i;
            break;
        }
    }
    if (index < 0)
        index = m_Calls.AddToTail(scheduled_call_t{0.0, {nullptr, nullptr}});
    m_Calls[index].m_Callback = callback;
    m_Calls[index].m_flDueTime = dueTime;
    m_WakeEvent.Set();
    m_callMutex.Unlock();
    return {static_cast<uint32_t>(index)};
}

bool CAsyncScheduledFunctionManager::Schedule(ScheduledFunctionHandle_t handle, double dueTime)
{
    if (m_bExit.load(std::memory_order_acquire))
        return false;
    auto* request = reinterpret_cast<ScheduledCallRequest_t*>(m_FreeRequests.Pop());
    if (!request)
        request = static_cast<ScheduledCallRequest_t*>(::operator new(sizeof(ScheduledCallRequest_t)));
    request->m_nIndex = handle.m_nIndex;
    request->m_flDueTime = dueTime;
    m_PendingRequests.Push(&request->m_Link);
    m_WakeEvent.Set();
    return true;
}

bool CAsyncScheduledFunctionManager::RemoveScheduledFunction(ScheduledFunctionHandle_t handle)
{
    return Schedule(handle, kFreeDueTime);
}

uint32_t CAsyncScheduledFunctionManager::ThreadProc(void* manager)
{
    static_cast<CAsyncScheduledFunctionManager*>(manager)->ThreadLoop();
    return 0;
}

void CAsyncScheduledFunctionManager::ApplyRequests()
{
    // The whole list in one step, newest first; reversed, a record's requests take effect in the
    // order they were posted and the last one posted stands. Taken node by node instead, a request
    // posted between two takes would be applied before older ones already taken.
    TSLNodeBase_t* posted = nullptr;
    for (TSLNodeBase_t* node = m_PendingRequests.PopAll(); node;)
    {
        TSLNodeBase_t* older = node->m_pNext;
        node->m_pNext = posted;
        posted = node;
        node = older;
    }
    if (!posted)
        return;
    m_callMutex.Lock();
    while (posted)
    {
        auto* request = reinterpret_cast<ScheduledCallRequest_t*>(posted);
        posted = posted->m_pNext;
        if (request->m_nIndex < static_cast<uint32_t>(m_Calls.Count()))
            m_Calls[static_cast<int32_t>(request->m_nIndex)].m_flDueTime = request->m_flDueTime;
        m_FreeRequests.Push(&request->m_Link);
    }
    m_callMutex.Unlock();
}

bool CAsyncScheduledFunctionManager::ChooseCall(const scheduled_call_t* records, int32_t count, double now,
                                                int32_t* index, uint32_t* waitMs)
{
    int32_t chosen = -1;
    for (int32_t i = 0; i < count; ++i)
    {
        const double due = records[i].m_flDueTime;
        if (due > 0 && (chosen < 0 || due < records[chosen].m_flDueTime))
            chosen = i;
    }
    if (chosen < 0)
    {
        *waitMs = TT_INFINITE;
        return false;
    }
    const float delta = static_cast<float>(records[chosen].m_flDueTime - now);
    if (delta >= 0.001f)
    {
        const float ms = delta * 1000.0f;
        // A far due time still ends in a bounded wait; the longest one is not "for ever".
        uint32_t wait = ms >= static_cast<float>(kLongestWaitMs) ? kLongestWaitMs : static_cast<uint32_t>(ms);
        *waitMs = wait < 1 ? 1 : wait;
        return false;
    }
    *index = chosen;
    return true;
}

void CAsyncScheduledFunctionManager::ThreadLoop()
{
    uint32_t wait = TT_INFINITE;
    while (!m_bExit.load(std::memory_order_acquire))
    {
        if (wait != 0)
            m_WakeEvent.Wait(wait);
        const double now = Plat_GetSecondsSinceStart();
        ApplyRequests();

        // The scan and the write-back hold the lock, since a registration may move the records;
        // the function itself runs without it, so it may use every operation of the manager.
        m_callMutex.Lock();
        int32_t index = -1;
        if (!ChooseCall(m_Calls.Base(), m_Calls.Count(), now, &index, &wait))
        {
            m_callMutex.Unlock();
            continue;
        }
        const ScheduledFunctionCallback_t callback = m_Calls[index].m_Callback;
        m_callMutex.Unlock();

        const float result = callback.m_pfnFunction(callback.m_pContext);

        m_callMutex.Lock();
        m_Calls[index].m_flDueTime = result > 0 ? Plat_GetSecondsSinceStart() + result : kQuietDueTime;
        m_callMutex.Unlock();
        wait = 0;
    }
}

CAsyncScheduledFunctionManager::scheduled_call_t
AsyncScheduledFunctionsInternals::GetRecord(CAsyncScheduledFunctionManager& manager, int32_t index)
{
    manager.m_callMutex.Lock();
    const CAsyncScheduledFunctionManager::scheduled_call_t record = manager.m_Calls[index];
    manager.m_callMutex.Unlock();
    return record;
}
