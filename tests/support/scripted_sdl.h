// An SDL table for the assertion dialogs that shows nothing: it keeps each message box it is
// given and answers with the button identifiers it was told, in order. Installed in place of the
// dialogs' SDL for the life of one object.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vorl0/platform_sdl.h"

namespace testsupport
{

struct ShownButton
{
    uint32_t flags;
    int32_t id;
    std::string text;
};

struct ShownBox
{
    uint32_t flags;
    SDL_Window* owner;
    std::string title;
    std::string message;
    std::vector<ShownButton> buttons;
    bool colorScheme;
};

class ScopedScriptedSDL
{
public:
    // answers: the button identifier of each box in turn; past the last, the last again.
    explicit ScopedScriptedSDL(std::vector<int32_t> answers = {});
    ~ScopedScriptedSDL();
    ScopedScriptedSDL(const ScopedScriptedSDL&) = delete;
    ScopedScriptedSDL& operator=(const ScopedScriptedSDL&) = delete;

    // No table at all for the dialogs, or a table without one function.
    void RemoveTable() { m_bHasTable = false; }
    void RemoveFunction(PlatSDLFunction_t function) { m_Table.m_pFunctions[function] = nullptr; }

    std::vector<int32_t> m_Answers;
    int m_nShowResult = 0;          // SDL_ShowMessageBox's result; -1 is a failure
    uint32_t m_nWasInit = 0x20;     // SDL_WasInit's answer
    int m_nInitResult = 0;          // SDL_Init's answer; 0 also marks the part as running
    SDL_Window* m_pFocus = nullptr; // SDL_GetKeyboardFocus
    SDL_Window* m_pGrabbed = nullptr;
    void (*m_pfnOnShow)(const ShownBox& box) = nullptr; // told of each box before it answers

    std::vector<ShownBox> m_Shown;
    std::vector<std::pair<SDL_Window*, int>> m_GrabCalls;
    std::vector<uint32_t> m_InitCalls;

private:
    static const PlatSDLTable_t* ActiveTable();

    PlatSDLTable_t m_Table = {};
    bool m_bHasTable = true;
    const PlatSDLTable_t* (*m_pfnSaved)();
    ScopedScriptedSDL* m_pPrevious;
};

} // namespace testsupport
