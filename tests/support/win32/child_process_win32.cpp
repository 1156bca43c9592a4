#include <windows.h>

#include <filesystem>

#include "support/child_process.h"

namespace testsupport
{
namespace
{
// Test text is UTF-8, as the library's is; the narrow path form would read it as the ANSI code page.
std::wstring Widen(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end())).wstring();
}

// Quotes one argument so that the child's command-line parser gives it back unchanged.
void AppendQuoted(std::wstring& line, const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg)
    {
        if (c == L'\\')
        {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

HANDLE CreateCaptureFile(const std::wstring& path)
{
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
}
} // namespace

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const Environment& extraEnv, ChildStdout stdoutKind)
{
    ChildResult result;
    static int s_Counter = 0;
    const auto temp = std::filesystem::temp_directory_path();
    const std::wstring tag = std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++s_Counter);
    const std::wstring outPath = (temp / (L"vorl0-child-out-" + tag)).wstring();
    const std::wstring errPath = (temp / (L"vorl0-child-err-" + tag)).wstring();
    HANDLE out = CreateCaptureFile(outPath);
    HANDLE err = CreateCaptureFile(errPath);

    std::wstring commandLine;
    AppendQuoted(commandLine, Widen(program));
    for (const std::string& arg : args)
    {
        commandLine += L' ';
        AppendQuoted(commandLine, Widen(arg));
    }

    // The child inherits this environment; set the extra variables around its creation.
    std::vector<std::pair<std::wstring, std::wstring>> saved;
    for (const auto& [name, value] : extraEnv)
    {
        wchar_t old[32768];
        DWORD length = ::GetEnvironmentVariableW(Widen(name).c_str(), old, 32768);
        saved.emplace_back(Widen(name), length ? std::wstring(old, length) : std::wstring());
        ::SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str());
    }

    HANDLE pipeRead = nullptr;
    HANDLE pipeWrite = nullptr;
    if (stdoutKind == ChildStdout::Pipe)
    {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        ::CreatePipe(&pipeRead, &pipeWrite, &inherit, 0);
        ::SetHandleInformation(pipeRead, HANDLE_FLAG_INHERIT, 0);
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = stdoutKind == ChildStdout::File   ? out
                         : stdoutKind == ChildStdout::Pipe ? pipeWrite
                                                           : nullptr;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    // Under a loaded wine server a creation now and then fails for no reason of the child's; the
    // test is about the child, so a failed creation is tried again before it counts.
    BOOL created = FALSE;
    for (int attempt = 0; attempt < 3 && !created; ++attempt)
    {
        if (attempt > 0)
            ::Sleep(200);
        created = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                   &startup, &process);
    }
    std::string piped;
    if (pipeWrite)
    {
        // Drain the pipe before waiting, so that a child writing more than the pipe holds ends.
        ::CloseHandle(pipeWrite);
        char chunk[4096];
        DWORD got = 0;
        while (created && ::ReadFile(pipeRead, chunk, sizeof(chunk), &got, nullptr) && got > 0)
            piped.append(chunk, got);
        ::CloseHandle(pipeRead);
    }
    if (created)
    {
        ::WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        ::GetExitCodeProcess(process.hProcess, &code);
        result.started = true;
        result.exitCode = static_cast<int>(code);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
    for (const auto& [name, value] : saved)
        ::SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
    ::CloseHandle(out);
    ::CloseHandle(err);
    result.out = stdoutKind == ChildStdout::File ? ReadFile(std::filesystem::path(outPath).string()) : piped;
    result.err = ReadFile(std::filesystem::path(errPath).string());
    ::DeleteFileW(outPath.c_str());
    ::DeleteFileW(errPath.c_str());
    return result;
}

std::string ExecutableFolder()
{
    wchar_t path[32768];
    DWORD length = ::GetModuleFileNameW(nullptr, path, 32768);
    return std::filesystem::path(std::wstring(path, length)).parent_path().string();
}

} // namespace testsupport
