// The library's start-up rows: each module's static initialisers as functions, which the start-up
// sequence (vorl0/startup.cpp) calls in the order of its table. Each registers its at-exit thunk,
// when it has one, through Startup_AtExit.
#pragma once

// Thread set-up (threadtools_thread, threadtools, cpu).
void ThreadTable_StaticInit();
void ThreadIdLock_StaticInit();
void ThreadIdHook_StaticInit();
void SpewDetailedCpuInfo_StaticInit();
void MainThreadId_StaticInit();
void ThreadRecursiveMutex_StaticInit();
void MainThreadRecord_StaticInit();

// Budget groups (profiler).
void Profiler_StaticInit();

// Platform (platform, minidump, convert_escape).
void ConsoleControlHandler_StaticInit();
void GameRoot_StaticInit();
void AppVerifier_StaticInit();
void DumpCommentBuffer_StaticInit();
void CStringConversion_StaticInit();
void JSONConversion_StaticInit();

// Assertions (assert, assert_ignore).
void AssertListenerMutex_StaticInit();
void AssertGlobals_StaticInit();
void ClearAssertState_StaticInit();

// CPU information, command line, logging system.
void CpuInfo_StaticInit();
void CommandLine_StaticInit();
void LoggingSystem_StaticInit();

// Modules and wide paths (stacktools, platform_widepath, platform_modules).
void DbgHelpLock_StaticInit();
void WidePathBufferList_StaticInit();
void ModuleRegistry_StaticInit();
void PsapiHolder_StaticInit();

// Fibers (fibertools, fibertools_stack).
void FiberRecordHook_StaticInit();
void FiberPoolState_StaticInit();
void FiberJobPool_StaticInit();
void SpareFiberRecord_StaticInit();
void FiberThreadStateStatic_StaticInit();
void FiberStackHook_StaticInit();

// Event tracing (platform_eventtracing).
void EtwProviders_StaticInit();

// Jobs, thread pool, scheduled functions and memory pools (jobthread, mempool).
void PooledStdFunctionJobPool_StaticInit();
void CompletionEventPool_StaticInit();
void ExecMultiWorkerJobPool_StaticInit();
void SerialJobExecutorPool_StaticInit();
void GlobalThreadPool_StaticInit();
void AsyncScheduledFunctionManager_StaticInit();
void GlobalMemoryPool_StaticInit();
void MemoryPoolTable_StaticInit();
