// The logging system beside spdlog: the disabled-channel check against spdlog's call below its
// level, and an enabled message to a listener that drops it against spdlog's null sink behind its
// sink mutex, on one thread and on four. Each pair's ratio (ours / spdlog) is printed on its own
// line at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bench_report.h"
#include "vorl0/logging.h"

#if defined(VORL0_HAVE_SPDLOG)
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#endif

namespace
{

class CNullListener : public ILoggingListener
{
public:
    void Log(const LogMessageContext_t*, const char* text) override { benchmark::DoNotOptimize(text); }
    void Flush() override {}
    void OnChannelRegistered(LogChannelId_t) override {}
    void ReservedHook3() override {}
    void ReservedHook4() override {}
};

class CContinuePolicy : public ILoggingResponsePolicy
{
public:
    LogResponse_t OnLog(const LogMessageContext_t*) override { return LR_CONTINUE; }
};

// A channel of the process's system whose stack 0 drops every message.
LogChannelId_t BenchChannel()
{
    static const LogChannelId_t s_Channel = []
    {
        static CNullListener s_Listener;
        static CContinuePolicy s_Policy;
        ILoggingListener* listener = &s_Listener;
        Logging_GetSystem()->SetListenerStack(0, &listener, 1, &s_Policy);
        return Logging_RegisterChannel("Bench", nullptr, 0, 2, LOG_COLOR_UNSPECIFIED);
    }();
    return s_Channel;
}

void BM_Logging_DisabledCheck(benchmark::State& state)
{
    const LogChannelId_t channel = BenchChannel();
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(channel);
        benchmark::DoNotOptimize(Logging_IsChannelEnabled(channel, LS_DETAILED));
    }
}
BENCHMARK(BM_Logging_DisabledCheck);

void BM_Logging_NullListener(benchmark::State& state)
{
    const LogChannelId_t channel = BenchChannel();
    int frame = 0;
    for (auto _ : state)
        Logging_Log(channel, LS_MESSAGE, nullptr, "frame %d took %d us\n", ++frame, 42);
}
BENCHMARK(BM_Logging_NullListener);
BENCHMARK(BM_Logging_NullListener)->Threads(4)->UseRealTime();

// The same road without formatting: what the system adds to the formatter's share.
void BM_Logging_NullListenerUnformatted(benchmark::State& state)
{
    const LogChannelId_t channel = BenchChannel();
    CLoggingSystem* system = Logging_GetSystem();
    for (auto _ : state)
        system->LogDirect(channel, LS_MESSAGE, nullptr, 0, LOG_COLOR_UNSPECIFIED, "frame 1 took 42 us\n",
                          nullptr);
}
BENCHMARK(BM_Logging_NullListenerUnformatted);
BENCHMARK(BM_Logging_NullListenerUnformatted)->Threads(4)->UseRealTime();

#if defined(VORL0_HAVE_SPDLOG)
// spdlog's null_sink_mt is null_sink<null_mutex>: it takes no lock at all, so its messages are
// not serialised as our listeners' are. The sink that drops messages behind the sink mutex every
// other spdlog _mt sink takes is the like-for-like peer; the lock-free one is measured beside it.
spdlog::logger InfoLogger(const char* name, spdlog::sink_ptr sink)
{
    spdlog::logger logger(name, std::move(sink));
    logger.set_level(spdlog::level::info);
    return logger;
}

spdlog::logger& NullLogger()
{
    static spdlog::logger s_Logger =
        InfoLogger("null", std::make_shared<spdlog::sinks::null_sink<std::mutex>>());
    return s_Logger;
}

spdlog::logger& UnlockedNullLogger()
{
    static spdlog::logger s_Logger =
        InfoLogger("null-unlocked", std::make_shared<spdlog::sinks::null_sink_mt>());
    return s_Logger;
}

void BM_Spdlog_DisabledCall(benchmark::State& state)
{
    spdlog::logger& logger = NullLogger();
    int frame = 0;
    for (auto _ : state)
        logger.debug("frame {} took {} us", ++frame, 42);
}
BENCHMARK(BM_Spdlog_DisabledCall);

void LogFrames(benchmark::State& state, spdlog::logger& logger)
{
    int frame = 0;
    for (auto _ : state)
        logger.info("frame {} took {} us", ++frame, 42);
}

void BM_Spdlog_NullSink(benchmark::State& state)
{
    LogFrames(state, NullLogger());
}
BENCHMARK(BM_Spdlog_NullSink);
BENCHMARK(BM_Spdlog_NullSink)->Threads(4)->UseRealTime();

void BM_Spdlog_NullSinkUnlocked(benchmark::State& state)
{
    LogFrames(state, UnlockedNullLogger());
}
BENCHMARK(BM_Spdlog_NullSinkUnlocked);
BENCHMARK(BM_Spdlog_NullSinkUnlocked)->Threads(4)->UseRealTime();
#endif

} // namespace

int main(int argc, char** argv)
{
    // The disabled check's own target is absolute (at most 1 ns); its line shows the ratio only.
    return RunBenchmarksWithRatios(
        argc, argv,
        {
            {"disabled-channel check vs spdlog below its level", "BM_Logging_DisabledCheck",
             "BM_Spdlog_DisabledCall", EBetter::Lower, 0},
            {"enabled message, null listener vs locked null sink", "BM_Logging_NullListener",
             "BM_Spdlog_NullSink", EBetter::Lower, 1.0},
            {"enabled message, 4 threads, null listener vs locked null sink",
             "BM_Logging_NullListener/real_time/threads:4", "BM_Spdlog_NullSink/real_time/threads:4",
             EBetter::Lower, 1.0},
        });
}
