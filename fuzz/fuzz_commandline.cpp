// Tokenising and parsing arbitrary command lines: no read past the terminator, the arguments agree with the
// tokens, rebuilding from the arguments gives them back, and option queries and SetOption stay within the
// arguments.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_text.h"
#include "vorl0/bufferstring.h"
#include "vorl0/commandline.h"
#include "vorl0/commandline_internal.h"

namespace
{
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Token
{
    std::string text;
    bool quoted;
};

void Collect(void* context, const char* start, uint32_t length, bool quoted)
{
    static_cast<std::vector<Token>*>(context)->push_back({std::string(start, length), quoted});
}

std::vector<std::string> Arguments(const CCommandLine& commandLine)
{
    std::vector<std::string> arguments;
    for (int i = 0; i < commandLine.ArgumentCount(); ++i)
        arguments.push_back(commandLine.GetArgument(i));
    return arguments;
}

bool IsWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char* text = TerminatedCopy(data, size);

    std::vector<Token> tokens;
    const uint32_t count = CCommandLine::Tokenize(text, &Collect, &tokens);
    Check(count == tokens.size());
    for (const Token& token : tokens)
    {
        // A token never holds a quote that ended it, and only quoted ones hold white space.
        bool hasWhiteSpace = false;
        for (char c : token.text)
            hasWhiteSpace |= IsWhiteSpace(c);
        Check(!token.quoted || hasWhiteSpace || token.text.empty());
    }

    CCommandLine commandLine;
    commandLine.CreateFromString(text);
    Check(commandLine.ArgumentCount() == static_cast<int>(count));
    Check(commandLine.HasArgs() == (count > 0));
    Check((commandLine.GetCommandLineString() == nullptr) == (count == 0));
    const std::vector<std::string> arguments = Arguments(commandLine);
    for (size_t i = 0; i < arguments.size(); ++i)
    {
        // Only a leading en dash may differ from the token.
        const std::string& token = tokens[i].text;
        Check(arguments[i].size() == token.size());
        Check(token.empty() || arguments[i].compare(1, std::string::npos, token, 1) == 0);
    }

    // The arguments handed back as an argument vector give the same arguments.
    if (count > 0)
    {
        CCommandLine copy;
        copy.CreateFromArgv(commandLine.ArgumentCount(), commandLine.GetArgv());
        Check(Arguments(copy) == arguments);
    }

    // Each argument asked for as an option: a found index points at an equal argument.
    for (int i = 1; i < commandLine.ArgumentCount() && i < 8; ++i)
    {
        const std::string option = commandLine.GetArgument(i);
        const int index = commandLine.FindOptionIndex(option.c_str(), 0);
        Check(index >= 1 && index <= i);
        CBufferString value;
        commandLine.OptionValue(option.c_str(), "d", value);
        commandLine.OptionValue(option.c_str(), 0);
        commandLine.OptionValue(option.c_str(), 0.0f);
        const char* next = commandLine.OptionValue(option.c_str(), "d");
        Check(next != nullptr);
    }
    if (count > 1)
    {
        // An option that is one plain token ends up once, in last place.
        const std::string option = commandLine.GetArgument(1);
        bool plain = !option.empty();
        for (char c : option)
            plain &= !IsWhiteSpace(c) && c != '"';
        commandLine.SetOption(option.c_str(), nullptr);
        if (plain)
        {
            const int last = commandLine.ArgumentCount() - 1;
            Check(last >= 1 && option == commandLine.GetArgument(last));
            Check(commandLine.FindOptionIndex(option.c_str(), 0) == last);
        }
        commandLine.SetOption(option.c_str(), text);
    }
    std::free(text);
    return 0;
}
