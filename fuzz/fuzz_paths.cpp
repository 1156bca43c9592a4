// Path analysis, dot-slash removal and fix-up on arbitrary bytes. Inputs and outputs sit in
// exactly sized heap blocks, so any read or write past them is caught; the normalised form is
// stable under a second pass and never longer than the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vorl0/strtools.h"

namespace
{
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

std::unique_ptr<char[]> ExactCopy(const std::string& text)
{
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    // The text up to the first terminator byte.
    const std::string text(reinterpret_cast<const char*>(data + 1),
                           strnlen(reinterpret_cast<const char*>(data + 1), size - 1));

    auto path = ExactCopy(text);
    uint32_t kind = 99;
    const int32_t root = Str_AnalyzePathRoot(path.get(), &kind);
    Check(kind <= 4 && root >= 0 && static_cast<size_t>(root) <= text.size());
    Check((kind != 0 && kind != 1) || root == 0);
    Check(Str_GetPathRootLength(path.get()) == root);
    Str_IsAbsolutePath(path.get());
    const char* file = Str_UnqualifiedFileName(path.get());
    Check(file >= path.get() && file <= path.get() + text.size());

    const char sep = (control & 1) ? '/' : '\\';
    auto normal = ExactCopy(text);
    if (Str_RemoveDotSlashes(normal.get(), sep))
    {
        const std::string once = normal.get();
        Check(once.size() <= text.size());
        Check(once.find(sep == '/' ? '\\' : '/') == std::string::npos);
        auto again = ExactCopy(once);
        Check(Str_RemoveDotSlashes(again.get(), sep));
        Check(once == again.get());
    }

    auto doubled = ExactCopy(text);
    Str_RemoveDoubleSlashes(doubled.get());
    Check(std::strlen(doubled.get()) <= text.size());

    // Every buffer size from 1 on: always terminated inside the buffer.
    const uint32_t outSize = 1 + (control >> 1) % 96;
    std::unique_ptr<char[]> out(new char[outSize]);
    const bool fixed = Str_FixupPath(out.get(), outSize, path.get());
    Check(strnlen(out.get(), outSize) < outSize);
    if (fixed && text.size() + 1 < outSize && std::strlen(out.get()) + 1 < outSize)
    {
        // A fixed-up path that was not cut is its own fix-up.
        std::unique_ptr<char[]> twice(new char[outSize]);
        Check(Str_FixupPath(twice.get(), outSize, out.get()));
        Check(std::strcmp(out.get(), twice.get()) == 0);
    }
    return 0;
}
