// Argument files with arbitrary contents: "a.txt" holds the input and is named on the command
// line; names inside it are looked up beside it first, so contents that name "@a.txt" or
// "@b.txt" (which holds the input too) nest and recurse. The expansion must end, stay within the shared
// buffer and keep every argument that is not an argument file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorl0/commandline.h"
#include "vorl0/commandline_internal.h"

namespace
{
std::string g_Folder;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void WriteInput(const char* name, const uint8_t* data, size_t size)
{
    std::FILE* file = std::fopen((g_Folder + "/" + name).c_str(), "wb");
    Check(file != nullptr);
    std::fwrite(data, 1, size, file);
    std::fclose(file);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char folder[] = "/tmp/vorl0-fuzz-argfiles-XXXXXX";
    Check(::mkdtemp(folder) != nullptr);
    g_Folder = folder;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    WriteInput("a.txt", data, size);
    WriteInput("b.txt", data, size);
    CCommandLine commandLine;
    const std::string line = "prog -first @" + g_Folder + "/a.txt -last";
    commandLine.CreateFromString(line.c_str());
    Check(commandLine.ArgumentCount() >= 3);
    Check(std::strcmp(commandLine.GetArgument(0), "prog") == 0);
    Check(std::strcmp(commandLine.GetArgument(1), "-first") == 0);
    Check(std::strcmp(commandLine.GetArgument(commandLine.ArgumentCount() - 1), "-last") == 0);
    // Every argument came from the 32768-byte text of the files or from the command line.
    size_t total = 0;
    for (int i = 0; i < commandLine.ArgumentCount(); ++i)
        total += std::strlen(commandLine.GetArgument(i)) + 1;
    Check(total <= 32768 + 64);
    const std::string files = commandLine.GetArgFileNames();
    Check(files.rfind(g_Folder + "/a.txt", 0) == 0);
    Check(files.size() < 1024);
    return 0;
}
