// UTF-8 <-> UTF-16 on Windows beside the calls a user would pick there, MultiByteToWideChar and
// WideCharToMultiByte (CP_UTF8, through the OS layer), on the texts of bench_text. Google
// Benchmark has no mingw build here, so each conversion is timed as the best of several runs;
// ./dev bench runs this under wine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_texts.h"
#include "bench/ratio_line.h"
#include "vorl0/convert_utf.h"
#include "vorl0/os/os.h"
#include "vorl0/utf.h"

namespace
{

// Seconds per call: the best of 9 runs of about 20 ms each.
template <typename Call>
double BestSecondsPerCall(Call&& call)
{
    using Clock = std::chrono::steady_clock;
    int calls = 1;
    for (;;)
    {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < calls; ++i)
            call();
        if (Clock::now() - start > std::chrono::milliseconds(20))
            break;
        calls *= 2;
    }
    double best = 1e30;
    for (int run = 0; run < 9; ++run)
    {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < calls; ++i)
            call();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / calls);
    }
    return best;
}

volatile int g_nSink;

void Compare(const char* label, double ours, double peer, double target)
{
    std::printf("%-58s ours %9.1f us  peer %9.1f us\n", label, ours * 1e6, peer * 1e6);
    PrintRatioLine(label, "throughput", peer / ours, target, EBetter::Higher);
}

} // namespace

int main()
{
    std::printf(
        "UTF conversion vs MultiByteToWideChar / WideCharToMultiByte, best of 9 runs; AVX-512 road %s\n",
        Utf_WideKernelsInUse() ? "available" : "not available");
    for (const bool mixed : {false, true})
    {
        const std::string text = MakeBenchText(mixed);
        std::vector<char16_t> wide(text.size() + 1);
        const auto wideBytes = static_cast<int32_t>(wide.size() * 2);
        Str_UTF8ToUTF16(text.c_str(), wide.data(), wideBytes, 2);
        const int32_t codePoints = CountCodePoints(wide.data());
        std::vector<char16_t> out16(wide.size());
        std::vector<char> out8(text.size() + 1);

        // Both sides must give the same text, or the comparison means nothing.
        std::vector<char16_t> peer16(wide.size());
        std::vector<char> peer8(out8.size());
        os::Utf8ToUtf16(text.c_str(), peer16.data(), static_cast<int>(peer16.size()));
        os::Utf16ToUtf8(wide.data(), peer8.data(), static_cast<int>(peer8.size()));
        Str_UTF16ToUTF8Impl(wide.data(), codePoints, out8.data(), static_cast<int32_t>(out8.size()), 2);
        if (peer16 != wide || peer8 != out8)
            std::printf("warning: the peer's text differs from ours\n");

        const char* name = mixed ? "mixed" : "ASCII";
        const double target = mixed ? 1.0 : 2.0;
        for (const bool wideRoad : {true, false})
        {
            Utf_UseWideKernels(wideRoad);
            const double ours8 = BestSecondsPerCall(
                [&] { g_nSink = Str_UTF8ToUTF16(text.c_str(), out16.data(), wideBytes, 2); });
            const double peer8to16 = BestSecondsPerCall(
                [&]
                { g_nSink = os::Utf8ToUtf16(text.c_str(), out16.data(), static_cast<int>(out16.size())); });
            const double ours16 = BestSecondsPerCall(
                [&]
                {
                    g_nSink = Str_UTF16ToUTF8Impl(wide.data(), codePoints, out8.data(),
                                                  static_cast<int32_t>(out8.size()), 2);
                });
            const double peer16to8 = BestSecondsPerCall(
                [&] { g_nSink = os::Utf16ToUtf8(wide.data(), out8.data(), static_cast<int>(out8.size())); });
            const std::string road = wideRoad ? "" : ", without AVX-512";
            Compare(("UTF-8 -> UTF-16, " + std::string(name) + road + ", vs MultiByteToWideChar").c_str(),
                    ours8, peer8to16, wideRoad ? target : 0);
            Compare(("UTF-16 -> UTF-8, " + std::string(name) + road + ", vs WideCharToMultiByte").c_str(),
                    ours16, peer16to8, wideRoad ? target : 0);
        }
        Utf_UseWideKernels(true);
    }
    return 0;
}
