/*
 * Makes a mutex whose owner has ended while still holding it. A helper thread takes the new mutex
 * and returns without releasing it. CreateAbandonedMutex waits for that thread to exit, then hands
 * back the handle.
 */
#include <windows.h>

#include "support/abandoned.h"

namespace testsupport
{

namespace
{
DWORD WINAPI TakeAndQuit(void* mutex)
{
    ::WaitForSingleObject(mutex, INFINITE);
    return 0;
}
} // namespace

void* CreateAbandonedMutex()
{
    HANDLE mutex = ::CreateMutexA(nullptr, FALSE, nullptr);
    if (!mutex)
        return nullptr;
    HANDLE thread = ::CreateThread(nullptr, 0, &TakeAndQuit, mutex, 0, nullptr);
    if (!thread)
    {
        ::CloseHandle(mutex);
        return nullptr;
    }
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    return mutex;
}

void CloseAbandonedMutex(void* mutex)
{
    if (mutex)
        ::CloseHandle(mutex);
}

} // namespace testsupport
