// A UTF-8 text as UTF-16 for one system call: in the object when it fits in N units, else in a
// block from the allocator. Invalid UTF-8 fails the conversion; a block that cannot be had ends
// in the out-of-memory report, since the callers would take the failure for an answer (a
// variable that is not set, a file that is not there).
#pragma once

#include <cstdint>

#include "vorl0/memalloc.h"
#include "vorl0/memalloc_internal.h"
#include "vorl0/utf.h"

template <int32_t N>
class CWideText
{
public:
    explicit CWideText(const char* text)
    {
        const int32_t needed =
            Str_UTF8ToUTF16(text, m_Inline, sizeof(m_Inline), kUtfFailInvalid | kUtfReportNeeded);
        if (needed <= 0)
            return;
        if (needed <= static_cast<int32_t>(sizeof(m_Inline)))
        {
            m_pText = m_Inline;
            return;
        }
        m_pAllocated = static_cast<char16_t*>(MemAlloc_AllocOrReport(static_cast<uint64_t>(needed)));
        if (Str_UTF8ToUTF16(text, m_pAllocated, needed, kUtfFailInvalid) > 0)
            m_pText = m_pAllocated;
    }
    ~CWideText()
    {
        if (m_pAllocated)
            Allocator()->Free(m_pAllocated);
    }
    CWideText(const CWideText&) = delete;
    CWideText& operator=(const CWideText&) = delete;

    // Null when the text could not be converted.
    const char16_t* Get() const { return m_pText; }

private:
    char16_t m_Inline[N];
    char16_t* m_pAllocated = nullptr;
    const char16_t* m_pText = nullptr;
};
