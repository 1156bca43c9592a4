// Win32 backend: exactly the calls the library's logic is written against.
#include <windows.h>

#include "vorl0/os/os.h"

namespace os
{

uint32_t GetExecutablePath(char16_t* buffer, uint32_t capacity)
{
    // A null module names the running executable. The result is the number of units written, and a
    // result equal to capacity means the path was cut, which is how Plat_GetExecutablePathRaw
    // reads it.
    return ::GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer), capacity);
}

void TerminateProcess(uint32_t code)
{
    ::TerminateProcess(::GetCurrentProcess(), code);
    // The loop makes sure the function never returns, even if the termination call does.
    for (;;)
        ::Sleep(100);
}

void WriteStderr(const char* text, size_t length)
{
    HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return;
    while (length > 0)
    {
        DWORD written = 0;
        // Each write is capped at 0x10000000 bytes so that the count fits a DWORD. A partial write
        // moves on by what was written: for example, length 10 with written 4 leaves 6 bytes for
        // the next round.
        DWORD chunk = length > 0x10000000 ? 0x10000000 : static_cast<DWORD>(length);
        // A failed write, or one that writes nothing, ends the function. Without this check, a
        // zero-byte write would repeat forever.
        if (!::WriteFile(handle, text, chunk, &written, nullptr) || written == 0)
            return;
        text += written;
        length -= written;
    }
}

ModuleHandle LoadModule(const char16_t* path, uint32_t* error)
{
    HMODULE module =
        ::LoadLibraryExW(reinterpret_cast<const wchar_t*>(path), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (error)
        *error = module ? 0 : ::GetLastError();
    return module;
}

ModuleHandle FindLoadedModule(const char16_t* name)
{
    return ::GetModuleHandleW(reinterpret_cast<const wchar_t*>(name));
}

void* GetModuleExport(ModuleHandle module, const char* name)
{
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

char* FormatSystemError(uint32_t code)
{
    char* text = nullptr;
    // With ALLOCATE_BUFFER, the system allocates the text with LocalAlloc and stores its address
    // in text. The caller must release it with FreeSystemErrorText.
    DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
        code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
    // A zero length means failure. Any buffer is freed, so the caller sees only null and never a
    // half-filled text.
    if (length == 0 && text)
    {
        ::LocalFree(text);
        text = nullptr;
    }
    return text;
}

void FreeSystemErrorText(char* text)
{
    if (text)
        ::LocalFree(text);
}

int Utf16ToUtf8(const char16_t* text, char* out, int outBytes)
{
    // Length -1 converts the text up to and including its terminator, so the result counts the
    // terminator. A result of 0 means failure, for example when out is too small.
    return ::WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(text), -1, out, outBytes,
                                 nullptr, nullptr);
}

int Utf8ToUtf16(const char* text, char16_t* out, int outUnits)
{
    return ::MultiByteToWideChar(CP_UTF8, 0, text, -1, reinterpret_cast<wchar_t*>(out), outUnits);
}

int AnsiToUtf16(const char* text, char16_t* out, int outUnits)
{
    return ::MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, reinterpret_cast<wchar_t*>(out), outUnits);
}

namespace backend
{

int ShowMessageBox(const char* text, const char* caption, uint32_t flags)
{
    return ::MessageBoxA(nullptr, text, caption, flags);
}

bool IsDebuggerPresent()
{
    return ::IsDebuggerPresent() != 0;
}

void DebugBreak()
{
    ::DebugBreak();
}

void DebuggerOutput(const char* text)
{
    ::OutputDebugStringA(text);
}

} // namespace backend
} // namespace os
