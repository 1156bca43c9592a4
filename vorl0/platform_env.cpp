// Environment variables, the user name and standard output.
#include <cstring>

#include "vorl0/bufferstring.h"
#include "vorl0/memalloc.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/utf.h"
#include "vorl0/utlmemory.h"
#include "vorl0/widetext.h"

namespace
{

// A variable name in UTF-16: on the stack when it fits in 200 bytes, else in an allocated block.
using CWideName = CWideText<100>;

constexpr int kInlineValueUnits = 500;

bool IsNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where a reference starts and ends, and where its name lies inside it.
struct Reference_t
{
    const char* m_pStart;
    const char* m_pNameStart;
    const char* m_pNameEnd;
    const char* m_pEnd;
};

// False when text holds no complete reference.
bool FindReference(const char* text, int syntax, Reference_t* reference)
{
    if (syntax == 0)
    {
        const char* start = std::strchr(text, '%');
        if (!start)
            return false;
        const char* close = std::strchr(start + 1, '%');
        if (!close)
            return false;
        *reference = {start, start + 1, close, close + 1};
        return true;
    }
    if (syntax == 1)
    {
        const char* start = std::strchr(text, '$');
        if (!start)
            return false;
        if (start[1] == '{')
        {
            const char* close = std::strchr(start + 2, '}');
            if (!close)
                return false;
            *reference = {start, start + 2, close, close + 1};
            return true;
        }
        const char* end = start + 1;
        while (IsNameCharacter(*end))
            ++end;
        *reference = {start, start + 1, end, end};
        return true;
    }
    return false;
}

// Whether text points into the storage of out.
bool IsWithin(const char* text, const CBufferString& out)
{
    const uintptr_t address = reinterpret_cast<uintptr_t>(text);
    const uintptr_t buffer = reinterpret_cast<uintptr_t>(out.Get());
    return text && address - buffer < static_cast<uint32_t>(out.Capacity()) + 1u;
}

} // namespace

const char* Plat_GetEnv(const char* name, CBufferString& out)
{
    // Converted before out is emptied: the name may be out's own text.
    CWideName wideName(name);
    out.Clear();
    if (!wideName.Get())
        return nullptr;

    char16_t inlineValue[kInlineValueUnits];
    CUtlMemory<char16_t> value;
    value.SetGrowableExternalBuffer(inlineValue, kInlineValueUnits);
    uint32_t result = os::ReadEnvironmentVariable(wideName.Get(), value.Base(), kInlineValueUnits);
    if (result == 0)
        return nullptr;
    if (result >= kInlineValueUnits)
    {
        // The result is the size the value needs, terminator included.
        if (result >= 0x7FFFFFFF)
            return nullptr;
        value.EnsureCapacity(static_cast<int>(result));
        if (value.NumAllocated() < static_cast<int>(result))
            return nullptr;
        result = os::ReadEnvironmentVariable(wideName.Get(), value.Base(),
                                             static_cast<uint32_t>(value.NumAllocated()));
        if (result == 0 || result >= static_cast<uint32_t>(value.NumAllocated()))
            return nullptr;
    }
    out.SetUnicode(value.Base());
    return out.Get();
}

bool Plat_HasEnv(const char* name)
{
    CWideName wideName(name);
    if (!wideName.Get())
        return false;
    return os::ReadEnvironmentVariable(wideName.Get(), nullptr, 0) != 0;
}

const char* Plat_ExpandEnvironmentVariables(const char* text, CBufferString& out, bool append, int syntax)
{
    // Text that is out's own would be emptied or moved under us: expand a copy of it.
    CBufferStringN<250> ownText;
    if (IsWithin(text, out))
    {
        ownText.Set(text);
        text = ownText.Get();
    }
    if (!append)
        out.Clear();
    if (!text)
        return out.Get();
    CBufferStringN<50> name;
    CBufferStringN<250> value;
    const char* cursor = text;
    while (*cursor)
    {
        Reference_t reference;
        if (!FindReference(cursor, syntax, &reference))
        {
            out.Append(cursor);
            break;
        }
        const int32_t nameLength = static_cast<int32_t>(reference.m_pNameEnd - reference.m_pNameStart);
        name.Set(reference.m_pNameStart, nameLength);
        if (nameLength > 0 && Plat_GetEnv(name.Get(), value))
        {
            out.Append(cursor, static_cast<int32_t>(reference.m_pStart - cursor));
            out.Append(value.Get(), value.Length());
        }
        else
        {
            out.Append(cursor, static_cast<int32_t>(reference.m_pEnd - cursor));
        }
        cursor = reference.m_pEnd;
    }
    return out.Get();
}

bool Plat_GetUserName(char* buffer, int size)
{
    // A caller's buffer with no room at all gets nothing written, not even the terminator.
    if (!buffer || size <= 0)
        return false;
    buffer[0] = '\0';
    uint32_t length = static_cast<uint32_t>(size);
    if (!os::QueryUserName(buffer, &length))
        return false;
    buffer[size - 1] = '\0';
    return true;
}

bool Plat_IsStdoutValid()
{
    return os::IsStdoutValid();
}
