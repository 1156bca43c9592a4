// The sample engine: reports what the launcher handed it, one line each, and returns.
#include <cstdio>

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
    std::fflush(stdout);
    return 0;
}
