// UTF-8/UTF-16 conversion and CBufferString building, each beside a peer doing the same work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_report.h"
#include "bench_texts.h"
#include "vorl0/bufferstring.h"
#include "vorl0/convert_utf.h"
#include "vorl0/utf.h"

#if defined(VORL0_HAVE_ICU)
#include <unicode/ustring.h>
#endif

namespace
{

// Arg 0 picks the text (0 ASCII, 1 mixed); arg 1 set takes the road of processors without
// AVX-512.
void LabelText(benchmark::State& state)
{
    std::string label = state.range(0) ? "mixed" : "ascii";
    if (state.range(1))
        label += ", without AVX-512";
    state.SetLabel(label);
    Utf_UseWideKernels(true);
}

void BM_Utf8ToUtf16(benchmark::State& state)
{
    Utf_UseWideKernels(state.range(1) == 0);
    const std::string text = MakeBenchText(state.range(0) != 0);
    std::vector<char16_t> out(text.size() + 1);
    const auto bytes = static_cast<int32_t>(out.size() * sizeof(char16_t));
    for (auto _ : state)
    {
        const int32_t written = Str_UTF8ToUTF16(text.c_str(), out.data(), bytes, 2);
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    LabelText(state);
}
BENCHMARK(BM_Utf8ToUtf16)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

void BM_Utf16ToUtf8(benchmark::State& state)
{
    Utf_UseWideKernels(state.range(1) == 0);
    const std::string text = MakeBenchText(state.range(0) != 0);
    std::vector<char16_t> wide(text.size() + 1);
    Str_UTF8ToUTF16(text.c_str(), wide.data(), static_cast<int32_t>(wide.size() * 2), 2);
    const int32_t codePoints = CountCodePoints(wide.data());
    std::vector<char> out(text.size() + 1);
    for (auto _ : state)
    {
        const int32_t written =
            Str_UTF16ToUTF8Impl(wide.data(), codePoints, out.data(), static_cast<int32_t>(out.size()), 2);
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    LabelText(state);
}
BENCHMARK(BM_Utf16ToUtf8)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

#if defined(VORL0_HAVE_ICU)
void BM_Icu_Utf8ToUtf16(benchmark::State& state)
{
    const std::string text = MakeBenchText(state.range(0) != 0);
    std::vector<UChar> out(text.size() + 1);
    for (auto _ : state)
    {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.c_str(),
                      static_cast<int32_t>(text.size()), &status);
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(state.range(0) ? "mixed" : "ascii");
}
BENCHMARK(BM_Icu_Utf8ToUtf16)->Arg(0)->Arg(1);

void BM_Icu_Utf16ToUtf8(benchmark::State& state)
{
    const std::string text = MakeBenchText(state.range(0) != 0);
    std::vector<UChar> wide(text.size() + 1);
    UErrorCode status = U_ZERO_ERROR;
    int32_t wideLength = 0;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wideLength, text.c_str(),
                  static_cast<int32_t>(text.size()), &status);
    std::vector<char> out(text.size() + 1);
    for (auto _ : state)
    {
        UErrorCode s = U_ZERO_ERROR;
        int32_t length = 0;
        u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, wide.data(), wideLength, &s);
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(state.range(0) ? "mixed" : "ascii");
}
BENCHMARK(BM_Icu_Utf16ToUtf8)->Arg(0)->Arg(1);
#endif

// Builds a path-like text of about 1 KB from short pieces, as the platform layer does.
void BM_BufferString_Append(benchmark::State& state)
{
    for (auto _ : state)
    {
        CBufferString s;
        for (int i = 0; i < 64; ++i)
            s.Append("segment_name\\");
        benchmark::DoNotOptimize(s.Get());
    }
}
BENCHMARK(BM_BufferString_Append);

void BM_StdString_Append(benchmark::State& state)
{
    for (auto _ : state)
    {
        std::string s;
        for (int i = 0; i < 64; ++i)
            s.append("segment_name\\");
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_StdString_Append);

void BM_BufferString_Format(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
    {
        CBufferStringN<200> s;
        s.Format("%s\\%s_%d.%s", "C:\\games\\vesh", "texture", ++i, "tex");
        benchmark::DoNotOptimize(s.Get());
    }
}
BENCHMARK(BM_BufferString_Format);

void BM_StdString_Format(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
    {
        std::string s(200, '\0');
        const int n =
            std::snprintf(s.data(), s.size(), "%s\\%s_%d.%s", "C:\\games\\vesh", "texture", ++i, "tex");
        s.resize(static_cast<size_t>(n));
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_StdString_Format);

} // namespace

int main(int argc, char** argv)
{
    return RunBenchmarksWithRatios(argc, argv,
                                   {
                                       {"UTF-8 -> UTF-16, ASCII, vs ICU", "BM_Utf8ToUtf16/0/0",
                                        "BM_Icu_Utf8ToUtf16/0", EBetter::Higher, 4.0},
                                       {"UTF-8 -> UTF-16, mixed, vs ICU", "BM_Utf8ToUtf16/1/0",
                                        "BM_Icu_Utf8ToUtf16/1", EBetter::Higher, 1.3},
                                       {"UTF-16 -> UTF-8, ASCII, vs ICU", "BM_Utf16ToUtf8/0/0",
                                        "BM_Icu_Utf16ToUtf8/0", EBetter::Higher, 3.0},
                                       {"UTF-16 -> UTF-8, mixed, vs ICU", "BM_Utf16ToUtf8/1/0",
                                        "BM_Icu_Utf16ToUtf8/1", EBetter::Higher, 1.0},
                                       {"UTF-8 -> UTF-16, ASCII, without AVX-512, vs ICU",
                                        "BM_Utf8ToUtf16/0/1", "BM_Icu_Utf8ToUtf16/0", EBetter::Higher, 0},
                                       {"UTF-8 -> UTF-16, mixed, without AVX-512, vs ICU",
                                        "BM_Utf8ToUtf16/1/1", "BM_Icu_Utf8ToUtf16/1", EBetter::Higher, 0},
                                       {"UTF-16 -> UTF-8, ASCII, without AVX-512, vs ICU",
                                        "BM_Utf16ToUtf8/0/1", "BM_Icu_Utf16ToUtf8/0", EBetter::Higher, 0},
                                       {"UTF-16 -> UTF-8, mixed, without AVX-512, vs ICU",
                                        "BM_Utf16ToUtf8/1/1", "BM_Icu_Utf16ToUtf8/1", EBetter::Higher, 0},
                                       {"CBufferString::Format vs snprintf into std::string",
                                        "BM_BufferString_Format", "BM_StdString_Format", EBetter::Lower, 1.0},
                                       {"CBufferString::Append vs std::string::append",
                                        "BM_BufferString_Append", "BM_StdString_Append", EBetter::Lower, 0},
                                   });
}
