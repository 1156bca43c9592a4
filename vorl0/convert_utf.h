// Which road the UTF conversions take; apart so tests can take every road on one processor.
#pragma once

// Where the processor has AVX-512 (BW, VL, VBMI, VBMI2), the conversions take 64 bytes or 32
// units a step; otherwise 16 ASCII bytes at a time and the rest one code point at a time. Every
// road gives the same results. On by default; a test turns it off to cover the narrow road.
void Utf_UseWideKernels(bool use);

// Whether the wide road is taken now: the processor has it and it is on.
bool Utf_WideKernelsInUse();
