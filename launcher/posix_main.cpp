// The host's entry: the arguments after the program name become one command line, quoted the
// way Windows would parse it back, handed to WinMain as a Windows start would.
#include <string>

#include "launcher/launcher.h"

namespace
{
constexpr int kShowDefault = 10;

void AppendQuoted(std::string& line, const char* arg)
{
    const std::string text(arg);
    if (!text.empty() && text.find_first_of(" \t\n\v\"") == std::string::npos)
    {
        line += text;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : text)
    {
        if (c == '\\')
        {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote itself escaped.
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}
} // namespace

int main(int argc, char** argv)
{
    std::string commandLine;
    for (int i = 1; i < argc; ++i)
    {
        if (i > 1)
            commandLine += ' ';
        AppendQuoted(commandLine, argv[i]);
    }
    return WinMain(nullptr, nullptr, commandLine.data(), kShowDefault);
}
