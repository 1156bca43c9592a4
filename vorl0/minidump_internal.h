// The minidump writer behind the crash-report hook, and the comment buffer of forced dumps.
// A dump is named after the executable, the local time, a process-wide counter and the
// exception; writers are serialised by their own queue; the dump carries the current dump
// comment as a text stream and leaves the data segments of some modules out.
#pragma once

#include <atomic>
#include <cstdint>

#include "vorl0/assert_queue.h"
#include "vorl0/fatalerror.h"
#include "vorl0/logging.h" // MiniDumpAdditionalStringData_t
#include "vorl0/minidump.h"
#include "vorl0/os/os_minidump.h"
#include "vorl0/threadtools.h"

// A fixed-size text on the heap that collects a forced dump's comment. Appends are cut to the
// room left and always terminated.
class CDumpCommentBuffer
{
public:
    CDumpCommentBuffer(int32_t size, uint32_t tag);
    ~CDumpCommentBuffer();
    CDumpCommentBuffer(const CDumpCommentBuffer&) = delete;
    CDumpCommentBuffer& operator=(const CDumpCommentBuffer&) = delete;

    void Append(const char* text);
    // Zero-fills every byte.
    void Clear();
    const char* Get() const { return m_pBuffer; }

    int32_t m_nSize; // with the terminator
    uint32_t m_nTag;
    char* m_pBuffer;
};

// The process's comment buffer: 95000 bytes, allocation tag 2.
extern CDumpCommentBuffer& g_DumpCommentBuffer;

enum : uint32_t
{
    kMiniDumpKindForced = 1, // any other kind is a crash

    // MiniDumpRequest_t::m_nFlags (low 3 bits).
    kMiniDumpRequestOnlyThisThread = 0x4,

    // The writer's dump flags; -1 switches writing off.
    kMiniDumpPrintBanner = 0x1,
    kMiniDumpShowBannerBox = 0x2,
    kMiniDumpEndProcess = 0x4,
    kMiniDumpEmailMode = 0x8,
};

// What a writer receives.
struct MiniDumpRequest_t
{
    uint32_t m_nExceptionCode;
    uint32_t m_nKind;
    os::ExceptionPointers* m_pExceptionPointers; // null for none
    uint8_t* m_pFirstDumpState; // may be null; byte 5 set: the next dump adds full memory, once
    const char* m_pszName;      // null: named after the exception code
    uint32_t m_nDumpType;       // MINIDUMP_TYPE
    uint8_t m_nFlags;
    FatalErrorContext_t m_Context;
    const char* m_pszNotes;
    uint64_t m_PassThrough[2];
    const char* m_pszComment; // replaces the comment providers' texts
    CDumpCommentBuffer* m_pCommentBuffer;
};

// The process-wide values of the writer.
struct MiniDumpState_t
{
    std::atomic<int32_t> m_nDefaultFlags{kMiniDumpPrintBanner};
    std::atomic<uint32_t> m_nCounter{0};
    CThreadOnceFlag m_BaseNameOnce;
    char m_szBaseName[260] = {};
    CMiniDumpQueue m_Queue;
    // The text the next dump's comment stream carries: its size with the terminator, 0 for none.
    std::atomic<const char*> m_pszComment{nullptr};
    std::atomic<uint32_t> m_nCommentSize{0};
    // MiniDump_AppendComment's text; nothing reads it back but tests.
    char m_szShortComment[1000] = {};
    // dbghelp's entry point, resolved on first use and kept.
    std::atomic<os::MiniDumpWriteDumpFn> m_pfnMiniDumpWriteDump{nullptr};
};

extern MiniDumpState_t g_MiniDumpState;

// Writes one dump with the given dump flags. pathOut (may be null) receives the file name on
// success and is emptied otherwise; it holds pathOutSize bytes and is always terminated.
bool MiniDump_Write(MiniDumpRequest_t* request, char* pathOut, int32_t pathOutSize, int32_t flags);

// A forced dump for the assertion listeners: collects the comment in g_DumpCommentBuffer, makes it
// the dump comment while writer runs, and answers whether writer reported a dump (1 or 3).
// request: message (the dump's name), dump type (0: the default), flags, context, and the
// caller words notes, two pass-through words, then the first reserved word as the comment text.
bool MiniDump_WriteForAssert(MiniDumpWriter_t writer, const FatalErrorInfo_t* request);

struct MiniDumpUserStreams_t
{
    os::MINIDUMP_USER_STREAM_INFORMATION m_Information;
    os::MINIDUMP_USER_STREAM m_Streams[1];
};

// One comment stream when the dump comment is set and not empty; else none.
void MiniDump_BuildUserStreams(MiniDumpUserStreams_t* out);

// Leaves the data segments of some modules out, and with request flag 0x4 every thread but the
// writing one. param is the MiniDumpRequest_t. Always TRUE.
int32_t MiniDump_ModuleFilterCallback(void* param, os::MINIDUMP_CALLBACK_INPUT* input,
                                      os::MINIDUMP_CALLBACK_OUTPUT* output);

// dbghelp's MiniDumpWriteDump into a new file at path; on failure no file of its own is left.
// writeFlags is always 1 from the writer; no bit of it is read.
bool Plat_WriteMiniDumpFile(uint32_t processId, const char* path, uint8_t writeFlags, uint32_t dumpType,
                            const os::MINIDUMP_EXCEPTION_INFORMATION* exception,
                            const os::MINIDUMP_USER_STREAM_INFORMATION* userStreams,
                            const os::MINIDUMP_CALLBACK_INFORMATION* callback);
