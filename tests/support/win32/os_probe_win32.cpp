/*
 * Windows probes for the tests. Vectored handlers record every exception of one code into a shared
 * list, count raises of a chosen code, or stall one chosen C++ throw until a flag is set. An
 * unhandled-exception filter answers a fixed value. Other probes ask about thread names, stack
 * frames, handles and processors, and probes with no counterpart here answer -1. Each recorder,
 * counter or filter class resets the globals its handler writes before installing the handler, and
 * removes it in its destructor. Two live instances of one class share one set of globals.
 */
#include <windows.h>

#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "support/os_probe.h"

namespace testsupport
{
namespace
{
std::mutex g_NameLock;
std::vector<ThreadNameException> g_Names;

LONG CALLBACK RecordThreadName(EXCEPTION_POINTERS* pointers)
{
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    // Every other exception is passed on untouched, and only this one code is recorded.
    if (record->ExceptionCode != 0x406D1388)
        return EXCEPTION_CONTINUE_SEARCH;
    struct Info
    {
        uint32_t type;
        const char* name;
        uint32_t threadId;
        uint32_t flags;
    } info{};
    const size_t words = record->NumberParameters;
    // Backtrace reads Rip, so this is a 64-bit build, where Info is 24 bytes: the copy needs at
    // least three parameter words. With fewer words the fields stay zero and the name is empty.
    if (words * sizeof(ULONG_PTR) >= sizeof(info))
        memcpy(&info, record->ExceptionInformation, sizeof(info));
    std::lock_guard<std::mutex> lock(g_NameLock);
    // The number of parameter words is kept even when there were too few to fill the fields, so a
    // test can see how many the raise carried.
    g_Names.push_back(
        {info.type, info.name ? info.name : "", info.threadId, info.flags, static_cast<uint32_t>(words)});
    // The handler always continues the search, so recording never changes how the exception is
    // handled.
    return EXCEPTION_CONTINUE_SEARCH;
}

std::atomic<uint32_t> g_CountedCode{0};
std::atomic<int> g_CountedRaises{0};

LONG CALLBACK CountRaise(EXCEPTION_POINTERS* pointers)
{
    // The code is read at each raise, so it is the one the latest counter set.
    if (pointers->ExceptionRecord->ExceptionCode == g_CountedCode.load())
        ++g_CountedRaises;
    return EXCEPTION_CONTINUE_SEARCH;
}

std::atomic<int> g_FilterAnswer{0};
std::atomic<int> g_FilterCalls{0};

LONG WINAPI AnsweringFilter(EXCEPTION_POINTERS*)
{
    ++g_FilterCalls;
    // Answers the value the latest ScopedUnhandledFilter was given, and counts each call.
    return g_FilterAnswer.load();
}
std::atomic<int> g_HoldAt{0};
std::atomic<int> g_CxxRaises{0};
const std::atomic<bool>* g_pRelease = nullptr;

LONG CALLBACK HoldCxxException(EXCEPTION_POINTERS* pointers)
{
    constexpr DWORD kCxxException = 0x20474343; // the code GCC's exceptions are raised with
    // Every C++ raise is counted, and only the n-th since HoldCxxRaise is held. The handler polls
    // the release flag with up to 10000 one-millisecond sleeps, and after that the throw goes on
    // either way.
    if (pointers->ExceptionRecord->ExceptionCode != kCxxException || ++g_CxxRaises != g_HoldAt.load())
        return EXCEPTION_CONTINUE_SEARCH;
    for (int waited = 0; waited < 10000 && !g_pRelease->load(); ++waited)
        ::Sleep(1);
    return EXCEPTION_CONTINUE_SEARCH;
}
} // namespace

// Resets the count, then adds the handler at the front of the chain, so n = 2 holds the second C++
// throw after this call. The release flag is read through the pointer when that throw comes, so it
// must still exist then.
void HoldCxxRaise(int n, const std::atomic<bool>* release)
{
    g_pRelease = release;
    g_CxxRaises = 0;
    g_HoldAt = n;
    ::AddVectoredExceptionHandler(1, &HoldCxxException);
}

std::string CurrentOsThreadName()
{
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up by name at run time. When the call is missing, fails or gives no text, the name is
    // empty.
    auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "GetThreadDescription")));
    PWSTR text = nullptr;
    if (!get || FAILED(get(::GetCurrentThread(), &text)) || !text)
        return {};
    // The zeroed buffer keeps the converted name null-terminated. The text the system allocated is
    // then freed with LocalFree.
    char utf8[512] = {};
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof(utf8), nullptr, nullptr);
    ::LocalFree(text);
    return utf8;
}

std::vector<void*> Backtrace(int maxFrames)
{
    std::vector<void*> frames;
    CONTEXT context;
    ::RtlCaptureContext(&context);
    // Walks frames by the x64 unwind data, starting from the context captured inside Backtrace.
    // The first address recorded therefore lies in Backtrace's caller. The walk stops at maxFrames
    // or at a zero return address.
    while (static_cast<int>(frames.size()) < maxFrames && context.Rip)
    {
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
        if (!function)
        {
            // A leaf: the return address is at the stack pointer.
            context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
            context.Rsp += 8;
        }
        else
        {
            void* handlerData = nullptr;
            DWORD64 establisher = 0;
            ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context, &handlerData,
                               &establisher, nullptr);
        }
        // A zero return address ends the walk and is not recorded.
        if (context.Rip)
            frames.push_back(reinterpret_cast<void*>(context.Rip));
    }
    return frames;
}

ThreadNameExceptionRecorder::ThreadNameExceptionRecorder()
{
    {
        std::lock_guard<std::mutex> lock(g_NameLock);
        // Clears names left by an earlier recorder before its own handler goes in, so Take sees
        // only the names raised while this one lives.
        g_Names.clear();
    }
    m_pHandler = ::AddVectoredExceptionHandler(1, &RecordThreadName);
}

ThreadNameExceptionRecorder::~ThreadNameExceptionRecorder()
{
    ::RemoveVectoredExceptionHandler(m_pHandler);
}

std::vector<ThreadNameException> ThreadNameExceptionRecorder::Take()
{
    std::lock_guard<std::mutex> lock(g_NameLock);
    // Hands over everything recorded so far, under the same lock the handler takes.
    return std::move(g_Names);
}

RaisedExceptionCounter::RaisedExceptionCounter(uint32_t code)
{
    // The globals are set before the handler is added, so a raise is never counted against the
    // previous code.
    g_CountedCode = code;
    g_CountedRaises = 0;
    m_pHandler = ::AddVectoredExceptionHandler(1, &CountRaise);
}

RaisedExceptionCounter::~RaisedExceptionCounter()
{
    ::RemoveVectoredExceptionHandler(m_pHandler);
}

int RaisedExceptionCounter::Count() const
{
    return g_CountedRaises.load();
}

ScopedUnhandledFilter::ScopedUnhandledFilter(int answer)
{
    g_FilterAnswer = answer;
    g_FilterCalls = 0;
    // The filter that was in place is kept here, and the destructor puts it back.
    m_pPrevious = reinterpret_cast<void*>(::SetUnhandledExceptionFilter(&AnsweringFilter));
}

ScopedUnhandledFilter::~ScopedUnhandledFilter()
{
    ::SetUnhandledExceptionFilter(reinterpret_cast<LPTOP_LEVEL_EXCEPTION_FILTER>(m_pPrevious));
}

int ScopedUnhandledFilter::Calls() const
{
    return g_FilterCalls.load();
}

void RaiseSehException(uint32_t code, bool continuable)
{
    ::RaiseException(code, continuable ? 0 : EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

int OpenHandleCount()
{
    // A process always has handles open; wine answers 0, which means it does not count them.
    DWORD count = 0;
    // Answers -1 when the count can't be read or comes back 0.
    return ::GetProcessHandleCount(::GetCurrentProcess(), &count) && count > 0 ? static_cast<int>(count) : -1;
}

int HandleOpenState(void* handle)
{
    DWORD flags = 0;
    // Answers 1 while the system still knows the handle and 0 otherwise; the flags themselves are
    // not looked at.
    return ::GetHandleInformation(handle, &flags) ? 1 : 0;
}

// The wait and contention probes have nothing to read on this system and all answer -1.
int SleepingWaits(void*)
{
    return -1;
}

int WaitsUnderWay(void*)
{
    return -1;
}

int SectionContenders(void*)
{
    return -1;
}

int64_t BlockedWaitWakeUps()
{
    return -1;
}

void ShareOneProcessor()
{
    // Pins the calling thread to the highest-numbered processor. For example, with 8 processors
    // the mask is 1 << 7 = 0x80.
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    ::SetThreadAffinityMask(::GetCurrentThread(), DWORD_PTR{1} << (info.dwNumberOfProcessors - 1));
}

bool HasStructuredExceptions()
{
    return true;
}

bool CallRuntimeInvalidParameterHandler()
{
    // Calls whatever handler the runtime has installed, with null texts and zeros. Answers false
    // only when none is installed.
    _invalid_parameter_handler handler = _get_invalid_parameter_handler();
    if (!handler)
        return false;
    handler(nullptr, nullptr, nullptr, 0, 0);
    return true;
}

} // namespace testsupport
