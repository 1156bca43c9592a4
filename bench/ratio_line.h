// One line per pair of measurements taken in the same run, to be read at a glance: the ratio
// ours/peer and, where there is one, whether it meets its target.
#pragma once

#include <cstdio>

enum class EBetter
{
    Higher, // throughput: ours/peer should be at least the target
    Lower,  // time: ours/peer should be at most the target
};

// target 0: no target, only the ratio.
inline void PrintRatioLine(const char* label, const char* quantity, double ratio, double target,
                           EBetter better)
{
    if (target <= 0)
    {
        std::printf("ratio %s: ours/peer %s %.2fx\n", label, quantity, ratio);
        return;
    }
    const bool met = better == EBetter::Higher ? ratio >= target : ratio <= target;
    std::printf("ratio %s: ours/peer %s %.2fx (target %s %.2fx: %s)\n", label, quantity, ratio,
                better == EBetter::Higher ? ">=" : "<=", target, met ? "met" : "NOT met");
}
