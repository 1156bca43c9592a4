// The record that fatal paths offer to the crash-report hook before ending the process their
// own way. The hook of this build declines every offer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorl0/vorl0_api.h"

struct MiniDumpRequest_t;
using MiniDumpWriter_t = uint32_t (*)(const MiniDumpRequest_t* request);

struct FatalErrorContext_t
{
    const char* m_pTypeName; // static name of its type, such as "MiniDumpAdditionalStringData_t"
    const void* m_pData;
};

struct FatalErrorInfo_t
{
    const char* m_pMessage; // "purecall", "invalid_parameter", "error" or a severity name
    uint32_t m_nDumpType;   // a MINIDUMP_TYPE
    uint8_t m_bFlag0 : 1;
    uint8_t m_bFlag1 : 1;
    uint8_t m_bFlag2 : 1;
    FatalErrorContext_t m_Context;
    uint64_t m_CallerWords[3];
    uint64_t m_Reserved[3];
};

static_assert(sizeof(FatalErrorContext_t) == 16, "two 64-bit words");
static_assert(offsetof(FatalErrorInfo_t, m_nDumpType) == 8 && offsetof(FatalErrorInfo_t, m_Context) == 16 &&
                  offsetof(FatalErrorInfo_t, m_CallerWords) == 32 &&
                  offsetof(FatalErrorInfo_t, m_Reserved) == 56 && sizeof(FatalErrorInfo_t) == 80,
              "the record's fields in their order");

// Offers the record and an optional dump writer; answers false without touching either (both
// may be null). Keeps no state: any thread may call it at any time, also concurrently.
VORL0_API bool FatalErrorReport_Send(MiniDumpWriter_t writer, const FatalErrorInfo_t* info, void* extra);

// MiniDumpWithDataSegs | WithUnloadedModules | WithIndirectlyReferencedMemory | WithProcessThreadData.
VORL0_API uint32_t MiniDump_GetDefaultType();

// The minidump writer offered with the logging system's debugger response: 3 written, 2 failed.
// The hook of this build never calls it.
VORL0_API uint32_t MiniDump_WriteForException(const MiniDumpRequest_t* request);

// The 1000-byte dump comment: appended to printf-style within its room, emptied, and read.
VORL0_API void MiniDump_AppendComment(const char* format, ...) VORL0_PRINTF(1, 2);
VORL0_API void MiniDump_ClearComment();
VORL0_API const char* MiniDump_GetComment();
