// The executable's entry and its hand-off to the engine.
#pragma once

#include <cstdint>

extern "C" int WinMain(void* instance, void* previousInstance, char* commandLine, int showCommand);

// Loads the core module from the executable's folder and resolves the three exports the
// launcher works through. True only when all of that succeeded.
bool Launcher_LoadCoreLibrary();

// Writes "Launcher Error: <text>" to standard error and shows the text in a message box; with
// an error code, the system's description of it follows the message.
void LauncherError(const uint32_t* errorCode, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
