// The host's entry: the arguments after the program name become one command line, quoted the
// way Windows would parse it back, handed to WinMain as a Windows start would.
#include <string>

#include "launcher/launcher.h"
#include "vorl0/os/posix/posix_text.h"

namespace
{
constexpr int kShowDefault = 10;
} // namespace

int main(int argc, char** argv)
{
    std::string commandLine;
    for (int i = 1; i < argc; ++i)
    {
        if (i > 1)
            commandLine += ' ';
        const size_t at = commandLine.size();
        commandLine.resize(at + os::posix::QuoteWindowsArgument(argv[i], nullptr));
        os::posix::QuoteWindowsArgument(argv[i], commandLine.data() + at);
    }
    return WinMain(nullptr, nullptr, commandLine.data(), kShowDefault);
}
