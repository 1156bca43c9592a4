// UTF-8/UTF-16 conversion and CBufferString building, each beside a peer doing the same work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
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

// Arg 0 picks the text (an EBenchText for the long ones; for short strings 0 ASCII, 1 mixed);
// arg 1 the widest road taken (0 SSE2, 1 AVX2, 2 AVX-512, as far as the processor has them).
void TakeRoad(benchmark::State& state)
{
    // Arg 1 is cast straight to EUtfRoad, so the values 0, 1 and 2 named above must follow the
    // order of that enum; Utf_LimitRoad only caps the road, and a processor without the wider
    // units keeps a narrower one.
    Utf_LimitRoad(static_cast<EUtfRoad>(state.range(1)));
}

const char* TextName(benchmark::State& state)
{
    // Valid only for the long-text benchmarks, where arg 0 runs over kTexts and so stays inside
    // kBenchTextNames.
    return kBenchTextNames[state.range(0)];
}

const char* ShortTextName(benchmark::State& state)
{
    return state.range(0) ? "mixed" : "ASCII";
}

// Runs after the timed loop. The label shows Utf_RoadInUse, the road actually taken under the cap,
// which is why it can read AVX2 for arg 2. It then lifts the cap back to AVX-512, so the ICU and
// CBufferString benchmarks, which never call TakeRoad, do not inherit a narrower road.
void LabelText(benchmark::State& state, const char* name)
{
    const char* roads[] = {"SSE2", "AVX2", "AVX-512"};
    std::string label = name;
    label += ", ";
    label += roads[static_cast<int>(Utf_RoadInUse())];
    state.SetLabel(label);
    Utf_LimitRoad(EUtfRoad::Avx512);
}

void Utf8ToUtf16(benchmark::State& state, const std::string& text, const char* name)
{
    TakeRoad(state);
    // Each UTF-8 byte yields at most one UTF-16 unit: a 4-byte sequence gives a surrogate pair of
    // 2 units. So text.size() units plus a terminator always fit. bytes is that capacity in bytes;
    // for a 65536-byte text it is 65537 × 2 = 131074.
    std::vector<char16_t> out(text.size() + 1);
    const auto bytes = static_cast<int32_t>(out.size() * sizeof(char16_t));
    for (auto _ : state)
    {
        const int32_t written = Str_UTF8ToUTF16(text.c_str(), out.data(), bytes, 2);
        // DoNotOptimize on the result and ClobberMemory on the output keep the compiler from
        // dropping the call or its stores.
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    // Both directions and ICU count the UTF-8 length as bytes processed, so bytes_per_second
    // compares per the same input whichever way the text goes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    LabelText(state, name);
}

void Utf16ToUtf8(benchmark::State& state, const std::string& text, const char* name)
{
    TakeRoad(state);
    std::vector<char16_t> wide(text.size() + 1);
    // The UTF-16 input is made once, outside the timing, with the road already capped by TakeRoad.
    Str_UTF8ToUTF16(text.c_str(), wide.data(), static_cast<int32_t>(wide.size() * 2), 2);
    // Str_UTF16ToUTF8Impl takes the code-point count as an argument; counting here keeps that walk
    // out of the timed loop.
    const int32_t codePoints = CountCodePoints(wide.data());
    // Converting back gives exactly the original UTF-8, so its length plus a terminator is enough.
    std::vector<char> out(text.size() + 1);
    for (auto _ : state)
    {
        const int32_t written =
            Str_UTF16ToUTF8Impl(wide.data(), codePoints, out.data(), static_cast<int32_t>(out.size()), 2);
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    LabelText(state, name);
}

// Shared by the registrations and by Pairs, so the argument values in the benchmark names and in
// the pairs agree.
const std::vector<int64_t> kTexts =
    benchmark::CreateDenseRange(0, static_cast<int>(EBenchText::Count) - 1, 1);

void BM_Utf8ToUtf16(benchmark::State& state)
{
    Utf8ToUtf16(state, MakeBenchText(static_cast<EBenchText>(state.range(0))), TextName(state));
}
// Names come out as BM_Utf8ToUtf16/<text>/<road>, for example BM_Utf8ToUtf16/1/2 for Cyrillic on
// the widest road.
BENCHMARK(BM_Utf8ToUtf16)->ArgsProduct({kTexts, {2, 1, 0}});

void BM_Utf16ToUtf8(benchmark::State& state)
{
    Utf16ToUtf8(state, MakeBenchText(static_cast<EBenchText>(state.range(0))), TextName(state));
}
BENCHMARK(BM_Utf16ToUtf8)->ArgsProduct({kTexts, {2, 1, 0}});

// Short strings, per call: arg 2 is the length in bytes of the UTF-8 text.
void BM_Utf8ToUtf16Short(benchmark::State& state)
{
    // Argument order is mixed, road, length, so a name reads BM_Utf8ToUtf16Short/1/2/64.
    Utf8ToUtf16(state, MakeShortText(state.range(0) != 0, static_cast<size_t>(state.range(2))),
                ShortTextName(state));
}
BENCHMARK(BM_Utf8ToUtf16Short)->ArgsProduct({{0, 1}, {2, 1}, {16, 64, 260}});

void BM_Utf16ToUtf8Short(benchmark::State& state)
{
    Utf16ToUtf8(state, MakeShortText(state.range(0) != 0, static_cast<size_t>(state.range(2))),
                ShortTextName(state));
}
BENCHMARK(BM_Utf16ToUtf8Short)->ArgsProduct({{0, 1}, {2, 1}, {16, 64, 260}});

#if defined(VORL0_HAVE_ICU)
void IcuUtf8ToUtf16(benchmark::State& state, const std::string& text, const char* name)
{
    // Sized in UChars, because u_strFromUTF8 takes its capacity in units, not bytes.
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
    state.SetLabel(name);
}

void IcuUtf16ToUtf8(benchmark::State& state, const std::string& text, const char* name)
{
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
        // wideLength, from the conversion before the loop, is passed as the source length, so ICU
        // does not search for the terminator.
        u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, wide.data(), wideLength, &s);
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(name);
}

void BM_Icu_Utf8ToUtf16(benchmark::State& state)
{
    IcuUtf8ToUtf16(state, MakeBenchText(static_cast<EBenchText>(state.range(0))), TextName(state));
}
BENCHMARK(BM_Icu_Utf8ToUtf16)->ArgsProduct({kTexts});

void BM_Icu_Utf16ToUtf8(benchmark::State& state)
{
    IcuUtf16ToUtf8(state, MakeBenchText(static_cast<EBenchText>(state.range(0))), TextName(state));
}
BENCHMARK(BM_Icu_Utf16ToUtf8)->ArgsProduct({kTexts});

// ICU is told the length of the text; ours finds its end.
void BM_Icu_Utf8ToUtf16Short(benchmark::State& state)
{
    // Without a road argument the length is arg 1, so names read BM_Icu_Utf8ToUtf16Short/0/16.
    IcuUtf8ToUtf16(state, MakeShortText(state.range(0) != 0, static_cast<size_t>(state.range(1))),
                   ShortTextName(state));
}
BENCHMARK(BM_Icu_Utf8ToUtf16Short)->ArgsProduct({{0, 1}, {16, 64, 260}});

void BM_Icu_Utf16ToUtf8Short(benchmark::State& state)
{
    IcuUtf16ToUtf8(state, MakeShortText(state.range(0) != 0, static_cast<size_t>(state.range(1))),
                   ShortTextName(state));
}
BENCHMARK(BM_Icu_Utf16ToUtf8Short)->ArgsProduct({{0, 1}, {16, 64, 260}});
#endif

// Builds a path-like text of about 1 KB from short pieces, as the platform layer does.
void BM_BufferString_Append(benchmark::State& state)
{
    for (auto _ : state)
    {
        // A fresh string each iteration, so its growth and allocations are part of the timing: 64
        // pieces of 13 bytes give 832 bytes.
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
        // ++i changes the number on every call, so the work cannot be folded into a constant.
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
        // 200 bytes, matching the fixed size of CBufferStringN<200>; resize then trims to the
        // length snprintf reports.
        std::string s(200, '\0');
        const int n =
            std::snprintf(s.data(), s.size(), "%s\\%s_%d.%s", "C:\\games\\vesh", "texture", ++i, "tex");
        s.resize(static_cast<size_t>(n));
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_StdString_Format);

// The pairs: every road against ICU, long texts and short strings.
std::vector<BenchPair_t> Pairs()
{
    static std::deque<std::string> s_Names; // the pairs point into these; a deque never moves them
    std::vector<BenchPair_t> pairs;
    // Each string is pushed and its c_str taken at once. The deque keeps earlier elements in
    // place, and being static it outlives the reporter that reads the pointers.
    const auto add = [&pairs](std::string label, std::string ours, std::string peer, double target)
    {
        s_Names.push_back(std::move(label));
        const char* l = s_Names.back().c_str();
        s_Names.push_back(std::move(ours));
        const char* o = s_Names.back().c_str();
        s_Names.push_back(std::move(peer));
        pairs.push_back({l, o, s_Names.back().c_str(), EBetter::Higher, target});
    };
    const char* roads[] = {"SSE2 road", "without AVX-512", "with AVX-512"};
    for (const bool toUtf16 : {true, false})
    {
        const std::string direction = toUtf16 ? "UTF-8 -> UTF-16" : "UTF-16 -> UTF-8";
        const std::string ours = toUtf16 ? "BM_Utf8ToUtf16" : "BM_Utf16ToUtf8";
        const std::string peer = toUtf16 ? "BM_Icu_Utf8ToUtf16" : "BM_Icu_Utf16ToUtf8";
        for (const int road : {2, 1, 0})
        {
            for (const int64_t text : kTexts)
            {
                const bool ascii = static_cast<EBenchText>(text) == EBenchText::Ascii;
                // The SSE2 road gets no target. On wider roads the ASCII text must reach 10 times
                // ICU's throughput and the other texts must at least match it (1.0).
                const double target = road == 0 ? 0 : ascii ? 10.0 : 1.0;
                // These names must match the console names exactly, for example BM_Utf8ToUtf16/0/2
                // against BM_Icu_Utf8ToUtf16/0; a mismatch just drops the line silently.
                add(direction + ", " + kBenchTextNames[text] + ", " + roads[road] + ", vs ICU",
                    ours + "/" + std::to_string(text) + "/" + std::to_string(road),
                    peer + "/" + std::to_string(text), target);
            }
        }
        // Only roads 2 and 1, as in the Short registrations; an SSE2 short pair would find no
        // result.
        for (const int road : {2, 1})
        {
            for (const int mixed : {0, 1})
            {
                for (const int length : {16, 64, 260})
                {
                    const std::string size = std::to_string(length);
                    add(direction + ", " + size + " bytes" + (mixed ? " mixed, " : " ASCII, ") + roads[road] +
                            ", per call vs ICU",
                        ours + "Short/" + std::to_string(mixed) + "/" + std::to_string(road) + "/" + size,
                        peer + "Short/" + std::to_string(mixed) + "/" + size, 1.0);
                }
            }
        }
    }
    // add always sets Higher, so these pairs switch to time afterwards. Format must take at most
    // the peer's time (target 1.0). Append keeps target 0 and prints only its ratio.
    add("CBufferString::Format vs snprintf into std::string", "BM_BufferString_Format", "BM_StdString_Format",
        0);
    pairs.back().better = EBetter::Lower;
    pairs.back().target = 1.0;
    add("CBufferString::Append vs std::string::append", "BM_BufferString_Append", "BM_StdString_Append", 0);
    pairs.back().better = EBetter::Lower;
    return pairs;
}

} // namespace

int main(int argc, char** argv)
{
    // Exits before any timing if a text is malformed or off its mix, and leaves the road cap at
    // AVX-512.
    CheckBenchTexts();
    // The reporter prints the ratio lines for these pairs once every benchmark has run.
    return RunBenchmarksWithRatios(argc, argv, Pairs());
}
