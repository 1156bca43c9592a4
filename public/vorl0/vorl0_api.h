// Export macro of the core module. The static copy linked into the launcher exports nothing;
// engine modules that link against the core module import from it.
#pragma once

#if defined(VORL0_BUILDING_MODULE)
#if defined(_WIN32)
#define VORL0_API __declspec(dllexport)
#else
#define VORL0_API __attribute__((visibility("default")))
#endif
#elif defined(VORL0_IMPORTING_MODULE)
#if defined(_WIN32)
#define VORL0_API __declspec(dllimport)
#else
#define VORL0_API __attribute__((visibility("default")))
#endif
#else
#define VORL0_API
#endif

#if defined(__GNUC__)
#define VORL0_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VORL0_PRINTF(fmt, args)
#endif
