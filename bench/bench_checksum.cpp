// Checksums beside the system's libraries: CRC-32 beside zlib and ISA-L, SHA-1 and MD5 beside
// OpenSSL, on one 64 KB buffer. After the table, one line per pair gives our speed over the peer's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_report.h"
#include "vorl0/checksum.h"
#include "vorl0/cpu.h"

#if defined(VORL0_HAVE_ZLIB)
#include <zlib.h>
#endif
#if defined(VORL0_HAVE_OPENSSL)
#include <openssl/evp.h>
#endif
#if defined(VORL0_HAVE_ISAL)
#include <isa-l/crc.h>
#endif

namespace
{

// Builds the 64 KB input once, on the first call, and hands the same bytes to every benchmark, so
// each pair hashes identical data.
const std::vector<uint8_t>& Buffer()
{
    static const std::vector<uint8_t> buffer = []
    {
        std::vector<uint8_t> bytes(64 * 1024);
        // The fixed seed of 1 gives the same bytes on every run. Each 32-bit draw is cut down to
        // its low byte.
        std::mt19937 random(1);
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>(random());
        return bytes;
    }();
    return buffer;
}

// Hashes the whole buffer on each iteration. DoNotOptimize keeps the result live, so the call
// can't be dropped. Bytes processed is iterations times 65536: for example, 10,000 iterations
// report 655,360,000 bytes, so the report shows throughput.
template <typename Hash>
void Measure(benchmark::State& state, Hash hash)
{
    const std::vector<uint8_t>& buffer = Buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(hash(buffer.data(), buffer.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}

void BM_Crc32_Ours(benchmark::State& state)
{
    Measure(state,
            [](const uint8_t* data, size_t size)
            {
                // The register starts at all ones and the result is inverted, the standard CRC-32
                // conditioning. The result can then be compared with what zlib's and ISA-L's calls
                // return for a seed of 0.
                uint32_t crc = 0xFFFFFFFF;
                CRC32_ProcessBuffer(&crc, data, static_cast<int32_t>(size));
                return ~crc;
            });
}
BENCHMARK(BM_Crc32_Ours);

void BM_Sha1_Ours(benchmark::State& state)
{
    Measure(state,
            [](const uint8_t* data, size_t size)
            {
                // A fresh context on each pass means init, update and final are all timed
                // together. Only one digest word is returned, to give DoNotOptimize a value tied
                // to the work.
                CSHA1 sha;
                SHA1_Init(&sha);
                SHA1_Update(&sha, data, static_cast<uint32_t>(size));
                SHA1_Final(&sha);
                return sha.m_digest[0];
            });
}
BENCHMARK(BM_Sha1_Ours);

void BM_Md5_Ours(benchmark::State& state)
{
    Measure(state,
            [](const uint8_t* data, size_t size)
            {
                // Returning the first digest byte is enough to make the result depend on the whole
                // hash.
                uint8_t digest[16];
                MD5_HashBuffer(data, static_cast<uint32_t>(size), digest);
                return digest[0];
            });
}
BENCHMARK(BM_Md5_Ours);

#if defined(VORL0_HAVE_ZLIB)
void BM_Crc32_Zlib(benchmark::State& state)
{
    Measure(state, [](const uint8_t* data, size_t size) { return crc32(0, data, static_cast<uInt>(size)); });
}
BENCHMARK(BM_Crc32_Zlib);
#endif

#if defined(VORL0_HAVE_ISAL)
void BM_Crc32_IsaL(benchmark::State& state)
{
    Measure(state, [](const uint8_t* data, size_t size) { return crc32_gzip_refl(0, data, size); });
}
BENCHMARK(BM_Crc32_IsaL);
#endif

#if defined(VORL0_HAVE_OPENSSL)
// One fetched digest and one context for the whole run, as a caller that cares would keep them.
template <const char* kName>
void OpenSslDigest(benchmark::State& state)
{
    // The fetch and the context are made outside Measure, so their cost stays out of the timed
    // loop. The lambda captures both by reference and re-initialises the context on each pass.
    EVP_MD* type = EVP_MD_fetch(nullptr, kName, nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    Measure(state,
            [&](const uint8_t* data, size_t size)
            {
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int length = 0;
                EVP_DigestInit_ex2(context, type, nullptr);
                EVP_DigestUpdate(context, data, size);
                EVP_DigestFinal_ex(context, digest, &length);
                return digest[0];
            });
    // Released only after the timing loop has ended, in the reverse order of creation.
    EVP_MD_CTX_free(context);
    EVP_MD_free(type);
}

// The template takes the algorithm name as a pointer constant, so it must be a named object with
// static storage rather than a string literal.
constexpr char kSha1[] = "SHA1";
constexpr char kMd5[] = "MD5";

void BM_Sha1_OpenSsl(benchmark::State& state)
{
    OpenSslDigest<kSha1>(state);
}
BENCHMARK(BM_Sha1_OpenSsl);

void BM_Md5_OpenSsl(benchmark::State& state)
{
    OpenSslDigest<kMd5>(state);
}
BENCHMARK(BM_Md5_OpenSsl);
#endif

} // namespace

int main(int argc, char** argv)
{
    // Each entry gives a label and the two benchmark names whose results are set against each
    // other, ours first. Higher marks pairs where a larger figure is better.
    return RunBenchmarksWithRatios(
        argc, argv,
        {
            {"CRC-32 vs zlib", "BM_Crc32_Ours", "BM_Crc32_Zlib", EBetter::Higher, 3.0},
            {"CRC-32 vs ISA-L", "BM_Crc32_Ours", "BM_Crc32_IsaL", EBetter::Higher, 0},
            {"SHA-1 vs OpenSSL", "BM_Sha1_Ours", "BM_Sha1_OpenSsl", EBetter::Higher, 1.0},
            {"MD5 vs OpenSSL", "BM_Md5_Ours", "BM_Md5_OpenSsl", EBetter::Higher, 0.95},
        });
}
