// The sample engine: reports what the launcher handed it, one line each, then the command line
// as the core module expanded it (argument files included), and returns.
#include <cstdio>

#include "vorl0/commandline.h"

#if defined(_WIN32)
#define ENGINE_EXPORT __declspec(dllexport)
#else
#define ENGINE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" ENGINE_EXPORT int KelvaneMain(void* /*instance*/, void* /*previousInstance*/, char* commandLine,
                                         int showCommand, const char* executableFolder, const char* gameName)
{
    std::printf("command line: %s\n", commandLine ? commandLine : "");
    std::printf("show command: %d\n", showCommand);
    std::printf("executable folder: %s\n", executableFolder);
    std::printf("game name: %s\n", gameName);
    const ICommandLine* expanded = CommandLine_Get();
    const char* text = expanded->GetCommandLineString();
    std::printf("expanded command line: %s\n", text ? text : "");
    std::printf("argument files: %s\n", expanded->GetArgFileNames());
    std::fflush(stdout);
    return 0;
}
