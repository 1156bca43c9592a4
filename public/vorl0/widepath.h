// CWidePath: a UTF-8 path made absolute and normalised ('\\' separators) in a pooled 128 KB
// buffer, and on demand its UTF-16 long form ("\\?\" + path, or "\\?\UNC\" + server path) in a
// second one, for the wide-character file calls. Buffers come from and go back to one
// process-wide lock-free list, so once the list holds buffers a path costs no allocation.
// An object belongs to one thread; any number of threads may use their own at once.
#pragma once

#include <cstdint>

#include "vorl0/orderedstatic.h"
#include "vorl0/tslist.h"
#include "vorl0/vorl0_api.h"

class VORL0_API CWidePath
{
public:
    static constexpr uint32_t kBufferBytes = 0x20000;
    static constexpr uint32_t kPathCapacity = 0x1FFFC;    // bytes of UTF-8, terminator included
    static constexpr int32_t kLongPathCapacity = 0x1FFF4; // UTF-16 bytes after "\\?\"
    static constexpr int32_t kUncPathCapacity = 0x1FFEC;  // UTF-16 bytes after "\\?\UNC\"

    // A null path counts as empty.
    explicit CWidePath(const char* path);
    ~CWidePath();
    CWidePath(const CWidePath&) = delete;
    CWidePath& operator=(const CWidePath&) = delete;

    // Normalises another path into this object; a wide form made before goes back to the list.
    // The path may be this object's own text or a part of it.
    void Set(const char* path);

    // Makes the long form when it does not exist yet and the path is not empty, and returns it:
    // null for an empty path, "" when the path is not valid UTF-8 or its UTF-16 form does not
    // fit. A path already in a device form ("\\?\", "\\.\") is used as it is.
    const char16_t* SetLongPath();

    // Gives the long form's buffer back to the list.
    void ReleaseSpareBuffer();

    const char* Path() const { return m_pPath; }
    const char16_t* WidePath() const { return m_pWidePath; }

    // Pops a buffer, or allocates one when the list is empty.
    static void* TakeBuffer();
    static void GiveBackBuffer(void* buffer);

private:
    char* m_pPath;
    char16_t* m_pWidePath;
};

// The core root's hold on the free list: take acquires the list and records its purge in the
// holder's callback list; drop does nothing, since that record gives the hold back.
VORL0_API void WidePathBufferList_Reference(bool take, OrderedStaticCallback_t** list);
