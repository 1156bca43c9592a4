/*
 * Manages CBufferString's storage, which may be an inline area, an external buffer or an owned
 * heap block, with flag bits kept in the length and capacity words. Length changes that need room
 * go through SetLength and EnsureCapacity; the only exception is formatting into free room the
 * buffer already has. A fixed buffer truncates and sets the truncated flag, while a growable one
 * moves to a heap block that it then owns. Insert and AppendConcat treat input that points into
 * the string as fatal, but AppendFormatV and ComposeFileName work from copies. The path helpers
 * edit the buffer in place through the Str_ functions and then measure the length again.
 */
#include <cstring>

#include "vorl0/bufferstring.h"
#include "vorl0/memalloc.h"
#include "vorl0/memalloc_internal.h"
#include "vorl0/platform.h"
#include "vorl0/strtools.h"
#include "vorl0/utf.h"

namespace
{
// A request counts characters without the terminator, so the largest request plus its terminator
// is kMaxCapacity; EnsureCapacity makes anything larger fatal.
constexpr uint32_t kMaxCapacityRequest = 0x3FFFFFFE;
constexpr uint32_t kMaxCapacity = 0x3FFFFFFF;
// Below this much free room a growable string formats into the stack first, so that a short
// text does not force a reallocation sized by a guess.
constexpr int32_t kInPlaceFormatMinRoom = 450;
// A growable string with less free room than kInPlaceFormatMinRoom formats into a stack buffer of
// this size first. A fixed string with no room at all is cut to 899 characters from it.
constexpr int32_t kStackFormatSize = 900;
constexpr int32_t kMaxFormatChars = 100000000;

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

// Adds the step, or with bSlack the larger slack, then rounds down to a multiple of the step: 100
// becomes (100 + 16) & ~15 = 112, and 1000 becomes (1000 + 128) & ~127 = 1024. At most step - 1 is
// rounded away, so the result is at least request + 1. The 0 returned for 2048 and up is never
// reached from EnsureCapacity.
uint32_t RoundedBand(uint32_t nCapacity, bool bSlack)
{
    struct Band_t
    {
        uint32_t below, step, slack;
    };
    static constexpr Band_t kBands[] = {
        {256, 16, 22}, {512, 32, 46}, {768, 64, 94}, {1024, 128, 190}, {2048, 256, 382},
    };
    for (const Band_t& band : kBands)
    {
        if (nCapacity < band.below)
            return (nCapacity + (bSlack ? band.slack : band.step)) & ~(band.step - 1);
    }
    return 0;
}

// Doubles until the request fits, then adds 512 spare bytes: from capacity 0, a request of 5000
// goes 2048, 4096, 8192 and yields 8704. A doubling past 0x1FFFFFFF, or a result less than 513
// below the maximum, gives kMaxCapacity instead.
uint32_t DoubledCapacity(uint32_t nCurrent, uint32_t nCapacity)
{
    // Start from 2048 at least: doubling a capacity of 0 would never reach the request.
    uint32_t newCap = nCurrent > 2048 ? nCurrent : 2048;
    while (newCap < nCapacity)
    {
        if (newCap * 2 > 0x1FFFFFFF)
            return kMaxCapacity;
        newCap *= 2;
    }
    if (kMaxCapacity - newCap < 513)
        return kMaxCapacity;
    return newCap + 512;
}
} // namespace

// The object's two words and pointer bytes, or anywhere in its buffer up to the capacity.
bool CBufferString::IsSelfPointer(const char* p) const
{
    if (!p)
        return false;
    const auto input = reinterpret_cast<uintptr_t>(p);
    const auto self = reinterpret_cast<uintptr_t>(this);
    const auto buffer = reinterpret_cast<uintptr_t>(Get());
    return (input >= self && input < self + kInlineOffset + 8) ||
           (input >= buffer && input < buffer + static_cast<uint32_t>(Capacity()));
}

// Fatal for input inside this object or its buffer, because growing or shifting the tail may
// overwrite that memory before it is copied.
void CBufferString::CheckForUnsafeInputString(const char* pInput) const
{
    if (IsSelfPointer(pInput))
        Plat_FatalErrorMsg("CBufferString::%s: unsafe self pointer provided as a modification input\n",
                           "CheckForUnsafeInputString");
}

// Returns the usable size: request + 1 when the request is met, or the whole capacity when a fixed
// buffer truncates. With bExact a heap block is resized to exactly request + 1, even when that
// shrinks it, and a request of 0 purges the string. Without bExact, a capacity that is already
// large enough is kept.
int32_t CBufferString::EnsureCapacity(int32_t nCapacity, char** ppBuffer, bool bExact, bool bAllowTruncate)
{
    if (static_cast<uint32_t>(nCapacity) > kMaxCapacityRequest)
        Plat_FatalErrorMsg("%s: invalid capacity %d requested\n", "CBufferString::EnsureCapacity", nCapacity);

    const uint32_t request = static_cast<uint32_t>(nCapacity);
    const uint32_t needed = request + 1;
    const uint32_t capacity = m_nAllocated & kCapacityMask;
    auto result = [&](int32_t value)
    {
        if (ppBuffer)
            *ppBuffer = Capacity() ? Buffer() : nullptr;
        return value;
    };

    if (!bExact || IsInline())
    {
        if (needed <= capacity)
            return result(static_cast<int32_t>(needed));
    }
    else if (request > 0 && needed == capacity)
        return result(static_cast<int32_t>(needed));

    // A fixed buffer grants a shorter request. An equal or longer one is fatal unless truncation
    // is allowed, in which case the flag is set and only the capacity is returned.
    if (!CanGrow())
    {
        if (request < capacity)
            return result(static_cast<int32_t>(needed));
        if (!bAllowTruncate)
            Plat_FatalErrorMsg("%s: capacity request for %d can't be satisfied (max %d)\n",
                               "CBufferString::EnsureCapacity", static_cast<int32_t>(needed),
                               static_cast<int32_t>(capacity));
        m_nLength |= kLengthTruncated;
        return result(static_cast<int32_t>(capacity));
    }

    // A string whose capacity is above 8 is rounded with the larger slack.
    uint32_t newCap;
    if (bExact)
    {
        if (request == 0)
        {
            Purge();
            return result(1);
        }
        newCap = needed;
    }
    else if (request < 2048)
        newCap = RoundedBand(request, capacity > 8);
    else
        newCap = DoubledCapacity(capacity, request);

    // A growable string grows or ends in the out-of-memory report: a null block would leave a
    // capacity with no buffer behind it.
    char* pNew;
    if (IsHeapOwned())
        pNew = static_cast<char*>(MemAlloc_ReallocOrReport(m_pString, newCap));
    else
    {
        pNew = static_cast<char*>(MemAlloc_AllocOrReport(newCap));
        if (capacity != 0)
        {
            const uint32_t keep = static_cast<uint32_t>(Length()) + 1;
            std::memcpy(pNew, Get(), keep < newCap ? keep : newCap);
        }
        // An external buffer stays its owner's; only our own heap block is ever freed.
        m_nLength |= kLengthOwnsHeap;
        m_nAllocated &= ~kCapacityInline;
    }
    m_pString = pNew;

    uint32_t finalCap = newCap;
    // Without bExact, a block larger than requested from the allocator becomes the capacity, so
    // its spare bytes are used.
    if (!bExact)
    {
        const uint64_t blockSize = Allocator()->GetSize(pNew);
        if (blockSize > finalCap)
            finalCap = blockSize > kMaxCapacity ? kMaxCapacity : static_cast<uint32_t>(blockSize);
    }
    m_nAllocated = (m_nAllocated & ~kCapacityMask) | finalCap;

    // Only an exact shrink can leave the length at or past the new capacity; the text is then cut
    // at capacity - 1.
    if (static_cast<uint32_t>(Length()) >= finalCap)
    {
        SetLengthKeepFlags(finalCap - 1);
        pNew[finalCap - 1] = '\0';
    }
    return result(static_cast<int32_t>(needed));
}

// The length becomes EnsureCapacity's result minus one, so a truncating fixed buffer ends at
// capacity - 1. Writing the terminator at the new length is also what cuts text when shrinking.
// Without a buffer the length is 0.
void CBufferString::SetLength(int32_t nLength, bool bExact, bool bAllowTruncate)
{
    char* p = nullptr;
    const int32_t r = EnsureCapacity(nLength, &p, bExact, bAllowTruncate);
    if (r >= 1 && p)
    {
        p[r - 1] = '\0';
        SetLengthKeepFlags(static_cast<uint32_t>(r - 1));
    }
    else
        SetLengthKeepFlags(0);
}

// The length word's flags are kept; the terminator is written only when a buffer exists.
void CBufferString::Clear()
{
    SetLengthKeepFlags(0);
    if (Capacity() && Get())
        Buffer()[0] = '\0';
}

// Opens a gap of nChars at nIndex and returns a pointer for the caller to fill, or null without a
// buffer. Example: inserting 5 characters at index 3 into length 10 in a fixed 12-char buffer
// gives length 11 and a tail room of 11 - 3 - 5 = 3. So 3 of the 7 tail characters move and the
// other 4 are lost.
char* CBufferString::GetInsertPtr(int32_t nIndex, int32_t nChars, bool bExact)
{
    const int32_t length = Length();
    if (nIndex < 0 || nIndex > length)
        Plat_FatalErrorMsg("%s: invalid nIndex %d (string %d)\n", "CBufferString::GetInsertPtr", nIndex,
                           length);
    if (nChars < 0 || nChars >= static_cast<int32_t>(kMaxCapacity) - length)
        Plat_FatalErrorMsg("%s: invalid nChars %d (string %d)\n", "CBufferString::GetInsertPtr", nChars,
                           length);

    SetLength(length + nChars, bExact, true);
    char* p = Capacity() ? Buffer() : nullptr;
    if (!p)
        return nullptr;
    const int32_t newLength = Length();
    if (nIndex < length)
    {
        // Move the tail up as far as the (possibly truncated) new length allows.
        const int32_t tailRoom = newLength - nIndex - nChars;
        const int32_t tail = length - nIndex < tailRoom ? length - nIndex : tailRoom;
        if (tail > 0)
            std::memmove(p + nIndex + nChars, p + nIndex, static_cast<size_t>(tail));
    }
    return p + nIndex;
}

// The self-pointer check runs before the input is measured. When truncation leaves less room than
// nChars, only Length() - nIndex characters are copied.
const char* CBufferString::Insert(int32_t nIndex, const char* pInput, int32_t nChars, bool bExact)
{
    CheckForUnsafeInputString(pInput);
    if (!pInput)
        nChars = 0;
    else if (nChars < 0)
        nChars = static_cast<int32_t>(std::strlen(pInput));
    char* p = GetInsertPtr(nIndex, nChars, bExact);
    if (p)
    {
        const int32_t room = Length() - nIndex;
        const int32_t copy = room < nChars ? room : nChars;
        if (copy > 0)
            std::memcpy(p, pInput, static_cast<size_t>(copy));
    }
    return Get();
}

const char* CBufferString::AppendConcat(int32_t nCount, const char** ppStrings, const int32_t* pLengths,
                                        bool bExact)
{
    if (nCount <= 0 || !ppStrings)
        return Get();

    // Every input is checked before anything is written: none may point into this string, so
    // measuring a part again for the copy gives the length it had when the total was taken.
    auto partLength = [&](int32_t i) -> int32_t
    {
        const char* part = ppStrings[i];
        if (!part)
            return 0;
        return pLengths && pLengths[i] >= 0 ? pLengths[i] : static_cast<int32_t>(std::strlen(part));
    };
    int32_t total = 0;
    for (int32_t i = 0; i < nCount; ++i)
    {
        CheckForUnsafeInputString(ppStrings[i]);
        const int32_t n = partLength(i);
        if (n >= static_cast<int32_t>(kMaxCapacity) - total)
            Plat_FatalErrorMsg("%s: added string size %d overflows (added to %d)\n",
                               "CBufferString::AppendConcat", n, total);
        total += n;
    }

    const int32_t start = Length();
    char* p = GetInsertPtr(start, total, bExact);
    if (p)
    {
        int32_t room = Length() - start;
        for (int32_t i = 0; i < nCount && room > 0; ++i)
        {
            const int32_t n = partLength(i);
            const int32_t copy = n < room ? n : room;
            if (copy > 0)
                std::memcpy(p, ppStrings[i], static_cast<size_t>(copy));
            p += copy;
            room -= copy;
        }
    }
    return Get();
}

// Returns the new length, or 0 with the truncated flag set when formatting fails. While formatting
// in place, the length is raised to capacity - 1; every exit then sets it back to the old length
// or to length + n.
int32_t CBufferString::AppendFormatV(const char* pFormat, va_list args)
{
    const int32_t length = Length();
    const int32_t capacity = Capacity();
    const int32_t room = capacity - length;
    const bool growable = CanGrow();
    // A growable string formats in place only with at least kInPlaceFormatMinRoom free, and a
    // fixed one whenever any room is left.
    const bool inPlace = growable ? room >= kInPlaceFormatMinRoom : room > 0;

    char stack[kStackFormatSize];
    char* target = stack;
    int32_t targetSize = kStackFormatSize;
    if (inPlace)
    {
        SetLengthKeepFlags(static_cast<uint32_t>(capacity - 1));
        target = Buffer() + length;
        targetSize = room;
    }

    // The list may be walked twice (a second pass after growing), so each pass gets a copy.
    va_list first;
    va_copy(first, args);
    int32_t n = Str_vsnprintfRet(target, targetSize, pFormat, first);
    va_end(first);

    if (n < 0)
    {
        SetLengthKeepFlags(static_cast<uint32_t>(length));
        if (inPlace)
            Buffer()[length] = '\0';
        m_nLength |= kLengthTruncated;
        return 0;
    }
    if (n == 0)
    {
        SetLengthKeepFlags(static_cast<uint32_t>(length));
        if (inPlace)
            Buffer()[length] = '\0';
        return length;
    }

    // A fixed string keeps what fits. With capacity 32, length 20 and n = 15, the room of 12
    // allows 11 characters, so the length becomes 31 and the truncated flag is set.
    if (!growable)
    {
        if (inPlace)
        {
            if (n >= room)
            {
                m_nLength |= kLengthTruncated;
                n = room - 1;
            }
            SetLengthKeepFlags(static_cast<uint32_t>(length + n));
            return Length();
        }
        // No room at all: Insert truncates at the capacity and marks the cut.
        if (n >= kStackFormatSize)
        {
            m_nLength |= kLengthTruncated;
            n = kStackFormatSize - 1;
        }
        Insert(length, stack, n);
        return Length();
    }

    // n below the target size means the whole text fit in the first pass.
    if (n < targetSize)
    {
        if (inPlace)
            SetLengthKeepFlags(static_cast<uint32_t>(length + n));
        else
            Insert(length, stack, n);
        return Length();
    }

    if (n > kMaxFormatChars)
        Plat_FatalErrorMsg("%s: string format requested %d chars\n", "CBufferString::AppendFormatV", n);
    SetLengthKeepFlags(static_cast<uint32_t>(length));
    if (inPlace)
        Buffer()[length] = '\0';
    // An argument may be this string's own text. Growing first would free or overwrite it
    // before the second pass reads it, so that pass writes into a block of its own.
    char* text = static_cast<char*>(MemAlloc_AllocOrReport(static_cast<uint64_t>(n) + 1));
    va_list second;
    va_copy(second, args);
    const int32_t again = Str_vsnprintfRet(text, n + 1, pFormat, second);
    va_end(second);
    // A shorter second pass is taken as is; a failed one inserts nothing and marks the string
    // truncated.
    if (again >= 0)
        Insert(length, text, again < n ? again : n);
    Allocator()->Free(text);
    if (again < 0)
    {
        m_nLength |= kLengthTruncated;
        return 0;
    }
    return Length();
}

int32_t CBufferString::AppendFormat(const char* pFormat, ...)
{
    va_list args;
    va_start(args, pFormat);
    const int32_t result = AppendFormatV(pFormat, args);
    va_end(args);
    return result;
}

// Clear keeps the flags, so a truncated flag set earlier survives a new Format.
int32_t CBufferString::Format(const char* pFormat, ...)
{
    Clear();
    va_list args;
    va_start(args, pFormat);
    const int32_t result = AppendFormatV(pFormat, args);
    va_end(args);
    return result;
}

// Frees any block this string owned and adopts pBuffer. bTakeOwnership marks the new buffer as one
// to free, and bAllowHeapRealloc lets it grow. All earlier length flags are dropped, a null buffer
// gets capacity 0, and no terminator is written.
void CBufferString::SetPtr(char* pBuffer, int32_t nBufferChars, int32_t nLength, bool bTakeOwnership,
                           bool bAllowHeapRealloc)
{
    if (static_cast<uint32_t>(nBufferChars) > kMaxCapacity)
        Plat_FatalErrorMsg("%s: invalid nBufferChars %d\n", "CBufferString::SetPtr", nBufferChars);
    if (IsHeapOwned())
        Allocator()->Free(m_pString);

    m_nLength = bTakeOwnership ? kLengthOwnsHeap : 0;
    m_pString = pBuffer;
    m_nAllocated =
        (pBuffer ? static_cast<uint32_t>(nBufferChars) : 0) | (bAllowHeapRealloc ? kCapacityGrowable : 0);

    // A given length at or above nBufferChars is clamped, so a length of 20 in a 16-char buffer
    // becomes 15.
    uint32_t length = 0;
    if (!pBuffer)
        length = 0;
    else if (nLength < 0)
    {
        // Bounded by the buffer, so an unterminated buffer cannot give a length past its end.
        const int32_t limit = nBufferChars > 0 ? nBufferChars - 1 : 0;
        while (static_cast<int32_t>(length) < limit && pBuffer[length])
            ++length;
    }
    else if (nLength == 0 || nLength < nBufferChars)
        length = static_cast<uint32_t>(nLength);
    else
        length = nBufferChars > 0 ? static_cast<uint32_t>(nBufferChars - 1) : 0;
    SetLengthKeepFlags(length);
}

// The first pass counts code points and their UTF-8 sizes: 1 byte below 0x80, 2 below 0x800, 3
// below 0x10000, otherwise 4, so U+00E9 takes 2. The second pass converts that many code points
// into a buffer sized from the count, which a fixed buffer may truncate. Returns null without a
// buffer.
char* CBufferString::SetUnicode(const char16_t* pText, int32_t nUnits, bool bExact)
{
    // A caller's count may describe a buffer without a terminator, so nothing past it is read;
    // a count taken from the terminator leaves the terminator to end a lone high surrogate.
    const bool bCounted = nUnits >= 0;
    if (!bCounted)
    {
        nUnits = 0;
        if (pText)
            while (pText[nUnits])
                ++nUnits;
    }

    int32_t bytes = 0;
    int32_t codePoints = 0;
    for (int32_t unit = 0; pText && unit < nUnits;)
    {
        const bool bLastUnitIsHigh = unit + 1 == nUnits && pText[unit] >= 0xD800 && pText[unit] <= 0xDBFF;
        uint32_t cp = 0;
        bool bad = false;
        const int32_t used = bCounted && bLastUnitIsHigh ? 2 : DecodeUTF16CodePoint(pText + unit, &cp, &bad);
        if (unit + used > nUnits)
        {
            // A pair cut by nUnits: its high half is not converted.
            bytes += 1;
            break;
        }
        bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        ++codePoints;
        unit += used;
    }

    Clear();
    SetLength(bytes, bExact, true);
    if (!Capacity() || !Get())
        return nullptr;
    char* p = Buffer();
    const int32_t written = Str_UTF16ToUTF8Impl(pText, codePoints, p, Length() + 1, 0);
    SetLengthKeepFlags(static_cast<uint32_t>(written >= 1 ? written - 1 : 0));
    p[Length()] = '\0';
    return p;
}

// Shifts the tail down over the removed range; SetLength then terminates the text. A non-exact
// shrink fits the existing capacity, so it never reallocates.
const char* CBufferString::RemoveAt(int32_t nIndex, int32_t nChars)
{
    const int32_t length = Length();
    if (nIndex < 0 || nIndex > length)
        Plat_FatalErrorMsg("%s: invalid nIndex %d (string %d)\n", "CBufferString::RemoveAt", nIndex, length);
    if (nChars < 0 || nChars > length - nIndex)
        Plat_FatalErrorMsg("%s: invalid nChars %d (index %d, string %d)\n", "CBufferString::RemoveAt", nChars,
                           nIndex, length);
    if (nChars == 0 || length == 0)
        return Capacity() ? Get() : nullptr;
    char* p = Buffer();
    std::memmove(p + nIndex, p + nIndex + nChars, static_cast<size_t>(length - nIndex - nChars));
    SetLength(length - nChars, false, true);
    return Capacity() ? Get() : nullptr;
}

// With bExact, a heap block is resized to nIndex + 1, and an index of 0 purges a growable heap
// string.
const char* CBufferString::TruncateAt(int32_t nIndex, bool bExact)
{
    const int32_t length = Length();
    if (nIndex < 0 || nIndex > length)
        Plat_FatalErrorMsg("%s: invalid nIndex %d (string %d)\n", "CBufferString::TruncateAt", nIndex,
                           length);
    if (length == 0)
        return Get();
    SetLength(nIndex, bExact, true);
    return Get();
}

void CBufferString::ToLowerFast(int32_t nStart)
{
    const int32_t length = Length();
    if (nStart < 0 || nStart > length)
        Plat_FatalErrorMsg("%s: invalid nStart %d (string %d)\n", "CBufferString::ToLowerFast", nStart,
                           length);
    if (nStart < length)
        Str_strlower(Buffer() + nStart);
}

// Frees an owned block and resets to the inline state with length 0, keeping the growable flag.
// The capacity stays the old one if it was inline and above 8; otherwise it becomes 8.
void CBufferString::Purge()
{
    if (IsHeapOwned())
        Allocator()->Free(m_pString);
    const uint32_t old = m_nAllocated;
    const uint32_t oldCapacity = old & kCapacityMask;
    const uint32_t inlineChars = (old & kCapacityInline) && oldCapacity > 8 ? oldCapacity : 8;
    m_nLength = 0;
    m_pString = nullptr;
    m_nAllocated = (old & (kCapacityGrowable | kCapacityInline)) | kCapacityInline | inlineChars;
}

// A final '\\' or '/' is replaced by sep rather than doubled, so "a/" with '\\' becomes "a\". The
// local sep lies outside this string, so Insert's self-pointer check passes.
const char* CBufferString::EnsureTrailingSlash(char sep, bool bLeaveEmpty)
{
    const int32_t length = Length();
    if (length == 0)
    {
        if (!bLeaveEmpty)
            Insert(0, &sep, 1);
        return Get();
    }
    char* p = Buffer();
    if (IsSeparator(p[length - 1]))
        p[length - 1] = sep;
    else
        Insert(length, &sep, 1);
    return Get();
}

// An empty string gets no leading separator: appending "x" gives "x" there, and "dir" + sep + "x"
// after "dir".
const char* CBufferString::AppendPath(const char* pPath, char sep)
{
    if (!pPath || !*pPath)
        return Get();
    if (!IsEmpty())
        EnsureTrailingSlash(sep, true);
    return Append(pPath);
}

// Normalises after composing: slashes become '\\', doubled separators collapse, and "." and ".."
// resolve, with sep as the final separator. If ".." climbs above the root, the partly edited text
// stays and only its separators are made sep. The length is then measured again.
const char* CBufferString::ComposeFileName(const char* pDirectory, const char* pFile, char sep)
{
    if (pDirectory && pDirectory == Get() && !IsEmpty() && pFile && *pFile && !IsSelfPointer(pFile))
    {
        // The directory is already in place: finish it with '\\' and add the file. An empty
        // string takes the general path, which adds no separator before the file.
        EnsureTrailingSlash('\\', false);
        Append(pFile);
    }
    else
    {
        // Inputs taken from this string are copied out first, since it is emptied before they
        // are read.
        CBufferStringN<260> dirCopy;
        CBufferStringN<260> fileCopy;
        if (IsSelfPointer(pDirectory))
        {
            dirCopy.Set(pDirectory);
            pDirectory = dirCopy.Get();
        }
        if (IsSelfPointer(pFile))
        {
            fileCopy.Set(pFile);
            pFile = fileCopy.Get();
        }
        const size_t dirLength = pDirectory ? std::strlen(pDirectory) : 0;
        const char separator[2] = {sep, '\0'};
        // "maps" and "a.txt" with '/' give "maps/a.txt"; a directory ending in a separator gets
        // none added.
        const bool needSep = dirLength > 0 && !IsSeparator(pDirectory[dirLength - 1]);
        const char* parts[3] = {pDirectory, needSep ? separator : "", pFile};
        Clear();
        AppendConcat(3, parts);
    }

    if (!IsEmpty())
    {
        char* p = Buffer();
        Str_FixSlashes(p, '\\');
        Str_RemoveDoubleSlashes(p);
        if (!Str_RemoveDotSlashes(p, sep) && sep != '\\')
            Str_FixSlashes(p, sep);
        SetLengthKeepFlags(static_cast<uint32_t>(std::strlen(p)));
    }
    return Get();
}

const char* CBufferString::FixSlashes(char sep)
{
    if (!IsEmpty())
        Str_FixSlashes(Buffer(), sep);
    return Get();
}

// Returns null when ".." would climb above the root. The length is measured again either way,
// because the text has already been shortened in place.
char* CBufferString::RemoveDotSlashes(char sep)
{
    if (IsEmpty())
        return Capacity() ? Buffer() : nullptr;
    char* p = Buffer();
    const bool ok = Str_RemoveDotSlashes(p, sep);
    SetLengthKeepFlags(static_cast<uint32_t>(std::strlen(p)));
    return ok ? p : nullptr;
}

// Cuts at the last '.' of the final segment only: "dir.v2\file.tar.gz" becomes "dir.v2\file.tar",
// while "dir.v2\file" stops at the separator unchanged.
void CBufferString::TruncateToFileBase()
{
    const char* p = Get();
    for (int32_t i = Length() - 1; i >= 0; --i)
    {
        if (IsSeparator(p[i]))
            return;
        if (p[i] == '.')
        {
            TruncateAt(i);
            return;
        }
    }
}

const char* CBufferString::SetToFileBase(const char* pPath)
{
    Set(pPath ? Str_UnqualifiedFileName(pPath) : nullptr);
    TruncateToFileBase();
    return Get();
}

// A trailing separator survives, so "dir\sub\" becomes "sub\".
const char* CBufferString::StripToFileBase()
{
    if (!IsEmpty())
    {
        const char* p = Get();
        RemoveAt(0, static_cast<int32_t>(Str_UnqualifiedFileName(p) - p));
    }
    TruncateToFileBase();
    return Get();
}

// Drops the last segment and its separator, ignoring one trailing separator, but never cuts into
// the root. "C:\dir\file.txt" becomes "C:\dir", "C:\file" becomes "C:\", and "dir\" becomes "." or
// empty, by bDotIfEmpty.
const char* CBufferString::StripFilename(bool bDotIfEmpty)
{
    const int32_t length = Length();
    if (length == 0)
        return Get();
    const char* p = Get();
    const int32_t root = Str_GetPathRootLength(p);
    // A text that is only its root already names its directory and is kept.
    if (length <= root)
        return Get();

    int32_t i = length - 1;
    if (IsSeparator(p[i]))
        --i;
    int32_t newLength = root;
    for (; i >= root; --i)
    {
        if (IsSeparator(p[i]))
        {
            newLength = i;
            break;
        }
    }
    TruncateAt(newLength);
    if (newLength == 0 && root == 0)
    {
        if (bDotIfEmpty)
            Set(".");
        else
            Clear();
    }
    return Get();
}
