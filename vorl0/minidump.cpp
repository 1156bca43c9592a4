// The minidump writer: naming, the writers' queue, the comment stream, the module filter, the
// retries with less memory, and the forced dumps of the assertion listeners.
#include "vorl0/minidump_internal.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "vorl0/bufferstring.h"
#include "vorl0/commandline.h"
#include "vorl0/dbg.h"
#include "vorl0/memalloc.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/platform_sdl.h"
#include "vorl0/startup_internal.h"
#include "vorl0/startup_rows.h"
#include "vorl0/strtools.h"
#include "vorl0/threadtools_thread.h"

// Writes minidump files of the current process through a MiniDumpWriteDump entry point looked up
// once in dbghelp and cached in g_MiniDumpState. Each file is named from an optional override
// folder, the executable's base name, the local time, a per-writer counter and a name taken from
// the request or its exception code. Writers take turns through the queue in the shared state,
// except a thread that is already inside its own write. MiniDump_WriteForException retries with
// smaller dump types. MiniDump_WriteForAssert fills the comment buffer and publishes it as a
// comment stream only while the writer it was given runs.
constinit MiniDumpState_t g_MiniDumpState;

// ---- comment buffer ---------------------------------------------------------------------------

CDumpCommentBuffer::CDumpCommentBuffer(int32_t size, uint32_t tag)
    : m_nSize(size), m_nTag(tag), m_pBuffer(static_cast<char*>(::operator new(static_cast<size_t>(size))))
{
    // Zero-filling makes the buffer an empty string from the start, so Append's strlen always
    // finds a terminator inside it.
    std::memset(m_pBuffer, 0, static_cast<size_t>(size));
    Allocator()->TagAllocation(m_pBuffer, tag, -1);
}

CDumpCommentBuffer::~CDumpCommentBuffer()
{
    ::operator delete(m_pBuffer);
}

// Writes at the current end of the text, limited to the space left; with 95000 bytes and 94990 in
// use, at most 10 bytes, the terminator included, are copied.
void CDumpCommentBuffer::Append(const char* text)
{
    const size_t length = std::strlen(m_pBuffer);
    Str_strncpy(m_pBuffer + length, text, m_nSize - static_cast<int32_t>(length));
}

void CDumpCommentBuffer::Clear()
{
    std::memset(m_pBuffer, 0, static_cast<size_t>(m_nSize));
}

// 95000 bytes, tag 2: built at its start-up row and freed at its thunk.
namespace
{
constinit CStartupGlobal<CDumpCommentBuffer> s_DumpCommentBuffer;
} // namespace

// Aliases the startup global's storage, so it may be used only between Construct and the at-exit
// Destroy; forced dumps before this row has run would touch unconstructed memory.
CDumpCommentBuffer& g_DumpCommentBuffer = reinterpret_cast<CDumpCommentBuffer&>(s_DumpCommentBuffer);

void DumpCommentBuffer_StaticInit()
{
    s_DumpCommentBuffer.Construct(95000, 2u);
    Startup_AtExit([] { s_DumpCommentBuffer.Destroy(); });
}

// ---- naming -----------------------------------------------------------------------------------

namespace
{
struct ExceptionName_t
{
    uint32_t m_nCode;
    const char* m_pszName;
};

// Maps exception codes to the name suffix of the dump file; any code not listed gets "crash".
constexpr ExceptionName_t kExceptionNames[] = {
    {0xC0000005, "accessviolation"},
    {0x80000002, "datatypemisalignment"},
    {0x80000003, "breakpoint"},
    {0x80000004, "singlestep"},
    {0xC0000025, "noncontinuableexception"},
    {0xC000008C, "arrayboundsexceeded"},
    {0xC000008D, "fltdenormaloperand"},
    {0xC000008E, "fltdividebyzero"},
    {0xC000008F, "fltinexactresult"},
    {0xC0000090, "fltinvalidoperation"},
    {0xC0000091, "fltoverflow"},
    {0xC0000092, "fltstackcheck"},
    {0xC0000093, "fltunderflow"},
    {0xC0000094, "intdividebyzero"},
    {0xC0000095, "intoverflow"},
    {0xC0000096, "privinstruction"},
};

// A forced request is named "forced" whatever its code, so the 0x80000003 that forced dumps carry
// never yields "breakpoint".
const char* ExceptionDumpName(uint32_t kind, uint32_t code)
{
    if (kind == kMiniDumpKindForced)
        return "forced";
    for (const ExceptionName_t& entry : kExceptionNames)
    {
        if (entry.m_nCode == code)
            return entry.m_pszName;
    }
    return "crash";
}

// Filled by the first writer; others arriving meanwhile wait for it rather than read half a name.
const char* ExecutableBaseName(MiniDumpState_t& state)
{
    if (state.m_BaseNameOnce.TryBegin())
    {
        CBufferStringN<260> path;
        Plat_GetExecutablePathRaw(path);
        // An executable path that strips to nothing gives the name "unknown" rather than an empty
        // prefix.
        path.StripToFileBase();
        Str_strncpy(state.m_szBaseName, path.IsEmpty() ? "unknown" : path.Get(), sizeof(state.m_szBaseName));
        state.m_BaseNameOnce.MarkDone();
    }
    return state.m_szBaseName;
}

// The acquire load pairs with the release store below, so a thread that sees the pointer also sees
// a complete one; a failed lookup is not cached, so every later call tries dbghelp again.
os::MiniDumpWriteDumpFn MiniDumpWriteDumpEntry(MiniDumpState_t& state)
{
    if (os::MiniDumpWriteDumpFn known = state.m_pfnMiniDumpWriteDump.load(std::memory_order_acquire))
        return known;
    PlatModule_t dbghelp = Plat_LoadDbgHelp();
    if (!dbghelp)
        return nullptr;
    auto entry =
        reinterpret_cast<os::MiniDumpWriteDumpFn>(Plat_GetModuleProcAddress(dbghelp, "MiniDumpWriteDump"));
    if (entry)
        state.m_pfnMiniDumpWriteDump.store(entry, std::memory_order_release);
    return entry;
}
} // namespace

// ---- writing ----------------------------------------------------------------------------------

bool Plat_WriteMiniDumpFile(uint32_t processId, const char* path, uint8_t, uint32_t dumpType,
                            const os::MINIDUMP_EXCEPTION_INFORMATION* exception,
                            const os::MINIDUMP_USER_STREAM_INFORMATION* userStreams,
                            const os::MINIDUMP_CALLBACK_INFORMATION* callback)
{
    // Should the open fail, the current-process value it leaves still serves.
    HANDLE process = nullptr;
    // The process handle is closed at the end only when this open succeeded.
    const bool processOpened = Process_Open(processId, 83, &process) == 0;

    bool written = false;
    PlatFileHandle_t file = PLAT_INVALID_FILE_HANDLE;
    // A file that could not be created here may be another writer's: it is left alone.
    if (Plat_OpenFile(path, 3, 4, 3, 0, &file) == 0)
    {
        const os::MiniDumpWriteDumpFn entry = MiniDumpWriteDumpEntry(g_MiniDumpState);
        // A missing entry point counts as a failed write, and a failed write deletes the file so
        // no partial dump stays behind.
        written = entry && entry(process, processId, file, dumpType, exception, userStreams, callback) != 0;
        Plat_CloseFile(file);
        if (!written)
            Plat_DeleteFile(path);
    }
    if (processOpened)
        Thread_CloseHandle(process);
    return written;
}

// A comment stream is added only for non-empty text whose size, terminator included, exceeds 1;
// the comment "x" has size 2 and gives one stream.
void MiniDump_BuildUserStreams(MiniDumpUserStreams_t* out)
{
    const char* text = g_MiniDumpState.m_pszComment.load(std::memory_order_acquire);
    const uint32_t size = g_MiniDumpState.m_nCommentSize.load(std::memory_order_acquire);
    out->m_Information = {0, out->m_Streams};
    if (text && text[0] && size > 1)
    {
        out->m_Streams[0] = {os::CommentStreamA, size, const_cast<char*>(text)};
        out->m_Information.UserStreamCount = 1;
    }
}

// A flags value of -1, passed in or held as the default, turns dumping off: nothing is written and
// the call still returns true.
bool MiniDump_Write(MiniDumpRequest_t* request, char* pathOut, int32_t pathOutSize, int32_t flags)
{
    MiniDumpState_t& state = g_MiniDumpState;
    if (flags == -1 || state.m_nDefaultFlags.load(std::memory_order_relaxed) == -1)
        return true;
    if (pathOut && pathOutSize > 0)
        pathOut[0] = '\0';
    const char* baseName = ExecutableBaseName(state);

    char dumpName[260];
    // A name given by the request is made safe for a file name; without one the exception code
    // decides it.
    if (request->m_pszName)
    {
        Str_strncpy(dumpName, request->m_pszName, sizeof(dumpName));
        Str_MakeSafeFileName(dumpName);
    }
    else
    {
        Str_strncpy(dumpName, ExceptionDumpName(request->m_nKind, request->m_nExceptionCode),
                    sizeof(dumpName));
    }

    CBufferStringN<260> overrideValue;
    const char* folder = Plat_GetEnv("OVERRIDE_MINIDUMP_PATH", overrideValue);
    struct tm now;
    Plat_GetLocalTime(&now);
    // Every writer takes its own number, so two threads in the same second get two files.
    const uint32_t counter = state.m_nCounter.fetch_add(1, std::memory_order_relaxed);
    char fileName[260];
    // The override folder is prepended unchanged, so it must end with its own separator; the dump
    // name gets a leading underscore only when it is not empty.
    Str_sprintf_safe(fileName, "%s%s_%d_%02d%02d_%02d%02d%02d_%d%s%s.mdmp", folder ? folder : "", baseName,
                     now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec,
                     static_cast<int>(counter), dumpName[0] ? "_" : "", dumpName);

    MiniDumpUserStreams_t streams;
    MiniDump_BuildUserStreams(&streams);

    uint32_t dumpType = request->m_nDumpType;
    // In email mode a full-memory type drops the email flag, and exactly 0x161 becomes 0x160;
    // every other type stays as it is.
    if (flags & kMiniDumpEmailMode)
    {
        if (dumpType & os::MiniDumpWithFullMemory)
            flags &= ~kMiniDumpEmailMode;
        else if (dumpType == 0x161)
            dumpType = 0x160;
    }

    // A dump written while this thread already writes one must not wait for itself.
    const uint32_t threadId = Thread_GetCurrentThreadId();
    CMiniDumpQueue& queue = state.m_Queue;
    // A thread already holding the queue skips the ticket, gets 0, and so must not Leave either.
    const bool takeTicket = !(queue.IsBusy() && queue.GetOwnerThreadId() == threadId);
    const uint32_t ticket = takeTicket ? queue.WaitForTurn(threadId, 60000, 300000) : 0;

    // Exception information is passed only when the request carries exception pointers.
    os::MINIDUMP_EXCEPTION_INFORMATION exception = {threadId, request->m_pExceptionPointers, 0};
    // The request becomes the callback's parameter, which the filter reads to leave out other
    // threads.
    os::MINIDUMP_CALLBACK_INFORMATION callback = {&MiniDump_ModuleFilterCallback, request};
    const bool written = Plat_WriteMiniDumpFile(os::GetCurrentProcessId(), fileName, 1, dumpType,
                                                request->m_pExceptionPointers ? &exception : nullptr,
                                                &streams.m_Information, &callback);

    if (takeTicket)
        queue.Leave(ticket, threadId);
    if (written && pathOut && pathOutSize > 0)
        Str_strncpy(pathOut, fileName, pathOutSize);

    // The banner is filled only under kMiniDumpPrintBanner, so the message box shows text only
    // when that flag is set too.
    char banner[260] = "";
    if (flags & kMiniDumpPrintBanner)
    {
        Str_sprintf_safe(
            banner,
            "---------------------------------------------------------\nEncountered %s.\n%s minidump to %s\n---------------------------------------------------------",
            dumpName, written ? "Wrote" : "Failed to write", fileName);
        // Four bytes more than the banner hold the two leading and two trailing newlines; a full
        // 259-character banner plus them still leaves room for the terminator.
        char text[sizeof(banner) + 4];
        const int32_t length = Str_snprintf(text, sizeof(text), "\n\n%s\n\n", banner);
        os::WriteStderr(text, static_cast<size_t>(length));
    }
    if ((flags & kMiniDumpShowBannerBox) && !Plat_IsInTestMode())
        Plat_MessageBox("Exception", banner, nullptr);
    // Ending the process uses the exception code as the exit code, so this call does not come
    // back.
    if (flags & kMiniDumpEndProcess)
        Plat_EndProcess(request->m_nExceptionCode);
    return written;
}

// Returns 3 as soon as one write succeeds and 2 for a null request or when every attempt fails;
// the copy leaves the caller's request untouched apart from the byte cleared below.
uint32_t MiniDump_WriteForException(const MiniDumpRequest_t* request)
{
    if (!request)
        return 2;
    MiniDumpRequest_t copy = *request;
    int32_t flags = g_MiniDumpState.m_nDefaultFlags.load(std::memory_order_relaxed);
    // In test mode the message box and email mode are turned off unless dumping is disabled
    // altogether.
    if (flags != -1 && Plat_IsInTestMode())
        flags &= ~(kMiniDumpShowBannerBox | kMiniDumpEmailMode);
    // A set byte 5 in the first-dump state adds the 0x163 bits and is cleared, so only the first
    // dump through here gets them.
    if (copy.m_pFirstDumpState && copy.m_pFirstDumpState[5])
    {
        copy.m_nDumpType |= 0x163;
        copy.m_pFirstDumpState[5] = 0;
    }

    if (MiniDump_Write(&copy, nullptr, 0, flags))
        return 3;
    // Less memory each time: full memory becomes data segments, then those go too.
    if (copy.m_nDumpType & os::MiniDumpWithFullMemory)
    {
        copy.m_nDumpType = (copy.m_nDumpType & ~os::MiniDumpWithFullMemory) | os::MiniDumpWithDataSegs;
        if (MiniDump_Write(&copy, nullptr, 0, flags))
            return 3;
    }
    if (copy.m_nDumpType & os::MiniDumpWithDataSegs)
    {
        copy.m_nDumpType &= ~os::MiniDumpWithDataSegs;
        if (MiniDump_Write(&copy, nullptr, 0, flags))
            return 3;
    }
    return 2;
}

// ---- module filter ----------------------------------------------------------------------------

namespace
{
// Modules whose data segments are large and of no use in a crash report.
constexpr std::u16string_view kModulesWithoutDataSegments[] = {
    u"videocodec64.dll",     u"audiocodec64.dll", u"mlinference64.dll", u"crashhandler64.dll",
    u"platformclient64.dll", u"vorl0.dll",        u"vorl0std.dll",
};

// Matches DriverStore paths, listed file names taken after the last slash or backslash, and names
// starting with "libav"; the comparison is case-sensitive, so "VORL0.DLL" does not match.
bool LeavesDataSegmentsOut(const char16_t* fullPath)
{
    if (!fullPath)
        return false;
    const std::u16string_view path(fullPath);
    if (path.find(u"\\DriverStore\\") != std::u16string_view::npos)
        return true;
    const size_t separator = path.find_last_of(u"\\/");
    const std::u16string_view fileName =
        separator == std::u16string_view::npos ? path : path.substr(separator + 1);
    for (std::u16string_view name : kModulesWithoutDataSegments)
    {
        if (fileName == name)
            return true;
    }
    return fileName.starts_with(u"libav");
}
} // namespace

// Always returns 1 so the dump goes on; only the flags in the output are narrowed.
int32_t MiniDump_ModuleFilterCallback(void* param, os::MINIDUMP_CALLBACK_INPUT* input,
                                      os::MINIDUMP_CALLBACK_OUTPUT* output)
{
    if (!input || !output)
        return 1;
    if (input->CallbackType == os::ModuleCallback)
    {
        // The data-segment flag is cleared only when it was set and the module's path matches the
        // filter.
        if ((output->ModuleWriteFlags & os::ModuleWriteDataSeg) &&
            LeavesDataSegmentsOut(input->Module.FullPath))
            output->ModuleWriteFlags &= ~os::ModuleWriteDataSeg;
    }
    else if (input->CallbackType == os::IncludeThreadCallback)
    {
        const auto* request = static_cast<const MiniDumpRequest_t*>(param);
        // Only with the request flag set are threads other than the calling one written without
        // any thread data.
        if (request && (request->m_nFlags & kMiniDumpRequestOnlyThisThread) &&
            input->IncludeThread.ThreadId != Thread_GetCurrentThreadId())
        {
            output->ThreadWriteFlags = 0;
        }
    }
    return 1;
}

// ---- forced dumps -----------------------------------------------------------------------------

bool MiniDump_WriteForAssert(MiniDumpWriter_t writer, const FatalErrorInfo_t* request)
{
    // The debugger is attached whenever the option appears after the first argument, even when no
    // writer is given.
    if (CommandLine_Get()->FindOptionIndex("-break_on_crash", 0) > 0)
        Plat_AttachDebugger(true, false);
    if (!writer)
        return false;
    // A null request is read as an all-zero one, so the default dump type and no name apply.
    static constexpr FatalErrorInfo_t kNoRequest = {};
    if (!request)
        request = &kNoRequest;

    MiniDumpRequest_t dump = {};
    dump.m_nExceptionCode = 0x80000003;
    dump.m_nKind = kMiniDumpKindForced;
    dump.m_nDumpType = request->m_nDumpType ? request->m_nDumpType : MiniDump_GetDefaultType();
    // Packs the request's three flags into bits 0 to 2 of the dump flags.
    dump.m_nFlags = static_cast<uint8_t>(request->m_bFlag0 | request->m_bFlag1 << 1 | request->m_bFlag2 << 2);
    dump.m_pszName = request->m_pMessage;
    dump.m_Context = request->m_Context;
    dump.m_pszNotes = reinterpret_cast<const char*>(static_cast<uintptr_t>(request->m_CallerWords[0]));
    dump.m_PassThrough[0] = request->m_CallerWords[1];
    dump.m_PassThrough[1] = request->m_CallerWords[2];
    dump.m_pszComment = reinterpret_cast<const char*>(static_cast<uintptr_t>(request->m_Reserved[0]));
    dump.m_pCommentBuffer = &g_DumpCommentBuffer;

    // No comment provider exists in this program: a comment comes from the request or below.
    CDumpCommentBuffer& buffer = g_DumpCommentBuffer;
    // The comment comes from the request; without it, from the notes, else the message, else
    // "forced dump". For notes "x" the buffer reads "Notes: x\n".
    buffer.Clear();
    if (dump.m_pszComment)
        buffer.Append(dump.m_pszComment);
    if (!buffer.Get()[0])
    {
        if (dump.m_pszNotes && dump.m_pszNotes[0])
        {
            buffer.Append("Notes: ");
            buffer.Append(dump.m_pszNotes);
            buffer.Append("\n");
        }
        else if (dump.m_pszName && dump.m_pszName[0])
        {
            buffer.Append(dump.m_pszName);
            buffer.Append("\n");
        }
        else
        {
            buffer.Append("forced dump\n");
        }
    }
    // Additional strings are recognized only by their type name and appended after the comment
    // without separators; null entries are skipped.
    if (dump.m_Context.m_pTypeName && dump.m_Context.m_pData &&
        std::strcmp(dump.m_Context.m_pTypeName, "MiniDumpAdditionalStringData_t") == 0)
    {
        const auto* block = static_cast<const MiniDumpAdditionalStringData_t*>(dump.m_Context.m_pData);
        const char* const* strings = block->m_pStrings;
        for (int32_t i = 0; i < block->m_nCount; ++i)
        {
            if (strings[i])
                buffer.Append(strings[i]);
        }
    }

    const size_t length = std::strlen(buffer.Get());
    // The size, terminator included, is 0 for an empty buffer so no stream is added. It is stored
    // before the pointer so that a reader that acquires the pointer first also sees the matching
    // size.
    g_MiniDumpState.m_nCommentSize.store(length ? static_cast<uint32_t>(length + 1) : 0,
                                         std::memory_order_release);
    g_MiniDumpState.m_pszComment.store(buffer.Get(), std::memory_order_release);
    // The writer is supplied by the caller; 1 or 3 counts as success, and 3 is what
    // MiniDump_WriteForException returns.
    const uint32_t answer = writer(&dump);
    // The buffer is refilled by the next forced dump and freed at exit; no other dump carries it.
    g_MiniDumpState.m_pszComment.store(nullptr, std::memory_order_release);
    g_MiniDumpState.m_nCommentSize.store(0, std::memory_order_release);
    return answer == 1 || answer == 3;
}

// ---- the short comment ------------------------------------------------------------------------

void MiniDump_AppendComment(const char* format, ...)
{
    // Appends formatted text to the fixed short comment, limited to the space left; clearing only
    // resets its first byte.
    char* comment = g_MiniDumpState.m_szShortComment;
    const size_t length = std::strlen(comment);
    va_list args;
    va_start(args, format);
    Str_vsnprintf(comment + length, static_cast<int32_t>(sizeof(g_MiniDumpState.m_szShortComment) - length),
                  format, args);
    va_end(args);
}

void MiniDump_ClearComment()
{
    g_MiniDumpState.m_szShortComment[0] = '\0';
}

const char* MiniDump_GetComment()
{
    return g_MiniDumpState.m_szShortComment;
}

// Always reports a warning and returns 0; no dump is written here.
int32_t MiniDumpExceptionHandler(uint32_t, void*, uint32_t)
{
    Logging_ReportWarning("MiniDumpExceptionHandler() is undefined for this platform\n");
    return 0;
}
