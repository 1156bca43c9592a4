// SDL2, loaded by name on first need with a fixed table of 133 of its functions, and the
// library's one message-box routine. Callers reach a function by its index in the table
// (PLAT_SDL_<name>) and call it with the signature they know.
#pragma once

#include <cstdint>

#include "vorl0/vorl0_api.h"

// Only pointers to SDL_Window appear below, so the incomplete declaration is enough and this
// header never needs SDL2's own headers.
struct SDL_Window;

// The table's functions in index order.
#define VORL0_SDL_FUNCTIONS(X)                                                                               \
    X(SDL_Init)                     /* 0 */                                                                  \
    X(SDL_Quit)                     /* 1 */                                                                  \
    X(SDL_InitSubSystem)            /* 2 */                                                                  \
    X(SDL_QuitSubSystem)            /* 3 */                                                                  \
    X(SDL_WasInit)                  /* 4 */                                                                  \
    X(SDL_GetHint)                  /* 5 */                                                                  \
    X(SDL_SetHint)                  /* 6 */                                                                  \
    X(SDL_GetError)                 /* 7 */                                                                  \
    X(SDL_iconv_string)             /* 8 */                                                                  \
    X(SDL_wcslen)                   /* 9 */                                                                  \
    X(SDL_free)                     /* 10 */                                                                 \
    X(SDL_getenv)                   /* 11 */                                                                 \
    X(SDL_setenv)                   /* 12 */                                                                 \
    X(SDL_RWFromFile)               /* 13 */                                                                 \
    X(SDL_GetDesktopDisplayMode)    /* 14 */                                                                 \
    X(SDL_GetNumVideoDisplays)      /* 15 */                                                                 \
    X(SDL_GetDisplayBounds)         /* 16 */                                                                 \
    X(SDL_GetDisplayDPI)            /* 17 */                                                                 \
    X(SDL_GetDisplayName)           /* 18 */                                                                 \
    X(SDL_CreateWindow)             /* 19 */                                                                 \
    X(SDL_DestroyWindow)            /* 20 */                                                                 \
    X(SDL_GetWindowFlags)           /* 21 */                                                                 \
    X(SDL_GetWindowDisplayIndex)    /* 22 */                                                                 \
    X(SDL_GetWindowFromID)          /* 23 */                                                                 \
    X(SDL_GetWindowTitle)           /* 24 */                                                                 \
    X(SDL_SetWindowTitle)           /* 25 */                                                                 \
    X(SDL_SetWindowIcon)            /* 26 */                                                                 \
    X(SDL_SetWindowBordered)        /* 27 */                                                                 \
    X(SDL_SetWindowFullscreen)      /* 28 */                                                                 \
    X(SDL_ShowWindow)               /* 29 */                                                                 \
    X(SDL_HideWindow)               /* 30 */                                                                 \
    X(SDL_RaiseWindow)              /* 31 */                                                                 \
    X(SDL_MinimizeWindow)           /* 32 */                                                                 \
    X(SDL_RestoreWindow)            /* 33 */                                                                 \
    X(SDL_GetWindowPosition)        /* 34 */                                                                 \
    X(SDL_SetWindowPosition)        /* 35 */                                                                 \
    X(SDL_GetWindowSize)            /* 36 */                                                                 \
    X(SDL_SetWindowSize)            /* 37 */                                                                 \
    X(SDL_GetWindowGrab)            /* 38 */                                                                 \
    X(SDL_GetGrabbedWindow)         /* 39 */                                                                 \
    X(SDL_SetWindowGrab)            /* 40 */                                                                 \
    X(SDL_GetWindowWMInfo)          /* 41 */                                                                 \
    X(SDL_SetWindowsMessageHook)    /* 42 */                                                                 \
    X(SDL_IsScreenSaverEnabled)     /* 43 */                                                                 \
    X(SDL_EnableScreenSaver)        /* 44 */                                                                 \
    X(SDL_DisableScreenSaver)       /* 45 */                                                                 \
    X(SDL_PumpEvents)               /* 46 */                                                                 \
    X(SDL_PeepEvents)               /* 47 */                                                                 \
    X(SDL_PollEvent)                /* 48 */                                                                 \
    X(SDL_WaitEvent)                /* 49 */                                                                 \
    X(SDL_WaitEventTimeout)         /* 50 */                                                                 \
    X(SDL_LoadBMP_RW)               /* 51 */                                                                 \
    X(SDL_GetGlobalMouseState)      /* 52 */                                                                 \
    X(SDL_WarpMouseInWindow)        /* 53 */                                                                 \
    X(SDL_WarpMouseGlobal)          /* 54 */                                                                 \
    X(SDL_GetRelativeMouseMode)     /* 55 */                                                                 \
    X(SDL_SetRelativeMouseMode)     /* 56 */                                                                 \
    X(SDL_CreateCursor)             /* 57 */                                                                 \
    X(SDL_CreateColorCursor)        /* 58 */                                                                 \
    X(SDL_CreateSystemCursor)       /* 59 */                                                                 \
    X(SDL_SetCursor)                /* 60 */                                                                 \
    X(SDL_GetCursor)                /* 61 */                                                                 \
    X(SDL_GetDefaultCursor)         /* 62 */                                                                 \
    X(SDL_FreeCursor)               /* 63 */                                                                 \
    X(SDL_ShowCursor)               /* 64 */                                                                 \
    X(SDL_GetKeyboardState)         /* 65 */                                                                 \
    X(SDL_GetModState)              /* 66 */                                                                 \
    X(SDL_GetKeyName)               /* 67 */                                                                 \
    X(SDL_GetScancodeName)          /* 68 */                                                                 \
    X(SDL_GetKeyFromScancode)       /* 69 */                                                                 \
    X(SDL_GetScancodeFromKey)       /* 70 */                                                                 \
    X(SDL_ResetKeyboard)            /* 71 */                                                                 \
    X(SDL_ShowMessageBox)           /* 72 */                                                                 \
    X(SDL_GetKeyboardFocus)         /* 73 */                                                                 \
    X(SDL_GetNumAudioDevices)       /* 74 */                                                                 \
    X(SDL_GetAudioDeviceName)       /* 75 */                                                                 \
    X(SDL_OpenAudioDevice)          /* 76 */                                                                 \
    X(SDL_CloseAudioDevice)         /* 77 */                                                                 \
    X(SDL_PauseAudioDevice)         /* 78 */                                                                 \
    X(SDL_QueueAudio)               /* 79 */                                                                 \
    X(SDL_GetQueuedAudioSize)       /* 80 */                                                                 \
    X(SDL_ClearQueuedAudio)         /* 81 */                                                                 \
    X(SDL_BuildAudioCVT)            /* 82 */                                                                 \
    X(SDL_ConvertAudio)             /* 83 */                                                                 \
    X(SDL_NewAudioStream)           /* 84 */                                                                 \
    X(SDL_AudioStreamPut)           /* 85 */                                                                 \
    X(SDL_AudioStreamGet)           /* 86 */                                                                 \
    X(SDL_AudioStreamAvailable)     /* 87 */                                                                 \
    X(SDL_AudioStreamFlush)         /* 88 */                                                                 \
    X(SDL_AudioStreamClear)         /* 89 */                                                                 \
    X(SDL_FreeAudioStream)          /* 90 */                                                                 \
    X(SDL_GetCurrentAudioDriver)    /* 91 */                                                                 \
    X(SDL_GetAudioDeviceStatus)     /* 92 */                                                                 \
    X(SDL_SetClipboardText)         /* 93 */                                                                 \
    X(SDL_GetClipboardText)         /* 94 */                                                                 \
    X(SDL_HasClipboardText)         /* 95 */                                                                 \
    X(SDL_CreateRGBSurface)         /* 96 */                                                                 \
    X(SDL_FreeSurface)              /* 97 */                                                                 \
    X(SDL_UpperBlitScaled)          /* 98 */                                                                 \
    X(SDL_NumJoysticks)             /* 99 */                                                                 \
    X(SDL_JoystickNameForIndex)     /* 100 */                                                                \
    X(SDL_JoystickOpen)             /* 101 */                                                                \
    X(SDL_JoystickName)             /* 102 */                                                                \
    X(SDL_JoystickNumAxes)          /* 103 */                                                                \
    X(SDL_JoystickNumBalls)         /* 104 */                                                                \
    X(SDL_JoystickNumHats)          /* 105 */                                                                \
    X(SDL_JoystickNumButtons)       /* 106 */                                                                \
    X(SDL_JoystickUpdate)           /* 107 */                                                                \
    X(SDL_JoystickGetAxis)          /* 108 */                                                                \
    X(SDL_JoystickGetHat)           /* 109 */                                                                \
    X(SDL_JoystickGetBall)          /* 110 */                                                                \
    X(SDL_JoystickGetButton)        /* 111 */                                                                \
    X(SDL_JoystickClose)            /* 112 */                                                                \
    X(SDL_GetNumDisplayModes)       /* 113 */                                                                \
    X(SDL_GetDisplayMode)           /* 114 */                                                                \
    X(SDL_GetCurrentDisplayMode)    /* 115 */                                                                \
    X(SDL_GetWindowDisplayMode)     /* 116 */                                                                \
    X(SDL_SetWindowDisplayMode)     /* 117 */                                                                \
    X(SDL_SetWindowGammaRamp)       /* 118 */                                                                \
    X(SDL_StartTextInput)           /* 119 */                                                                \
    X(SDL_IsTextInputActive)        /* 120 */                                                                \
    X(SDL_StopTextInput)            /* 121 */                                                                \
    X(SDL_SetTextInputRect)         /* 122 */                                                                \
    X(SDL_HasScreenKeyboardSupport) /* 123 */                                                                \
    X(SDL_IsScreenKeyboardShown)    /* 124 */                                                                \
    X(SDL_GL_SetAttribute)          /* 125 */                                                                \
    X(SDL_HapticOpen)               /* 126 */                                                                \
    X(SDL_HapticRumbleInit)         /* 127 */                                                                \
    X(SDL_HapticRumblePlay)         /* 128 */                                                                \
    X(SDL_HapticClose)              /* 129 */                                                                \
    X(SDL_GetPowerInfo)             /* 130 */                                                                \
    X(SDL_SetThreadPriority)        /* 131 */                                                                \
    X(SDL_JoystickInstanceID)       /* 132 */

// Each name in VORL0_SDL_FUNCTIONS becomes PLAT_<name>, numbered from 0 in list order. For
// example, PLAT_SDL_Init is 0, PLAT_SDL_ShowMessageBox is 72 and PLAT_SDL_JoystickInstanceID is
// 132, so PLAT_SDL_FUNCTION_COUNT falls out as 133. Inserting or removing a name anywhere but the
// end shifts every later index. The numbered comments in the list and each slot of the table must
// then move with it.
enum PlatSDLFunction_t : int32_t
{
// The X argument for the list: it pastes PLAT_ in front of each function name and a comma after
// it, giving one enumerator per name.
#define VORL0_SDL_INDEX(name) PLAT_##name,
    // Expands to the 133 enumerators in the list's order; the count enumerator after them takes
    // the next value.
    VORL0_SDL_FUNCTIONS(VORL0_SDL_INDEX)
#undef VORL0_SDL_INDEX
        PLAT_SDL_FUNCTION_COUNT
};
// Ties the list's length to the fixed number in the comments on the table and on Plat_GetSDL.
// Adding or dropping a function trips this until the number is changed everywhere.
static_assert(PLAT_SDL_FUNCTION_COUNT == 133, "the table holds 133 functions");

// One slot per enumerator, read by index. The table is shared and handed out as const by
// Plat_GetSDL and Plat_RequireSDL, so callers only read it.
struct PlatSDLTable_t
{
    // The slot for PLAT_<name> holds SDL2's export of that name as an untyped pointer. Its size
    // follows the enum's count, so a longer list grows the array with it.
    void* m_pFunctions[PLAT_SDL_FUNCTION_COUNT];

    // The caller names the function pointer type, since the table keeps no signatures. For
    // example, Get<int (*)(uint32_t)>(PLAT_SDL_Init) yields SDL_Init, whose SDL2 signature is
    // int(Uint32). Calling through a type that does not match the real function is undefined
    // behaviour. index must lie in 0 to 132, because it indexes the array directly.
    template <typename Fn>
    Fn Get(PlatSDLFunction_t index) const
    {
        // A cast from void* to a function pointer is conditionally supported in C++; it is allowed
        // on the platforms this library targets, where both pointers share one size.
        return reinterpret_cast<Fn>(m_pFunctions[index]);
    }
};

// SDL2's message-box records, as SDL_ShowMessageBox reads them.
struct PlatSDLMessageBoxButton_t
{
    // SDL2's button flags: 1 makes the button the default for the return key, 2 the default for
    // the escape key, 0 neither.
    uint32_t m_nFlags;
    // The value SDL_ShowMessageBox writes to its output argument when this button is chosen.
    int32_t m_nButtonId;
    // The button's UTF-8 label; the record only points at it, so the text must stay valid until
    // the box is closed.
    const char* m_pszText;
};

// SDL_ShowMessageBox reads this record straight from memory. The field order, widths and alignment
// must therefore stay exactly those of SDL2's SDL_MessageBoxData, or SDL reads the wrong fields.
struct PlatSDLMessageBoxData_t
{
    // SDL2's box kind: 0x10 error, 0x20 warning, 0x40 information.
    uint32_t m_nFlags;
    // The box's parent window, or null for a box without an owner.
    SDL_Window* m_pWindow;
    // UTF-8 title of the box, borrowed for the call's length.
    const char* m_pszTitle;
    // UTF-8 body text of the box, borrowed for the call's length.
    const char* m_pszMessage;
    // Number of records at m_pButtons; SDL reads exactly this many.
    int32_t m_nButtons;
    // An array of m_nButtons button records, in the order SDL is to lay them out.
    const PlatSDLMessageBoxButton_t* m_pButtons;
    // SDL2's colour scheme record, or null for the system's colours; it is typed void* here, so
    // this header needs no colour record of its own.
    const void* m_pColorScheme;
};

// SDL_GetWindowWMInfo's record: the version asked for, the window system, then its data.
struct PlatSDLWindowInfo_t
{
    // Major version of the SDL headers the caller was built against. As with SDL_VERSION in SDL2,
    // the caller fills these three bytes before calling SDL_GetWindowWMInfo, which checks them.
    uint8_t m_nMajor;
    // Minor version of the SDL headers the caller was built against, set together with m_nMajor
    // and m_nPatch.
    uint8_t m_nMinor;
    // Patch version of the SDL headers the caller was built against, set together with m_nMajor
    // and m_nMinor.
    uint8_t m_nPatch;
    // Set by SDL_GetWindowWMInfo. After the three version bytes it sits at offset 4, as SDL2's
    // enum field does.
    int32_t m_nSubsystem; // 1: Windows
    // Only the member for the reported subsystem holds data. The union's size matches SDL2's
    // 64-byte per-subsystem block, so SDL can fill in any window system's record without writing
    // past this struct.
    union
    {
        // The Windows member of SDL2's block; its three handles are the ones Plat_MessageBox's
        // comment needs for an owner's native window.
        struct
        {
            // The window's native handle (an HWND), used for example as a native message box's
            // owner.
            void* m_hWindow;
            // The window's device context (an HDC).
            void* m_hDeviceContext;
            // The module instance (an HINSTANCE) the window belongs to.
            void* m_hInstance;
        } m_Windows;
        // Fixes the union at 64 bytes whatever member is active; it is never read.
        uint8_t m_Padding[64];
    };
};

// C linkage keeps these three exports unmangled, so they can be looked up by plain name and called
// from C code.
extern "C"
{
    // The table after the one load attempt of the process (made by the first caller; others wait
    // for it), or null when SDL2 or one of the 133 functions is missing.
    VORL0_API const PlatSDLTable_t* Plat_GetSDL();

    // The table when SDL2 is loaded; otherwise "Unable to load SDL2\n" and the fatal exit. It
    // does not load SDL2 itself.
    VORL0_API const PlatSDLTable_t* Plat_RequireSDL();

    // Shows text with an OK button: only logged in test mode; an SDL box when SDL2 is loaded;
    // else the system's box (with owner, its native window, which needs SDL2).
    VORL0_API void Plat_MessageBox(const char* title, const char* text, SDL_Window* owner);
}
