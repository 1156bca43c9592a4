// The launcher's ordered global, its handlers for the runtime's fatal errors, and what the
// executable exports: a small build-property query and two words for hybrid-graphics drivers.
#pragma once

#include <cstdint>

#include "vorl0/orderedstatic.h"

#if defined(_WIN32)
#define LAUNCHER_EXPORT __declspec(dllexport)
#else
#define LAUNCHER_EXPORT __attribute__((visibility("default")))
#endif

// Holds no data. Building it builds the core singletons and installs the two handlers below.
struct LauncherGlobal_t
{
};

struct LauncherGlobalPolicy
{
    static void Resolve(COrderedStatic<LauncherGlobal_t, LauncherGlobalPolicy>& self,
                        OrderedStaticCallback_t** list);
};

extern COrderedStatic<LauncherGlobal_t, LauncherGlobalPolicy> LauncherOrderedGlobal;

// The launcher's static initialiser, second in the start-up order: the static-initialiser steps
// on LauncherOrderedGlobal, with its at-exit thunk.
void Launcher_StaticInit();

void Launcher_PureCallHandler();
void Launcher_InvalidParameterHandler(const char16_t* expression, const char16_t* function,
                                      const char16_t* file, uint32_t line, uintptr_t reserved);

// Breaks into an attached debugger and returns to the runtime; otherwise offers the record to the
// crash-report hook and ends the process with code 1.
void Launcher_FatalCrtError(const char* text);

enum BinaryPropertyKind_t : int32_t
{
    BINARY_PROPERTY_STRING = 0,
    BINARY_PROPERTY_INTEGER = 1,
};

struct BinaryPropertyValue_t
{
    uint64_t m_nValue; // a static, terminated string's address, or the integer
    int32_t m_nKind;   // BinaryPropertyKind_t
};

// 1 with both fields of out written when the id is known; else 0 with out untouched.
extern "C" LAUNCHER_EXPORT int BinaryProperties_GetValue(int id, BinaryPropertyValue_t* out);

// Ask the drivers of hybrid graphics for the high-performance GPU; fixed at 1.
extern "C" LAUNCHER_EXPORT int32_t NvOptimusEnablement;
extern "C" LAUNCHER_EXPORT int32_t AmdPowerXpressRequestHighPerformance;
