// CBufferString: a terminated byte string with inline storage in the object and optional
// growth onto the heap through g_pAllocator. It never throws: every misuse (an index or count
// out of range, a capacity that cannot be had, an input that points into the string itself)
// ends in Plat_FatalErrorMsg with a message naming the method.
//
// Layout: a length word (bits 0-29 length, bit 30 truncated, bit 31 owns a heap buffer), a
// capacity word (bits 0-29 capacity with terminator, bit 30 inline, bit 31 may grow) and the
// storage: a pointer, or the inline characters starting where the pointer would be.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "vorl0/vorl0_api.h"

class CBufferString
{
public:
    static constexpr uint32_t kLengthMask = 0x3FFFFFFF;
    static constexpr uint32_t kLengthTruncated = 0x40000000;
    static constexpr uint32_t kLengthOwnsHeap = 0x80000000;
    static constexpr uint32_t kCapacityMask = 0x3FFFFFFF;
    static constexpr uint32_t kCapacityInline = 0x40000000;
    static constexpr uint32_t kCapacityGrowable = 0x80000000;

    CBufferString() : m_nLength(0), m_nAllocated(kCapacityGrowable | kCapacityInline | 8), m_pString(nullptr)
    {
    }
    ~CBufferString() { Purge(); }
    CBufferString(const CBufferString&) = delete;
    CBufferString& operator=(const CBufferString&) = delete;

    // The characters: inline, the buffer, or "" when there is no buffer.
    const char* Get() const
    {
        if (m_nAllocated & kCapacityInline)
            return InlineChars();
        if (m_nAllocated & kCapacityMask)
            return m_pString;
        return "";
    }
    int32_t Length() const { return static_cast<int32_t>(m_nLength & kLengthMask); }
    bool IsEmpty() const { return Length() == 0; }
    int32_t Capacity() const { return static_cast<int32_t>(m_nAllocated & kCapacityMask); }
    bool IsTruncated() const { return (m_nLength & kLengthTruncated) != 0; }
    bool IsInline() const { return (m_nAllocated & kCapacityInline) != 0; }
    bool IsHeapOwned() const { return (m_nLength & kLengthOwnsHeap) != 0; }
    bool CanGrow() const { return (m_nAllocated & kCapacityGrowable) != 0; }
    uint32_t LengthWord() const { return m_nLength; }
    uint32_t CapacityWord() const { return m_nAllocated; }

    // Room for nCapacity characters plus the terminator. Returns nCapacity + 1 on success, the
    // capacity when a fixed buffer had to truncate, 1 after an exact request for 0.
    VORL0_API int32_t EnsureCapacity(int32_t nCapacity, char** ppBuffer = nullptr, bool bExact = false,
                                     bool bAllowTruncate = true);

    // nChars < 0: up to pInput's terminator; a null pInput inserts nothing.
    VORL0_API const char* Insert(int32_t nIndex, const char* pInput, int32_t nChars = -1,
                                 bool bExact = false);
    const char* Append(const char* pInput, int32_t nChars = -1, bool bExact = false)
    {
        return Insert(Length(), pInput, nChars, bExact);
    }
    const char* Set(const char* pInput, int32_t nChars = -1, bool bExact = false)
    {
        Clear();
        return Insert(0, pInput, nChars, bExact);
    }
    // Length 0, terminator at the start when there is a buffer; flags and buffer stay.
    VORL0_API void Clear();

    // pLengths may be null; an entry below 0 means strlen (0 for a null string).
    VORL0_API const char* AppendConcat(int32_t nCount, const char** ppStrings,
                                       const int32_t* pLengths = nullptr, bool bExact = false);

    // The new length, or 0 when formatting failed.
    VORL0_API int32_t AppendFormatV(const char* pFormat, va_list args);
    VORL0_API int32_t AppendFormat(const char* pFormat, ...) VORL0_PRINTF(2, 3);
    VORL0_API int32_t Format(const char* pFormat, ...) VORL0_PRINTF(2, 3);

    // Adopts a caller's buffer as it is: no terminator is written.
    VORL0_API void SetPtr(char* pBuffer, int32_t nBufferChars, int32_t nLength = -1,
                          bool bTakeOwnership = false, bool bAllowHeapRealloc = false);

    // UTF-16 to UTF-8 (nUnits < 0: up to the terminator); invalid units become '?'.
    VORL0_API char* SetUnicode(const char16_t* pText, int32_t nUnits = -1, bool bExact = false);

    VORL0_API const char* RemoveAt(int32_t nIndex, int32_t nChars);
    VORL0_API const char* TruncateAt(int32_t nIndex, bool bExact = false);
    VORL0_API void ToLowerFast(int32_t nStart = 0);

    // Frees an owned heap buffer and makes the string inline and empty again.
    VORL0_API void Purge();

    // ---- paths: separators are '\\' and '/' -------------------------------------
    VORL0_API const char* EnsureTrailingSlash(char sep, bool bLeaveEmpty);
    VORL0_API const char* AppendPath(const char* pPath, char sep = '\\');
    VORL0_API const char* ComposeFileName(const char* pDirectory, const char* pFile, char sep = '\\');
    VORL0_API const char* FixSlashes(char sep = '\\');
    // Null when the path cannot be normalised (".." above its root).
    VORL0_API char* RemoveDotSlashes(char sep = '\\');
    VORL0_API const char* SetToFileBase(const char* pPath);
    VORL0_API const char* StripToFileBase();
    VORL0_API const char* StripFilename(bool bDotIfEmpty);

protected:
    // Inline strings of more than 8 bytes: the derived object's storage follows the base's.
    explicit CBufferString(uint32_t nInlineChars)
        : m_nLength(0), m_nAllocated(kCapacityGrowable | kCapacityInline | nInlineChars), m_pString(nullptr)
    {
    }

private:
    char* InlineChars() { return reinterpret_cast<char*>(this) + kInlineOffset; }
    const char* InlineChars() const { return reinterpret_cast<const char*>(this) + kInlineOffset; }
    char* Buffer() { return const_cast<char*>(Get()); }
    void SetLengthKeepFlags(uint32_t nLength) { m_nLength = (m_nLength & ~kLengthMask) | nLength; }
    void SetLength(int32_t nLength, bool bExact, bool bAllowTruncate);
    void CheckForUnsafeInputString(const char* pInput) const;
    // Checks the range, makes room for nChars at nIndex and returns where they go.
    char* GetInsertPtr(int32_t nIndex, int32_t nChars, bool bExact);
    bool IsSelfPointer(const char* p) const;
    void TruncateToFileBase();

    static constexpr uint32_t kInlineOffset = 8;

    uint32_t m_nLength;
    uint32_t m_nAllocated;
    union
    {
        char* m_pString;
        char m_szString[8];
    };
};
static_assert(sizeof(CBufferString) == 16, "two words and the pointer's 8 bytes");

// A CBufferString with N inline bytes (N > 8), for the stack.
template <uint32_t N>
class CBufferStringN : public CBufferString
{
    static_assert(N > 8 && N <= 0x3FFFFFFF, "inline area larger than the pointer's 8 bytes");

public:
    CBufferStringN() : CBufferString(N) {}
    explicit CBufferStringN(const char* pText) : CBufferString(N) { Set(pText); }

private:
    char m_szExtra[N - 8];
};
