// TEMPORARY: functions of the platform glue and the thread code that the minidump writer calls,
// until those land. Removed when they do.
#pragma once

#include <cstdint>

#include "vorl0/platform.h"
#include "vorl0/threadtools.h"

struct SDL_Window;

extern "C" PlatModule_t Plat_LoadDbgHelp();
bool Plat_GetExecutablePathRaw(CBufferString& out);
extern "C" void Plat_MessageBox(const char* title, const char* text, SDL_Window* owner);
uint32_t Process_Open(uint32_t processId, uint32_t accessFlags, HANDLE* out);
