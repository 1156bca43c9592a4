// The minidump records of os_minidump.h are the system's: same sizes where the library builds
// them, same offsets where it reads or writes a member of a record the system built.
#include <windows.h>

#include <dbghelp.h>

#include <cstddef>

#include "vorl0/os/os_minidump.h"

namespace os
{

// The library builds this record and hands it to the system, so its whole size must match as well
// as the offsets it sets.
static_assert(sizeof(MINIDUMP_EXCEPTION_INFORMATION) == sizeof(::MINIDUMP_EXCEPTION_INFORMATION));
static_assert(offsetof(MINIDUMP_EXCEPTION_INFORMATION, ExceptionPointers) ==
              offsetof(::MINIDUMP_EXCEPTION_INFORMATION, ExceptionPointers));
static_assert(offsetof(MINIDUMP_EXCEPTION_INFORMATION, ClientPointers) ==
              offsetof(::MINIDUMP_EXCEPTION_INFORMATION, ClientPointers));

// User streams are built by the library in arrays, so both the element size and the array member's
// offset are pinned.
static_assert(sizeof(MINIDUMP_USER_STREAM) == sizeof(::MINIDUMP_USER_STREAM));
static_assert(offsetof(MINIDUMP_USER_STREAM, BufferSize) == offsetof(::MINIDUMP_USER_STREAM, BufferSize));
static_assert(offsetof(MINIDUMP_USER_STREAM, Buffer) == offsetof(::MINIDUMP_USER_STREAM, Buffer));
static_assert(sizeof(MINIDUMP_USER_STREAM_INFORMATION) == sizeof(::MINIDUMP_USER_STREAM_INFORMATION));
static_assert(offsetof(MINIDUMP_USER_STREAM_INFORMATION, UserStreamArray) ==
              offsetof(::MINIDUMP_USER_STREAM_INFORMATION, UserStreamArray));

// The version record is read as the system's VS_FIXEDFILEINFO, hence the size check against that
// type.
static_assert(sizeof(MINIDUMP_VERSION_INFO) == sizeof(::VS_FIXEDFILEINFO));
static_assert(sizeof(MINIDUMP_MODULE_CALLBACK) == sizeof(::MINIDUMP_MODULE_CALLBACK));
static_assert(offsetof(MINIDUMP_MODULE_CALLBACK, SizeOfMiscRecord) ==
              offsetof(::MINIDUMP_MODULE_CALLBACK, SizeOfMiscRecord));

// Callback input is built by the system, so only the offsets of members the library reads are
// checked.
static_assert(offsetof(MINIDUMP_CALLBACK_INPUT, ProcessHandle) ==
              offsetof(::MINIDUMP_CALLBACK_INPUT, ProcessHandle));
static_assert(offsetof(MINIDUMP_CALLBACK_INPUT, CallbackType) ==
              offsetof(::MINIDUMP_CALLBACK_INPUT, CallbackType));
static_assert(offsetof(MINIDUMP_CALLBACK_INPUT, Module) == offsetof(::MINIDUMP_CALLBACK_INPUT, Module));
static_assert(offsetof(MINIDUMP_CALLBACK_INPUT, IncludeThread) ==
              offsetof(::MINIDUMP_CALLBACK_INPUT, IncludeThread));
// The output flags are written by the library into a record the system built, so their offsets
// must agree.
static_assert(offsetof(MINIDUMP_CALLBACK_OUTPUT, ModuleWriteFlags) ==
              offsetof(::MINIDUMP_CALLBACK_OUTPUT, ModuleWriteFlags));
static_assert(offsetof(MINIDUMP_CALLBACK_OUTPUT, ThreadWriteFlags) ==
              offsetof(::MINIDUMP_CALLBACK_OUTPUT, ThreadWriteFlags));

static_assert(sizeof(MINIDUMP_CALLBACK_INFORMATION) == sizeof(::MINIDUMP_CALLBACK_INFORMATION));
static_assert(offsetof(MINIDUMP_CALLBACK_INFORMATION, CallbackParam) ==
              offsetof(::MINIDUMP_CALLBACK_INFORMATION, CallbackParam));

// Both sides are converted to uint32_t so that two different enum types compare as plain numbers.
constexpr bool SameValue(uint32_t ours, uint32_t systems)
{
    return ours == systems;
}
// The flag and stream constants are passed straight to the system, so each must keep the system's
// value.
static_assert(SameValue(MiniDumpWithDataSegs, ::MiniDumpWithDataSegs) &&
              SameValue(MiniDumpWithFullMemory, ::MiniDumpWithFullMemory));
static_assert(SameValue(CommentStreamA, ::CommentStreamA));
static_assert(SameValue(ModuleCallback, ::ModuleCallback) &&
              SameValue(IncludeThreadCallback, ::IncludeThreadCallback));
static_assert(SameValue(ModuleWriteDataSeg, ::ModuleWriteDataSeg));

} // namespace os
