// UTF-8 <-> UTF-16 on Windows beside the calls a user would pick there, MultiByteToWideChar and
// WideCharToMultiByte (CP_UTF8, through the OS layer), on the texts of bench_text, long and
// short. Google Benchmark has no mingw build here, so each conversion is timed as the best of
// several runs; ./dev bench runs this under wine.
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

// Our conversions and the Windows calls on one text, both ways, on the road taken now.
void CompareOn(const std::string& text, const std::string& what, double target8to16, double target16to8)
{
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

    const double ours8 =
        BestSecondsPerCall([&] { g_nSink = Str_UTF8ToUTF16(text.c_str(), out16.data(), wideBytes, 2); });
    const double peer8to16 = BestSecondsPerCall(
        [&] { g_nSink = os::Utf8ToUtf16(text.c_str(), out16.data(), static_cast<int>(out16.size())); });
    const double ours16 = BestSecondsPerCall(
        [&]
        {
            g_nSink = Str_UTF16ToUTF8Impl(wide.data(), codePoints, out8.data(),
                                          static_cast<int32_t>(out8.size()), 2);
        });
    const double peer16to8 = BestSecondsPerCall(
        [&] { g_nSink = os::Utf16ToUtf8(wide.data(), out8.data(), static_cast<int>(out8.size())); });
    Compare(("UTF-8 -> UTF-16, " + what + ", vs MultiByteToWideChar").c_str(), ours8, peer8to16, target8to16);
    Compare(("UTF-16 -> UTF-8, " + what + ", vs WideCharToMultiByte").c_str(), ours16, peer16to8,
            target16to8);
}

} // namespace

int main()
{
    CheckBenchTexts();
    const char* roadNames[] = {"SSE2", "AVX2", "AVX-512"};
    std::printf(
        "UTF conversion vs MultiByteToWideChar / WideCharToMultiByte, best of 9 runs; widest road %s\n",
        roadNames[static_cast<int>(Utf_RoadInUse())]);
    // The roads of processors with AVX-512 and of those with AVX2 only, as far as this one has them.
    for (const EUtfRoad road : {EUtfRoad::Avx512, EUtfRoad::Avx2})
    {
        Utf_LimitRoad(road);
        const std::string onRoad = road == EUtfRoad::Avx512 ? "" : ", without AVX-512";
        for (int text = 0; text < static_cast<int>(EBenchText::Count); ++text)
        {
            const bool ascii = static_cast<EBenchText>(text) == EBenchText::Ascii;
            CompareOn(MakeBenchText(static_cast<EBenchText>(text)), kBenchTextNames[text] + onRoad, 2.0,
                      ascii ? 2.0 : 1.5);
        }
        for (const bool mixed : {false, true})
        {
            const std::string name = mixed ? "mixed" : "ASCII";
            // Short strings, per call: a name, a path, a long path.
            for (const size_t length : {size_t{16}, size_t{64}, size_t{260}})
                CompareOn(MakeShortText(mixed, length),
                          std::to_string(length) + " bytes " + name + onRoad + ", per call", 1.0, 1.0);
        }
    }
    Utf_LimitRoad(EUtfRoad::Avx512);
    return 0;
}
