// A console reporter that keeps each benchmark's result (the median when repeated) so that a
// program can print ours/peer ratios at the end, each on a line of its own.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class CRatioReporter : public benchmark::ConsoleReporter
{
public:
    CRatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            m_Time[run.run_name.str()] = run.GetAdjustedRealTime();
            const auto found = run.counters.find("bytes_per_second");
            if (found != run.counters.end())
                m_Speed[run.run_name.str()] = found->second.value;
        }
    }

    // ours' bytes per second over the peer's.
    void PrintSpeedRatio(const char* ours, const char* peer, const char* label) const
    {
        PrintRatio(m_Speed, ours, peer, label);
    }

    // ours' time per iteration over the peer's.
    void PrintTimeRatio(const char* ours, const char* peer, const char* label) const
    {
        PrintRatio(m_Time, ours, peer, label);
    }

private:
    static void PrintRatio(const std::map<std::string, double>& values, const char* ours, const char* peer,
                           const char* label)
    {
        const auto a = values.find(ours);
        const auto b = values.find(peer);
        if (a != values.end() && b != values.end() && b->second > 0)
            std::printf("ratio %s: %.2f\n", label, a->second / b->second);
    }

    std::map<std::string, double> m_Time;
    std::map<std::string, double> m_Speed;
};
