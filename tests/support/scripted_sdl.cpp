/*
 * Replaces SDL in the assertion dialogs. The constructor fills a function table with the local
 * functions below and points g_pfnAssertDialogSDL at ActiveTable, which returns the table of the
 * object in g_pActive. Each function records its call on that object and answers from its fields.
 * Objects nest: each saves the previous object and table getter and restores them when destroyed,
 * so they must end in reverse order of creation.
 */
#include "support/scripted_sdl.h"

#include "vorl0/assert_internal.h"

namespace testsupport
{
namespace
{
// The innermost live object; the functions below dereference it, so they may run only while one
// exists.
ScopedScriptedSDL* g_pActive = nullptr;

int ShowMessageBox(const PlatSDLMessageBoxData_t* data, int32_t* buttonId)
{
    // Null title, message and button texts become empty strings; of the colour scheme, only
    // whether one was passed is kept.
    ShownBox box = {data->m_nFlags,
                    data->m_pWindow,
                    data->m_pszTitle ? data->m_pszTitle : "",
                    data->m_pszMessage ? data->m_pszMessage : "",
                    {},
                    data->m_pColorScheme != nullptr};
    for (int32_t i = 0; i < data->m_nButtons; ++i)
    {
        const PlatSDLMessageBoxButton_t& button = data->m_pButtons[i];
        box.buttons.push_back(
            {button.m_nFlags, button.m_nButtonId, button.m_pszText ? button.m_pszText : ""});
    }
    ScopedScriptedSDL& sdl = *g_pActive;
    if (sdl.m_pfnOnShow)
        sdl.m_pfnOnShow(box);
    sdl.m_Shown.push_back(box);
    // The box just recorded is turn n, counting from 0: answers {2, 5} give 2, then 5 for every
    // later box, and with no answers buttonId keeps the caller's value.
    const size_t turn = sdl.m_Shown.size() - 1;
    if (!sdl.m_Answers.empty())
        *buttonId = sdl.m_Answers[turn < sdl.m_Answers.size() ? turn : sdl.m_Answers.size() - 1];
    return sdl.m_nShowResult;
}

uint32_t WasInit(uint32_t)
{
    // The flags asked about are ignored; the whole set is returned.
    return g_pActive->m_nWasInit;
}

int Init(uint32_t flags)
{
    g_pActive->m_InitCalls.push_back(flags);
    // Only a result of 0 adds the flags, so a later WasInit reports them.
    if (g_pActive->m_nInitResult == 0)
        g_pActive->m_nWasInit |= flags;
    return g_pActive->m_nInitResult;
}

SDL_Window* KeyboardFocus()
{
    return g_pActive->m_pFocus;
}

SDL_Window* GrabbedWindow()
{
    return g_pActive->m_pGrabbed;
}

void SetWindowGrab(SDL_Window* window, int grabbed)
{
    g_pActive->m_GrabCalls.push_back({window, grabbed});
}
} // namespace

ScopedScriptedSDL::ScopedScriptedSDL(std::vector<int32_t> answers)
    : m_Answers(std::move(answers)), m_pfnSaved(g_pfnAssertDialogSDL), m_pPrevious(g_pActive)
{
    m_Table.m_pFunctions[PLAT_SDL_ShowMessageBox] = reinterpret_cast<void*>(&ShowMessageBox);
    m_Table.m_pFunctions[PLAT_SDL_WasInit] = reinterpret_cast<void*>(&WasInit);
    m_Table.m_pFunctions[PLAT_SDL_Init] = reinterpret_cast<void*>(&Init);
    m_Table.m_pFunctions[PLAT_SDL_GetKeyboardFocus] = reinterpret_cast<void*>(&KeyboardFocus);
    m_Table.m_pFunctions[PLAT_SDL_GetGrabbedWindow] = reinterpret_cast<void*>(&GrabbedWindow);
    m_Table.m_pFunctions[PLAT_SDL_SetWindowGrab] = reinterpret_cast<void*>(&SetWindowGrab);
    g_pActive = this;
    g_pfnAssertDialogSDL = &ActiveTable;
}

ScopedScriptedSDL::~ScopedScriptedSDL()
{
    g_pfnAssertDialogSDL = m_pfnSaved;
    g_pActive = m_pPrevious;
}

const PlatSDLTable_t* ScopedScriptedSDL::ActiveTable()
{
    // RemoveTable makes the dialogs see no table at all, not a table of null functions.
    return g_pActive->m_bHasTable ? &g_pActive->m_Table : nullptr;
}

} // namespace testsupport
