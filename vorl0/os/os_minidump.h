// The debug-help library's minidump records, in its layouts (4-byte packing), so that the
// writer's streams and its module filter are the same bytes on both backends. Only the members
// the library reads or fills are named; the win32 backend checks the offsets against the
// system's own declarations.
//
// The host has no debug-help library: Plat_LoadDbgHelp finds nothing there, so no dump is ever
// written and a write reports failure.
#pragma once

#include <cstdint>

#include "vorl0/os/os_thread.h" // ExceptionPointers

namespace os
{

enum : uint32_t
{
    // MINIDUMP_TYPE bits the writer changes.
    MiniDumpWithDataSegs = 0x1,
    MiniDumpWithFullMemory = 0x2,

    // MINIDUMP_STREAM_TYPE of a user stream holding 8-bit text.
    CommentStreamA = 10,

    // MINIDUMP_CALLBACK_TYPE.
    ModuleCallback = 0,
    IncludeThreadCallback = 3,

    // MODULE_WRITE_FLAGS.
    ModuleWriteDataSeg = 0x2,
};

#pragma pack(push, 4)

struct MINIDUMP_EXCEPTION_INFORMATION
{
    uint32_t ThreadId;
    ::os::ExceptionPointers* ExceptionPointers;
    int32_t ClientPointers;
};

struct MINIDUMP_USER_STREAM
{
    uint32_t Type;
    uint32_t BufferSize;
    void* Buffer;
};

struct MINIDUMP_USER_STREAM_INFORMATION
{
    uint32_t UserStreamCount;
    MINIDUMP_USER_STREAM* UserStreamArray;
};

// VS_FIXEDFILEINFO: thirteen 32-bit words.
struct MINIDUMP_VERSION_INFO
{
    uint32_t Words[13];
};

struct MINIDUMP_MODULE_CALLBACK
{
    char16_t* FullPath;
    uint64_t BaseOfImage;
    uint32_t SizeOfImage;
    uint32_t CheckSum;
    uint32_t TimeDateStamp;
    MINIDUMP_VERSION_INFO VersionInfo;
    void* CvRecord;
    uint32_t SizeOfCvRecord;
    void* MiscRecord;
    uint32_t SizeOfMiscRecord;
};

struct MINIDUMP_INCLUDE_THREAD_CALLBACK
{
    uint32_t ThreadId;
};

// The system's union also holds the thread callbacks with a whole register context; this one
// is only ever read through a pointer the system hands over (or a test builds).
struct MINIDUMP_CALLBACK_INPUT
{
    uint32_t ProcessId;
    void* ProcessHandle;
    uint32_t CallbackType;
    union
    {
        MINIDUMP_MODULE_CALLBACK Module;
        MINIDUMP_INCLUDE_THREAD_CALLBACK IncludeThread;
    };
};

struct MINIDUMP_CALLBACK_OUTPUT
{
    union
    {
        uint32_t ModuleWriteFlags;
        uint32_t ThreadWriteFlags;
    };
};

using MINIDUMP_CALLBACK_ROUTINE = int32_t (*)(void* param, MINIDUMP_CALLBACK_INPUT* input,
                                              MINIDUMP_CALLBACK_OUTPUT* output);

struct MINIDUMP_CALLBACK_INFORMATION
{
    MINIDUMP_CALLBACK_ROUTINE CallbackRoutine;
    void* CallbackParam;
};

#pragma pack(pop)

// The shape of dbghelp's "MiniDumpWriteDump": non-zero when the dump was written.
using MiniDumpWriteDumpFn = int32_t (*)(void* process, uint32_t processId, void* file, uint32_t dumpType,
                                        const MINIDUMP_EXCEPTION_INFORMATION* exception,
                                        const MINIDUMP_USER_STREAM_INFORMATION* userStreams,
                                        const MINIDUMP_CALLBACK_INFORMATION* callback);

} // namespace os
