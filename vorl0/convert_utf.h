// Which road the UTF conversions take; apart so tests and benchmarks can take every road on one
// processor.
#pragma once

// The roads, narrowest first. Sse2: 16 ASCII bytes at a time, the rest one code point at a time.
// Avx2: 16 bytes or units a step whatever their mix. Avx512 (BW, VL, VBMI, VBMI2): 64 bytes or
// 32 units a step. Every road gives the same results, bytes past the output untouched.
enum class EUtfRoad
{
    Sse2,
    Avx2,
    Avx512,
};

// Takes no road wider than this one (the default: the widest). A test or benchmark narrows it to
// cover the narrower roads.
void Utf_LimitRoad(EUtfRoad widest);

// The road taken now: the widest the processor has within the limit.
EUtfRoad Utf_RoadInUse();
