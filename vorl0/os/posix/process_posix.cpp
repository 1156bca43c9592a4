// POSIX backend of the process facet: the command line, the deliberate fault, console control
// events and starting other programs.
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "vorl0/os/os.h"
#include "vorl0/os/os_sync.h"
#include "vorl0/os/posix/posix_text.h"

extern char** environ;

namespace os
{
namespace
{

// Maps length bytes of read-write memory; null on failure.
char* MapBytes(size_t length)
{
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
}

// The raw argument block of /proc/self/cmdline (arguments, each terminated); null on failure.
char* ReadRawArguments(size_t* length)
{
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    size_t capacity = 64 * 1024;
    char* buffer = MapBytes(capacity);
    size_t used = 0;
    while (buffer)
    {
        const ssize_t got = ::read(fd, buffer + used, capacity - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        used += static_cast<size_t>(got);
        if (used == capacity)
        {
            char* grown = MapBytes(capacity * 2);
            if (grown)
                std::memcpy(grown, buffer, used);
            ::munmap(buffer, capacity);
            buffer = grown;
            capacity *= 2;
        }
    }
    ::close(fd);
    if (buffer && used == 0)
    {
        ::munmap(buffer, capacity);
        return nullptr;
    }
    *length = used;
    return buffer;
}

const char* BuildProcessCommandLine()
{
    size_t rawLength = 0;
    char* raw = ReadRawArguments(&rawLength);
    if (!raw)
        return "";
    if (raw[rawLength - 1] != '\0')
        raw[rawLength - 1] = '\0'; // a cut block still ends in a terminated argument
    size_t lineLength = 0;
    for (const char* arg = raw; arg < raw + rawLength; arg += std::strlen(arg) + 1)
        lineLength += posix::QuoteWindowsArgument(arg, nullptr) + 1;
    char* line = MapBytes(lineLength + 1);
    if (line)
    {
        size_t written = 0;
        for (const char* arg = raw; arg < raw + rawLength; arg += std::strlen(arg) + 1)
        {
            if (written)
                line[written++] = ' ';
            written += posix::QuoteWindowsArgument(arg, line + written);
        }
        line[written] = '\0';
    }
    ::munmap(raw, rawLength);
    return line ? line : "";
}

// ---- console control events -------------------------------------------------------------

std::atomic<void (*)()> g_pConsoleHandler{nullptr};
sem_t g_ConsoleEvent;

void OnConsoleSignal(int)
{
    const int savedErrno = errno;
    ::sem_post(&g_ConsoleEvent);
    errno = savedErrno;
}

void* ServeConsoleEvents(void*)
{
    for (;;)
    {
        if (::sem_wait(&g_ConsoleEvent) != 0)
            continue;
        if (void (*handler)() = g_pConsoleHandler.load())
            handler();
    }
    return nullptr;
}

bool StartConsoleEventThread()
{
    if (::sem_init(&g_ConsoleEvent, 0, 0) != 0)
        return false;
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    const bool started = ::pthread_create(&thread, &attributes, &ServeConsoleEvents, nullptr) == 0;
    ::pthread_attr_destroy(&attributes);
    if (!started)
        return false;
    struct sigaction action = {};
    action.sa_handler = &OnConsoleSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

// ---- starting programs -------------------------------------------------------------------

// Waits up to waitMs for the child to end. False while it still runs: then it still needs
// reaping. A child that is no longer ours to reap counts as reaped.
bool WaitForChild(pid_t child, uint32_t waitMs)
{
    int status = 0;
    if (waitMs == kWaitInfinite)
    {
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
        {
        }
        return true;
    }
    for (uint32_t waited = 0;; waited += 10)
    {
        const pid_t answer = ::waitpid(child, &status, WNOHANG);
        if (answer == child || (answer < 0 && errno != EINTR))
            return true;
        if (waited >= waitMs)
            return false;
        const timespec step = {0, 10 * 1000 * 1000};
        ::nanosleep(&step, nullptr);
    }
}

void* ReapChild(void* arg)
{
    WaitForChild(static_cast<pid_t>(reinterpret_cast<intptr_t>(arg)), kWaitInfinite);
    return nullptr;
}

// A Windows process object goes with its last handle; here a child that ends unwaited for stays
// a zombie. A thread of its own waits for this child alone: the process may wait for others.
void ReapWhenEnded(pid_t child)
{
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attributes, 64 * 1024); // it only waits
    pthread_t thread;
    const bool started = ::pthread_create(&thread, &attributes, &ReapChild,
                                          reinterpret_cast<void*>(static_cast<intptr_t>(child))) == 0;
    ::pthread_attr_destroy(&attributes);
    // Without a thread, only a child that has already ended can be reaped; a later one stays.
    if (!started)
        WaitForChild(child, 0);
}

} // namespace

uint32_t GetCurrentProcessId()
{
    return static_cast<uint32_t>(::getpid());
}

const char* GetProcessCommandLine()
{
    static const char* const s_pCommandLine = BuildProcessCommandLine();
    return s_pCommandLine;
}

bool IsAnsiLeadByte(uint8_t)
{
    return false;
}

bool InstallConsoleControlHandler(void (*handler)())
{
    static const bool s_bThreadStarted = StartConsoleEventThread();
    g_pConsoleHandler.store(handler);
    return s_bThreadStarted;
}

// The host's C runtime reports no invalid arguments to a handler: its functions fail with an
// error code, or end the process themselves.
bool InstallInvalidParameterHandler(InvalidParameterHandler)
{
    return false;
}

namespace backend
{

// GCC's pure-call entry (vorl0/os/purecall.cpp) is the runtime's only one here.
void InstallRuntimePureCallHandler(void (*)()) {}

void RaiseAccessFault(uint32_t value, const char* note)
{
    // Sanitizer runtimes catch SIGSEGV and exit with a code of their own; with the default
    // action the fault ends the process by the signal, as an unhandled access violation ends a
    // Windows process.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, nullptr);
    sigset_t faults;
    ::sigemptyset(&faults);
    ::sigaddset(&faults, SIGSEGV);
    ::pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    for (;;)
    {
        // A store the compiler cannot see through: no null-pointer reasoning removes or traps it.
        asm volatile("movl %1, (%0)" : : "r"(uintptr_t{0}), "r"(value), "r"(note) : "memory");
    }
}

bool StartProcess(const char* commandLine, uint32_t style, uint32_t waitMs)
{
    char words[1024];
    char* argv[16];
    if (!commandLine || std::strlen(commandLine) >= sizeof(words))
        return false;
    std::strcpy(words, commandLine);
    int count = 0;
    char* rest = nullptr;
    for (char* word = ::strtok_r(words, " ", &rest); word && count < 15;
         word = ::strtok_r(nullptr, " ", &rest))
        argv[count++] = word;
    if (count == 0)
        return false;
    argv[count] = nullptr;
    pid_t child = 0;
    if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv, environ) != 0)
        return false;
    if (style == kProcessExecHidden || !WaitForChild(child, waitMs))
        ReapWhenEnded(child);
    return true;
}

} // namespace backend
} // namespace os
