// SDL2 loaded on demand, and message boxes.
#include "vorl0/platform_sdl.h"

#include <cstring>

#include "vorl0/logging.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/threadtools.h"

namespace
{
constexpr const char* kSDLFunctionNames[] = {
#define VORL0_SDL_NAME(name) #name,
    VORL0_SDL_FUNCTIONS(VORL0_SDL_NAME)
#undef VORL0_SDL_NAME
};
// Index i of the name table is slot i of the function table, so the table and the count must keep
// the same length.
static_assert(sizeof(kSDLFunctionNames) / sizeof(kSDLFunctionNames[0]) == PLAT_SDL_FUNCTION_COUNT);

// One load attempt per process; SDL2 stays loaded once it is.
CThreadOnceFlag g_SDLLoaded;
PlatModule_t g_hSDL2 = nullptr;
PlatSDLTable_t g_SDLTable;

// Marks the one function that this platform's SDL2 may lack; false where it lacks none. A
// template, so that where the name is null its comparison is discarded, not compiled.
template <const char* const& OptionalName>
bool MarkOptional(uint32_t (&flags)[PLAT_SDL_FUNCTION_COUNT])
{
    bool marked = false;
    if constexpr (OptionalName != nullptr)
    {
        // Each name equal to the optional one gets a 1 in its flag slot; the flags go to
        // Plat_GetProcAddresses.
        for (int i = 0; i < PLAT_SDL_FUNCTION_COUNT; ++i)
        {
            if (std::strcmp(kSDLFunctionNames[i], OptionalName) == 0)
                flags[i] = 1, marked = true;
        }
    }
    return marked;
}

using ShowMessageBoxFn = int (*)(const PlatSDLMessageBoxData_t* data, int32_t* buttonId);
using GetWindowWMInfoFn = int (*)(SDL_Window* window, PlatSDLWindowInfo_t* info);
} // namespace

const PlatSDLTable_t* Plat_GetSDL()
{
    // Only the caller that wins TryBegin loads SDL2; the result, success or not, is kept for the
    // rest of the process.
    if (g_SDLLoaded.TryBegin())
    {
        uint32_t flags[PLAT_SDL_FUNCTION_COUNT] = {};
        const bool optional = MarkOptional<os::kSDL2WindowsOnlyFunction>(flags);
        // Flags are passed only when a function was marked; otherwise the size is 0 and the
        // pointer null.
        g_hSDL2 = Plat_GetProcAddresses(os::kSDL2ModuleName, PLAT_SDL_FUNCTION_COUNT,
                                        const_cast<const char**>(kSDLFunctionNames),
                                        sizeof(g_SDLTable.m_pFunctions), g_SDLTable.m_pFunctions,
                                        optional ? sizeof(flags) : 0, optional ? flags : nullptr, false);
        g_SDLLoaded.MarkDone();
    }
    // A failed load gives null on this and every later call.
    return g_hSDL2 ? &g_SDLTable : nullptr;
}

const PlatSDLTable_t* Plat_RequireSDL()
{
    // This reads the once flag's state directly and starts no load itself. Unless that state is 2
    // and a module was loaded, it logs an error and ends the process.
    if (g_SDLLoaded.m_nState.load(std::memory_order_acquire) == 2 && g_hSDL2)
        return &g_SDLTable;
    LogSourceLocation_t location;
    Logging_Log(LOG_GENERAL, LS_ERROR, &location.Init("vorl0/platform_sdl", 247, "Plat_RequireSDL"),
                "Unable to load SDL2\n");
    Plat_FatalExit();
}

void Plat_MessageBox(const char* title, const char* text, SDL_Window* owner)
{
    // Headless runs never show a box. They log title and text, with null shown as empty, and only
    // when the channel is enabled.
    if (Plat_IsInTestMode())
    {
        if (Logging_IsChannelEnabled(LOG_GENERAL, LS_MESSAGE))
            Logging_LogNoLocation(LOG_GENERAL, LS_MESSAGE,
                                  "Plat_MessageBox() called in headless mode:\n\tTitle: %s\n\tMessage: %s\n",
                                  title ? title : "", text ? text : "");
        return;
    }
    if (const PlatSDLTable_t* sdl = Plat_GetSDL())
    {
        // There is a single button with id 0, and the pressed id is read but not used.
        const PlatSDLMessageBoxButton_t button = {0, 0, "OK"};
        const PlatSDLMessageBoxData_t data = {0, owner, title, text, 1, &button, nullptr};
        int32_t pressed = 0;
        sdl->Get<ShowMessageBoxFn>(PLAT_SDL_ShowMessageBox)(&data, &pressed);
        return;
    }
    // Without SDL the native box is shown. It is unowned unless the owner window's native handle
    // can be found.
    void* nativeOwner = nullptr;
    if (owner)
    {
        PlatSDLWindowInfo_t info = {};
        info.m_nMajor = 2;
        info.m_nMinor = 27;
        info.m_nPatch = 0;
        if (Plat_RequireSDL()->Get<GetWindowWMInfoFn>(PLAT_SDL_GetWindowWMInfo)(owner, &info) &&
            info.m_nSubsystem == 1)
            nativeOwner = info.m_Windows.m_hWindow;
    }
    os::ShowOwnedMessageBox(nativeOwner, text, title, os::kMessageBoxOk);
}
