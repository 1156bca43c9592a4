// TEMPORARY stand-ins; see minidump_pending.h.
#include "vorl0/minidump_pending.h"

#include "vorl0/bufferstring.h"
#include "vorl0/os/os.h"

PlatModule_t Plat_LoadDbgHelp()
{
    return Plat_LoadModule("dbghelp.dll", nullptr);
}

bool Plat_GetExecutablePathRaw(CBufferString& out)
{
    Plat_GetModuleFilename(out);
    return true;
}

void Plat_MessageBox(const char* title, const char* text, SDL_Window*)
{
    if (!Plat_IsInTestMode())
        os::ShowMessageBox(text, title, 0);
}

uint32_t Process_Open(uint32_t, uint32_t, HANDLE* out)
{
    *out = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
    return 1;
}
