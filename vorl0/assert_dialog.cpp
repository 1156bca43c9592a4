// The assertion and fatal-error dialogs, and what the user's answer does. Dialogs are SDL2 message
// boxes when SDL2 loads and its video part starts, else a system box, a log line or standard
// error.
#include <atomic>
#include <cstring>

#include "vorl0/assert_internal.h"
#include "vorl0/bufferstring.h"
#include "vorl0/commandline.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/platform_sdl.h"
#include "vorl0/strtools.h"

// AvailableSDL calls through this pointer every time, so the table lookup it starts with can be
// replaced.
const PlatSDLTable_t* (*g_pfnAssertDialogSDL)() = &Plat_GetSDL;

namespace
{
constexpr uint32_t kSDLInitVideo = 0x20;
constexpr uint32_t kSDLButtonsLeftToRight = 0x80;
constexpr uint32_t kSDLReturnKeyDefault = 1;
constexpr uint32_t kSDLEscapeKeyDefault = 2;

// The system box: system-modal with Cancel, Try Again and Continue, and two of its answers.
constexpr uint32_t kSystemBoxCancelTryContinue = 0x1006;
constexpr int kSystemBoxCancel = 2;
constexpr int kSystemBoxContinue = 11;

using SDLInitFn = int (*)(uint32_t flags);
using SDLWasInitFn = uint32_t (*)(uint32_t flags);
using SDLShowMessageBoxFn = int (*)(const PlatSDLMessageBoxData_t* data, int32_t* buttonId);
using SDLGetWindowFn = SDL_Window* (*)();
using SDLSetWindowGrabFn = void (*)(SDL_Window* window, int grabbed);

bool HasOption(const char* option)
{
    // An index of 0 counts as the option being absent.
    return CommandLine_Get()->FindOptionIndex(option, 0) != 0;
}

bool DebugBreakOption()
{
    // Starts at -1 and lives for the whole process, so this cached slot is shared by every call.
    static std::atomic<int32_t> s_nDebugBreak{-1};
    return Assert_HasCachedOption(s_nDebugBreak, "-debugbreak");
}

// The SDL table when a dialog can be shown through it, else null.
const PlatSDLTable_t* AvailableSDL()
{
    // These checks run before the SDL table is fetched, so a dedicated server or the environment
    // switch never loads or starts SDL for a dialog.
    if (HasOption("-dedicated") || Plat_HasEnv("NO_GAME_ASSERT_DIALOG"))
        return nullptr;
    const PlatSDLTable_t* sdl = g_pfnAssertDialogSDL();
    if (!sdl || !sdl->m_pFunctions[PLAT_SDL_ShowMessageBox])
        return nullptr;
    // Video is started only when it is not already running, and a nonzero return from the start
    // call means no dialog. A successful start here is left running afterwards.
    if (sdl->Get<SDLWasInitFn>(PLAT_SDL_WasInit)(kSDLInitVideo) == 0 &&
        sdl->Get<SDLInitFn>(PLAT_SDL_Init)(kSDLInitVideo) != 0)
        return nullptr;
    return sdl;
}

void FormatDialogText(CBufferString& out, const char* file, uint32_t line, const char* text)
{
    // A null file or text becomes empty. For example, "a.cpp", 12 and "x>0\n" give "File:
    // a.cpp\nLine: 12\nExpr: x>0\n" before the trim below.
    out.Format("File: %s\nLine: %i\nExpr: %s", file ? file : "", static_cast<int>(line), text ? text : "");
    // Trailing whitespace is cut one character at a time, so the example above loses its final
    // newline, and an empty expression leaves "Expr:".
    while (out.Length() > 0)
    {
        const char last = out.Get()[out.Length() - 1];
        if (last != '\t' && last != '\n' && last != '\v' && last != '\f' && last != '\r' && last != ' ')
            break;
        out.TruncateAt(out.Length() - 1);
    }
}

const char* BreakButtonText()
{
    // The label is chosen when the box is built, so it follows whether a debugger is attached at
    // that moment.
    return Plat_IsDebuggerAttached() ? "Break" : "Launch Debugger";
}

int32_t ResponseForButton(int32_t id)
{
    // Any id not listed here, including ASSERT_BUTTON_BREAK and the id used when the box fails,
    // becomes a break.
    switch (id)
    {
    case ASSERT_BUTTON_IGNORE_FILE:
        return ASSERT_ANSWER_IGNORE_FILE;
    case ASSERT_BUTTON_IGNORE:
        return ASSERT_ANSWER_IGNORE;
    case ASSERT_BUTTON_IGNORE_ALL:
        return ASSERT_ANSWER_IGNORE_ALL;
    case ASSERT_BUTTON_ALWAYS_IGNORE:
        return ASSERT_ANSWER_ALWAYS_IGNORE;
    case ASSERT_BUTTON_IGNORE_24_HOURS:
        return ASSERT_ANSWER_IGNORE_24_HOURS;
    case ASSERT_BUTTON_EXIT_PROCESS:
        return ASSERT_ANSWER_EXIT_PROCESS;
    default:
        return ASSERT_ANSWER_BREAK;
    }
}

// Shows the box with the dialog text and carries the answer out.
bool AskThroughSDL(AssertDialogResponse_t* record, const char* title,
                   const PlatSDLMessageBoxButton_t* buttons, int32_t count)
{
    CBufferStringN<200> message;
    FormatDialogText(message, record->m_pszFile, record->m_nLine, record->m_pszText);
    // The window slot stays null here. Assert_RunSDLMessageBox puts the focused window into its
    // own copy.
    const PlatSDLMessageBoxData_t data = {
        kSDLButtonsLeftToRight, nullptr, title, message.Get(), count, buttons, nullptr};
    // The return value is not checked. If SDL is unavailable by now, m_nResponse keeps its
    // starting -1, and the handler below warns and breaks.
    Assert_RunSDLMessageBox(record, &data);
    return HandleAssertDialogResponse(record);
}
} // namespace

bool Assert_RunSDLMessageBox(AssertDialogResponse_t* record, const PlatSDLMessageBoxData_t* data)
{
    // Availability is checked again on every call, so video may be started here even when the
    // caller checked earlier.
    const PlatSDLTable_t* sdl = AvailableSDL();
    if (!sdl)
        return false;
    // The box is shown from a local copy, so the caller's data is only read.
    PlatSDLMessageBoxData_t shown = *data;
    // The box is tied to whichever window has keyboard focus, or to none if no window has focus.
    if (auto focus = sdl->Get<SDLGetWindowFn>(PLAT_SDL_GetKeyboardFocus))
        shown.m_pWindow = focus();
    // A grabbed mouse could not reach the box.
    auto setGrab = sdl->Get<SDLSetWindowGrabFn>(PLAT_SDL_SetWindowGrab);
    auto getGrabbed = sdl->Get<SDLGetWindowFn>(PLAT_SDL_GetGrabbedWindow);
    // The grab is released only when both the getter and the setter are in the table.
    SDL_Window* grabbed = getGrabbed ? getGrabbed() : nullptr;
    if (grabbed && setGrab)
        setGrab(grabbed, 0);
    int32_t id = 0;
    // A failed box counts as a Break answer.
    if (sdl->Get<SDLShowMessageBoxFn>(PLAT_SDL_ShowMessageBox)(&shown, &id) < 0)
        id = ASSERT_BUTTON_BREAK;
    record->m_nResponse = ResponseForButton(id);
    // A break leaves the mouse free for the debugger.
    if (grabbed && setGrab && record->m_nResponse != ASSERT_ANSWER_BREAK)
        setGrab(grabbed, 1);
    return true;
}

bool DoAssertDialog(uint32_t kind, const char* file, uint32_t line, const char* text, AssertResult_t* result)
{
    // With -debugbreak, a code assertion (kind 0) skips the dialog entirely, and returning true
    // asks the caller to break.
    if (kind == 0 && DebugBreakOption())
        return true;
    // With no dialog allowed, the caller breaks only when a debugger is already attached.
    if (HasOption("-no_assert_dialog"))
        return Plat_IsDebuggerAttached();
    // Kinds other than 1 are stored as 0 here, and m_nResponse starts at -1. The fatal dialog puts
    // 2 in the same slot.
    AssertDialogResponse_t record = {file, line, text, -1, 1, kind == 1 ? 1u : 0u, 1, result};
    if (!AvailableSDL())
    {
        // This box shows only the text, without file or line. Cancel means always ignore, Continue
        // means break, and any other answer, Try Again included, ignores this one time.
        const int answer = os::ShowMessageBox(text, "Assertion Failed", kSystemBoxCancelTryContinue);
        if (answer == kSystemBoxCancel)
            record.m_nResponse = ASSERT_ANSWER_ALWAYS_IGNORE;
        else if (answer == kSystemBoxContinue)
            record.m_nResponse = ASSERT_ANSWER_BREAK;
        else
            record.m_nResponse = ASSERT_ANSWER_IGNORE;
        return HandleAssertDialogResponse(&record);
    }
    // The first entry takes Return and the second takes Escape. Each id is mapped back through
    // ResponseForButton.
    const PlatSDLMessageBoxButton_t buttons[] = {
        {kSDLReturnKeyDefault, ASSERT_BUTTON_BREAK, BreakButtonText()},
        {kSDLEscapeKeyDefault, ASSERT_BUTTON_IGNORE, "Ignore"},
        {0, ASSERT_BUTTON_IGNORE_24_HOURS, "Ignore For 24 Hours"},
        {0, ASSERT_BUTTON_IGNORE_FILE, "Ignore This File"},
        {0, ASSERT_BUTTON_ALWAYS_IGNORE, "Always Ignore"},
        {0, ASSERT_BUTTON_IGNORE_ALL, "Ignore All Asserts"},
    };
    // The count passed here must match the number of entries in the array above.
    return AskThroughSDL(&record, "Assertion Failed", buttons, 6);
}

bool DoSimpleAssertDialog(uint32_t kind, const char* file, uint32_t line, const char* text,
                          AssertResult_t* result)
{
    AssertDialogResponse_t record = {file, line, text, -1, 1, kind == 1 ? 1u : 0u, 1, result};
    if (!AvailableSDL())
    {
        // Without SDL, nothing is recorded as ignored, and even the log line is skipped until
        // logging is constructed.
        if (Logging_IsSystemConstructed())
            Logging_LogAssert("Assertion Failure: %s (%d)\n\t%s\n", file ? file : "", static_cast<int>(line),
                              text ? text : "");
        return Plat_IsDebuggerAttached();
    }
    const PlatSDLMessageBoxButton_t buttons[] = {
        {kSDLReturnKeyDefault, ASSERT_BUTTON_BREAK, BreakButtonText()},
        {kSDLEscapeKeyDefault, ASSERT_BUTTON_IGNORE, "Ignore"},
        {0, ASSERT_BUTTON_ALWAYS_IGNORE, "Always Ignore"},
    };
    return AskThroughSDL(&record, "Assertion Failed", buttons, 3);
}

bool DoFatalErrorDialog(const char* file, uint32_t line, const char* text, AssertResult_t* result)
{
    const bool dedicated = HasOption("-dedicated");
    // On a customer machine this plain box replaces the debugger choice, unless -emaildumps or
    // -dedicated is given.
    if (Plat_IsCustomerMachine() && !HasOption("-emaildumps") && !dedicated)
    {
        Plat_MessageBox("Error", text, nullptr);
        return Plat_IsDebuggerAttached();
    }
    AssertDialogResponse_t record = {file, line, text, -1, 1, 2, 1, result};
    // With no box available, one line of file, line and text goes to standard error.
    if (dedicated || Plat_HasEnv("NO_GAME_ASSERT_DIALOG") || !AvailableSDL())
    {
        char report[4400];
        const int32_t length = Str_snprintf(report, sizeof(report), "%s %i %s\n", file ? file : "",
                                            static_cast<int>(line), text ? text : "");
        os::WriteStderr(report, static_cast<size_t>(length));
        return Plat_IsDebuggerAttached();
    }
    // Escape means "Exit Process".
    const PlatSDLMessageBoxButton_t buttons[] = {
        {kSDLReturnKeyDefault, ASSERT_BUTTON_BREAK, BreakButtonText()},
        {kSDLEscapeKeyDefault, ASSERT_BUTTON_EXIT_PROCESS, "Exit Process"},
    };
    return AskThroughSDL(&record, "Fatal Error", buttons, 2);
}

bool HandleAssertDialogResponse(AssertDialogResponse_t* record)
{
    switch (record->m_nResponse)
    {
    case ASSERT_ANSWER_BREAK:
        // A debugger is attached only when none is present and test mode is off, and the call
        // waits for it when m_bWaitForDebugger is set.
        if (!Plat_IsDebuggerAttached() && !Plat_IsInTestModeNoForce())
            Plat_AttachDebugger(false, record->m_bWaitForDebugger != 0);
        // A code assertion breaks at its call site even when no debugger came: the caller breaks
        // only under one.
        return record->m_nKind == 0 ? true : Plat_IsDebuggerAttached();
    case ASSERT_ANSWER_IGNORE:
        // An ignore count of 1 or less records nothing, so the assertion asks again at its next
        // firing.
        if (record->m_nCount > 1)
            Assert_IgnoreLines(record, 0, record->m_nCount - 1);
        return false;
    case ASSERT_ANSWER_ALWAYS_IGNORE:
        // A range of 0 with count -1 silences this line for the rest of the run, in memory only.
        Assert_IgnoreLines(record, 0, -1);
        return false;
    case ASSERT_ANSWER_IGNORE_FILE:
        Assert_IgnoreFile(record);
        return false;
    case ASSERT_ANSWER_IGNORE_ALL:
        // Setting the shared bit silences every assertion.
        CAssertGlobals::Get()->m_nIgnoreAll.fetch_or(kAssertIgnoreAllBit, std::memory_order_relaxed);
        return false;
    case ASSERT_ANSWER_IGNORE_NEARBY:
        Assert_IgnoreLines(record, record->m_nCount > 0 ? static_cast<uint32_t>(record->m_nCount) : 0, -1);
        return false;
    case ASSERT_ANSWER_IGNORE_24_HOURS:
    case ASSERT_ANSWER_IGNORE_24_HOURS_REMOTE:
        // This adds an in-memory entry for the line and a 24-hour entry in the file.
        Assert_IgnorePersistently(record->m_pszFile, record->m_nLine);
        return false;
    case ASSERT_ANSWER_EXIT_PROCESS:
        Plat_EndProcess(kAssertExitCode);
    case ASSERT_ANSWER_ASK_AGAIN:
        // The full dialog is shown again, and a fatal record (kind 2) comes back as kind 0.
        return DoAssertDialog(record->m_nKind == 1 ? 1 : 0, record->m_pszFile, record->m_nLine,
                              record->m_pszText, record->m_pResult);
    default:
        // Every unknown response, including the starting -1, logs this warning and returns true.
        Logging_ReportWarning(
            "DoAssertDialog: invalid Assert response returned from dialog/qmconsole - breaking to debugger");
        return true;
    }
}
