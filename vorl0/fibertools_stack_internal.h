// The stack-switch routines and the trampoline: assembly, kept inside the module that carries
// them, for the fiber module and the tests that drive the switches directly.
#pragma once

#include <cstdint>

#include "vorl0/fibertools_stack.h"

extern "C"
{
    // Runs fn(arg) as the first frame of stack; returns fn's result, or the value passed by a later
    // Fiber_SwitchContext that resumes the frame stored in *outFrame (outFrame may be null). The
    // stack must hold the header and fn's frames.
    uint64_t Fiber_CallOnStack(const FiberStackDesc_t* stack, FiberStackFunc_t fn, void* arg,
                               FiberContextFrame_t** outFrame);

    // Saves the current context in a new frame (stored in *outFrame when given) and resumes target,
    // whose pending call returns value; returns the value passed when something resumes this frame.
    // target must be a frame that a switch built and that nobody has resumed since.
    uint64_t Fiber_SwitchContext(FiberContextFrame_t* target, FiberContextFrame_t** outFrame, uint64_t value);

    // The first frame on a new stack: calls fn(arg). On win64 its unwind information names
    // Fiber_EntryExceptionFilter as the exception handler; on the host an exception that leaves fn
    // ends the process.
    uint64_t Fiber_StackTrampoline(FiberStackFunc_t fn, void* arg);
}
