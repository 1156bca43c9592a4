// Wide path buffers and the file calls built on them.
#include "vorl0/widepath.h"
#include "vorl0/widepath_internal.h"

#include <cstring>
#include <new>

#include "vorl0/os/os.h"
#include "vorl0/os/os_filehandle.h"
#include "vorl0/platform.h"
#include "vorl0/platform_file.h"
#include "vorl0/startup_rows.h"
#include "vorl0/strtools.h"
#include "vorl0/utf.h"

// This holds the process-wide free list of path buffers; buffers are pushed back here instead of
// being deleted.
constinit CTSListBase::Global_t g_WidePathBufferList;

void WidePathBufferList_StaticInit()
{
    // The list registers its own exit-time cleanup when its start-up row runs.
    g_WidePathBufferList.StaticInit([] { CTSListBase::StaticAtExit(&g_WidePathBufferList); });
}

void WidePathBufferList_Reference(bool take, OrderedStaticCallback_t** list)
{
    // A release, or a call without a list, does nothing.
    if (!take || !list)
        return;
    static OrderedStaticCallback_t s_Node;
    g_WidePathBufferList.Acquire();
    void* const purgeArg = g_WidePathBufferList.CallbackList();
    // On the first take the one static node is filled once and put at the front of the holder's
    // list.
    if (s_Node.m_pArg == nullptr)
    {
        s_Node.m_pArg = purgeArg;
        s_Node.m_pfnFunc = &CTSListBase::PurgeAtExit;
        s_Node.m_pNext = *list;
        *list = &s_Node;
    }
    else if (s_Node.m_pNext == *list)
    {
        *list = &s_Node; // the holder's list was emptied and is being rebuilt
    }
}

// ---- CWidePath ------------------------------------------------------------------------

void* CWidePath::TakeBuffer()
{
    // A reused buffer doubles as a list node while it is free, so its first bytes hold the link.
    if (TSLNodeBase_t* node = g_WidePathBufferList.Get()->Pop())
        return node;
    return ::operator new(kBufferBytes);
}

void CWidePath::GiveBackBuffer(void* buffer)
{
    if (buffer)
        g_WidePathBufferList.Get()->Push(static_cast<TSLNodeBase_t*>(buffer));
}

namespace
{
void NormalisePath(char* out, const char* path)
{
    // A null or empty path gives an empty string. Otherwise the text is fixed up within
    // kPathCapacity and doubled slashes are removed.
    out[0] = '\0';
    if (!path || !path[0])
        return;
    Str_FixupPath(out, CWidePath::kPathCapacity, path);
    Str_RemoveDoubleSlashes(out);
}

bool IsDevicePath(const char* path)
{
    // A string shorter than four characters stops at its terminator, since '\0' fails the first
    // test it reaches.
    return path[0] == '\\' && path[1] == '\\' && (path[2] == '?' || path[2] == '.') && path[3] == '\\';
}
} // namespace

// The narrow buffer is taken at once, and the wide form only when SetLongPath asks for it.
CWidePath::CWidePath(const char* path) : m_pPath(static_cast<char*>(TakeBuffer())), m_pWidePath(nullptr)
{
    NormalisePath(m_pPath, path);
}

CWidePath::~CWidePath()
{
    // Null pointers are skipped by GiveBackBuffer, so an unbuilt wide form costs nothing here.
    GiveBackBuffer(m_pWidePath);
    GiveBackBuffer(m_pPath);
}

void CWidePath::Set(const char* path)
{
    // Any cached wide form describes the old path, so it is dropped first.
    ReleaseSpareBuffer();
    const uintptr_t address = reinterpret_cast<uintptr_t>(path);
    const uintptr_t buffer = reinterpret_cast<uintptr_t>(m_pPath);
    // The unsigned subtraction wraps an address below the buffer to a huge value, so one
    // comparison tests both ends. For example, buffer 0x1000 and path 0x0FFF gives a value far
    // above kBufferBytes.
    if (m_pPath && path && address - buffer < kBufferBytes)
    {
        // Our own text, or part of it: clearing the buffer first would lose it.
        char* fresh = static_cast<char*>(TakeBuffer());
        NormalisePath(fresh, path);
        GiveBackBuffer(m_pPath);
        m_pPath = fresh;
        return;
    }
    if (!m_pPath)
        m_pPath = static_cast<char*>(TakeBuffer());
    NormalisePath(m_pPath, path);
}

void CWidePath::ReleaseSpareBuffer()
{
    GiveBackBuffer(m_pWidePath);
    m_pWidePath = nullptr;
}

const char16_t* CWidePath::SetLongPath()
{
    // A cached wide form is returned as is. An empty path returns null, which callers treat as
    // failure.
    if (m_pWidePath || !m_pPath || !m_pPath[0])
        return m_pWidePath;

    const char* path = m_pPath;
    // Plain paths get the long-path prefix.
    const char16_t* prefix = u"\\\\?\\";
    int32_t capacity = kLongPathCapacity;
    if (IsDevicePath(path))
    {
        // Already a long or device form: a second prefix would name another file.
        prefix = u"";
        capacity = static_cast<int32_t>(kPathCapacity);
    }
    else if (path[0] == '\\' && path[1] == '\\')
    {
        prefix = u"\\\\?\\UNC\\";
        capacity = kUncPathCapacity;
        path += 2;
    }

    m_pWidePath = static_cast<char16_t*>(TakeBuffer());
    size_t prefixUnits = 0;
    while (prefix[prefixUnits])
    {
        m_pWidePath[prefixUnits] = prefix[prefixUnits];
        ++prefixUnits;
    }
    // A form that does not fit fails as a whole rather than naming a shorter path.
    const int32_t result =
        Str_UTF8ToUTF16(path, m_pWidePath + prefixUnits, capacity, kUtfFailInvalid | kUtfReportNeeded);
    // Callers treat an empty result as failure.
    if (result <= 0 || result > capacity)
        m_pWidePath[0] = u'\0';
    return m_pWidePath;
}

// ---- file handles ---------------------------------------------------------------------

uint32_t PlatFile_MapOpenArguments(uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags,
                                   PlatFileOpenRequest_t* request)
{
    // Access 1, 2 and 3 select read, write and both; 0 is rejected below.
    static constexpr uint32_t kAccess[] = {0, os::kFileGenericRead, os::kFileGenericWrite,
                                           os::kFileGenericRead | os::kFileGenericWrite};
    static constexpr uint32_t kDispositions[] = {os::kFileOpenExisting, os::kFileOpenAlways,
                                                 os::kFileCreateNew, os::kFileCreateAlways};
    // Share is passed through unchanged as a three-bit mask, and disposition indexes its
    // four-entry table.
    if (access == 0 || access > 3 || share > 7 || disposition > 3)
        return os::kErrorInvalidParameter;

    request->m_nDesiredAccess = kAccess[access];
    request->m_nShareMode = share;
    request->m_nCreationDisposition = kDispositions[disposition];
    // Flag bits map as follows: 16 selects temporary over normal; 1, 2, 8 and 32 add overlapped,
    // no buffering, sequential scan and delete-on-close; 4 is the last-access request. For
    // example, flags 33 give normal, overlapped and delete-on-close.
    uint32_t flagsAndAttributes = (flags & 16) ? os::kFileAttributeTemporary : os::kFileAttributeNormal;
    if (flags & 1)
        flagsAndAttributes |= os::kFileFlagOverlapped;
    if (flags & 2)
        flagsAndAttributes |= os::kFileFlagNoBuffering;
    if (flags & 8)
        flagsAndAttributes |= os::kFileFlagSequentialScan;
    if (flags & 32)
        flagsAndAttributes |= os::kFileFlagDeleteOnClose;
    request->m_nFlagsAndAttributes = flagsAndAttributes;
    request->m_bKeepLastAccessTime = (flags & 4) != 0;
    // Setting the last-access time needs this right, which read access alone does not give.
    if (request->m_bKeepLastAccessTime)
        request->m_nDesiredAccess |= os::kFileWriteAttributes;
    return 0;
}

uint32_t Plat_OpenFile(const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                       uint32_t flags, PlatFileHandle_t* pHandle)
{
    CWidePath widePath(path);
    if (!pHandle)
        return os::kErrorInvalidParameter;
    *pHandle = PLAT_INVALID_FILE_HANDLE;

    PlatFileOpenRequest_t request;
    if (const uint32_t error = PlatFile_MapOpenArguments(access, share, disposition, flags, &request))
        return error;

    // An empty path would otherwise open the working directory.
    const char16_t* wide = widePath.SetLongPath();
    // A path whose long form was too long or invalid also fails here.
    if (!wide || !wide[0])
        return os::kErrorInvalidParameter;

    os::FileHandle handle = os::kInvalidFileHandle;
    const uint32_t error =
        os::OpenFile(wide, request.m_nDesiredAccess, request.m_nShareMode, request.m_nCreationDisposition,
                     request.m_nFlagsAndAttributes, &handle);
    if (error != 0)
        return error;
    *pHandle = handle;
    // The handle is already the caller's, so a last-access failure does not undo the open.
    if (request.m_bKeepLastAccessTime)
        os::SetFileLastAccessTime(handle, ~uint64_t{0});
    return 0;
}

uint32_t Plat_CloseFile(PlatFileHandle_t handle)
{
    return os::CloseFile(handle);
}

bool Plat_DeleteFile(const char* path)
{
    CWidePath widePath(path);
    const char16_t* wide = widePath.SetLongPath();
    // An empty or failed long form reports false without touching the file system.
    if (!wide || !wide[0])
        return false;
    return os::RemoveFile(wide);
}
