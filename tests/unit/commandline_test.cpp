/*
 * Tests CCommandLine: splitting text into plain and quoted tokens, rebuilding the argument list
 * and a normalised command-line string from a string or from argv, case-blind option lookup, typed
 * option values, replacing an option with SetOption, and the process-wide instance. The helpers
 * Tokens, Arguments, Line and FromArgv turn the class's callback and accessors into std::vector
 * and std::string values that gtest can compare and print. Many tests rebuild one object several
 * times, so each Create call must fully replace what came before. Allocation failure is simulated
 * by swapping os::g_Hooks and restoring them before any assertion runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorl0/bufferstring.h"
#include "vorl0/commandline.h"
#include "vorl0/commandline_internal.h"
#include "vorl0/os/os.h"
#include "vorl0/os/os_hooks.h"
#include "vorl0/platform.h"

namespace
{

// One tokenizer callback result, kept as an owned copy so it outlives the text it was cut from.
struct Token
{
    std::string text;
    bool quoted;
    // The defaulted comparison lets EXPECT_EQ compare whole vectors of tokens, with the quoted
    // flag counted.
    bool operator==(const Token&) const = default;
};

// Prints a token for gtest failure messages; a q prefix marks a token reported as quoted, so flag
// mismatches show up in the output.
std::ostream& operator<<(std::ostream& out, const Token& token)
{
    return out << (token.quoted ? "q'" : "'") << token.text << "'";
}

// Runs the tokenizer with the vector as the callback context, so the capture-less lambda can still
// append to it.
std::vector<Token> Tokens(const char* text)
{
    std::vector<Token> tokens;
    const uint32_t count = CCommandLine::Tokenize(
        text,
        [](void* context, const char* start, uint32_t length, bool quoted) {
            // The callback gets a start pointer and a length, not a terminated string, so the copy
            // takes exactly length bytes.
            static_cast<std::vector<Token>*>(context)->push_back({std::string(start, length), quoted});
        },
        &tokens);
    // The count the tokenizer returns must agree with the number of callbacks it made.
    EXPECT_EQ(count, tokens.size());
    return tokens;
}

// Reads every argument through GetArgument, so the tests check the public accessors rather than
// argv directly.
std::vector<std::string> Arguments(const ICommandLine& commandLine)
{
    std::vector<std::string> arguments;
    for (int i = 0; i < commandLine.ArgumentCount(); ++i)
        arguments.push_back(commandLine.GetArgument(i));
    return arguments;
}

std::string Line(const ICommandLine& commandLine)
{
    const char* line = commandLine.GetCommandLineString();
    // GetCommandLineString gives null when there are no tokens; the marker keeps that case
    // comparable as a string.
    return line ? line : "<null>";
}

// Builds from separate arguments; each keeps its text whole.
void FromArgv(CCommandLine& commandLine, std::vector<std::string> arguments)
{
    // The pointers point into the by-value copies in arguments, which stay alive until
    // CreateFromArgv returns; data() gives the writable char* that the argv form needs.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    commandLine.CreateFromArgv(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLineTokenize, SplitsQuotesAndWhiteSpace)
{
    struct Case
    {
        const char* text;
        std::vector<Token> tokens;
    };
    // An empty or all-blank text gives no tokens; a quoted empty string still gives one token, and
    // an unclosed quote runs to the end of the text.
    const Case cases[] = {
        {"", {}},
        {" \t\r\n", {}},
        {"a b", {{"a", false}, {"b", false}}},
        // All six white-space characters separate; nothing else does.
        {"a\tb\nc\vd\fe\rf g",
         {{"a", false}, {"b", false}, {"c", false}, {"d", false}, {"e", false}, {"f", false}, {"g", false}}},
        {"x\x1Fy", {{"x\x1Fy", false}}},
        // A quote inside a plain token is an ordinary character of it.
        {"a\"b c\"", {{"a\"b", false}, {"c\"", false}}},
        {"\"a b\" c", {{"a b", true}, {"c", false}}},
        {"\"a\tb\"", {{"a\tb", true}}},
        // The quoted bit only when the text needs the quotes back.
        {"\"ab\"", {{"ab", false}}},
        {"\"\"", {{"", true}}},
        {"a \"\" b", {{"a", false}, {"", true}, {"b", false}}},
        // After a closing quote a new token starts.
        {"\"ab\"cd", {{"ab", false}, {"cd", false}}},
        {"\"a b\"\"c d\"", {{"a b", true}, {"c d", true}}},
        // An open quote at the end: the rest is one token, without the quoted bit.
        {"x \"a b", {{"x", false}, {"a b", false}}},
        {"x \"", {{"x", false}, {"", false}}},
        // No escape character.
        {"back\\slash \"c:\\dir\\\" z", {{"back\\slash", false}, {"c:\\dir\\", false}, {"z", false}}},
    };
    for (const Case& c : cases)
    {
        // Names the failing input, since one loop checks every case.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Tokens(c.text), c.tokens);
    }
}

// A byte 0x96 (the en dash of code page 1252) stands for '-' only where an argument starts; the
// same byte inside UTF-8 text or a double-byte character is left alone.
TEST(CommandLineParse, RebuildsTheStringAndTheArguments)
{
    // When 0x96 is a lead byte in the current ANSI code page, it begins a double-byte character
    // and is never turned into '-', so each expectation below has two forms.
    const bool leadByte = os::IsAnsiLeadByte(0x96);
    struct Case
    {
        const char* text;
        std::vector<std::string> arguments;
        const char* line;
    };
    // The rebuilt line joins arguments with one blank and quotes only those that need it, so
    // "\"ab\"" comes back as ab while "\"\"" keeps its quotes.
    const Case cases[] = {
        {"prog \"a b\" c", {"prog", "a b", "c"}, "prog \"a b\" c"},
        {"  prog   -x\t1  ", {"prog", "-x", "1"}, "prog -x 1"},
        {"prog \"\"", {"prog", ""}, "prog \"\""},
        {"prog \"ab\"", {"prog", "ab"}, "prog ab"},
        {"prog \"a b", {"prog", "a b"}, "prog a b"},
        {"\"C:\\Program Files\\x.exe\" -y",
         {"C:\\Program Files\\x.exe", "-y"},
         "\"C:\\Program Files\\x.exe\" -y"},
        {"prog \x96"
         "f",
         {"prog", leadByte ? "\x96"
                             "f"
                           : "-f"},
         leadByte ? "prog \x96"
                    "f"
                  : "prog -f"},
        {"prog \"\x96x y\"",
         {"prog", leadByte ? "\x96x y" : "-x y"},
         leadByte ? "prog \"\x96x y\"" : "prog \"-x y\""},
        // U+00D6 and U+0416 are C3 96 and D0 96 in UTF-8.
        {"prog \xC3\x96l \xD0\x96uk", {"prog", "\xC3\x96l", "\xD0\x96uk"}, "prog \xC3\x96l \xD0\x96uk"},
        {"prog a\x96"
         "b",
         {"prog", "a\x96"
                  "b"},
         "prog a\x96"
         "b"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        CCommandLine commandLine;
        commandLine.CreateFromString(c.text);
        EXPECT_EQ(Arguments(commandLine), c.arguments);
        EXPECT_EQ(Line(commandLine), c.line);
        // Any case with at least one argument reports arguments.
        EXPECT_TRUE(commandLine.HasArgs());
        ASSERT_NE(commandLine.GetArgv(), nullptr);
        // argv[0] must match argument 0, so argv and GetArgument read the same parsed data.
        EXPECT_STREQ(commandLine.GetArgv()[0], c.arguments[0].c_str());
        // A string-built command line names no argument files, and the result is an empty string,
        // not null.
        EXPECT_STREQ(commandLine.GetArgFileNames(), "");
    }
    CCommandLine commandLine;
    commandLine.CreateFromString("prog \x96"
                                 "f");
    // The option search sees the translated '-', so "-f" is found only where 0x96 was rewritten.
    EXPECT_EQ(commandLine.HasOption("-f"), !leadByte);
}

TEST(CommandLineParse, NoTokensLeaveAnEmptyCommandLine)
{
    CCommandLine commandLine;
    // Filling the object first proves that each empty input below clears the old arguments.
    commandLine.CreateFromString("prog -a");
    // Null text is handled like empty text.
    for (const char* empty : {"", " \t ", static_cast<const char*>(nullptr)})
    {
        commandLine.CreateFromString(empty);
        EXPECT_EQ(commandLine.ArgumentCount(), 0);
        EXPECT_EQ(commandLine.GetCommandLineString(), nullptr);
        EXPECT_EQ(commandLine.GetArgv(), nullptr);
        EXPECT_FALSE(commandLine.HasArgs());
        // An index past the end gives an empty string, not null, even when there are no arguments
        // at all.
        EXPECT_STREQ(commandLine.GetArgument(0), "");
        EXPECT_FALSE(commandLine.HasOption("-a"));
    }
}

// Rebuilding from the arguments of the same command line: the tokens point into the block that
// the rebuild replaces.
TEST(CommandLineParse, RebuildsFromItsOwnArguments)
{
    CCommandLine commandLine;
    commandLine.CreateFromString("prog \"a b\" -c 1");
    // argv here points into the block that the rebuild frees, so the rebuild must copy the entries
    // before letting the old block go.
    EXPECT_TRUE(commandLine.CreateFromArgv(commandLine.ArgumentCount(), commandLine.GetArgv()));
    EXPECT_EQ(Arguments(commandLine), (std::vector<std::string>{"prog", "a b", "-c", "1"}));
    // The same holds for the string form: the input is the object's own rebuilt line.
    commandLine.CreateFromString(commandLine.GetCommandLineString());
    EXPECT_EQ(Arguments(commandLine), (std::vector<std::string>{"prog", "a b", "-c", "1"}));
    EXPECT_EQ(Line(commandLine), "prog \"a b\" -c 1");
}

TEST(CommandLineArgv, QuotesEntriesWithWhiteSpaceOrALeadingQuote)
{
    CCommandLine commandLine;
    // Entries are kept whole, with no splitting on their blanks or quotes.
    FromArgv(commandLine, {"prog", "a b", "\"q", "plain", "", "t\tab", "x\"y"});
    EXPECT_EQ(Arguments(commandLine),
              (std::vector<std::string>{"prog", "a b", "\"q", "plain", "", "t\tab", "x\"y"}));
    // The empty entry is not quoted: it leaves two blanks in a row.
    EXPECT_EQ(Line(commandLine), "prog \"a b\" \"\"q\" plain  \"t\tab\" x\"y");
    // Seven entries, so there are arguments.
    EXPECT_TRUE(commandLine.HasArgs());

    // A zero count with null argv returns false and leaves the object empty, not holding the
    // previous seven entries.
    EXPECT_FALSE(commandLine.CreateFromArgv(0, nullptr));
    EXPECT_EQ(commandLine.ArgumentCount(), 0);
    EXPECT_FALSE(commandLine.HasArgs());
}

TEST(CommandLineArgv, ExecutablePathBecomesArgumentZero)
{
    CBufferString executable;
    // Fills the buffer with the path of the running executable, the value expected as argument 0.
    Plat_GetModuleFilename(executable);
    ASSERT_GT(executable.Length(), 0);
    CCommandLine commandLine;
    // The executable path is put in front as argument 0; the test expects the rebuilt line to wrap
    // it in quotes whatever its characters.
    commandLine.CreateFromStringWithExePath("-a \"b c\"");
    EXPECT_EQ(Arguments(commandLine), (std::vector<std::string>{executable.Get(), "-a", "b c"}));
    EXPECT_EQ(Line(commandLine), "\"" + std::string(executable.Get()) + "\" -a \"b c\"");
    const std::string name = executable.Get();
    // The path must name the test executable.
    EXPECT_NE(name.find("vorl0_tests"), std::string::npos);
    EXPECT_EQ(name.find('/'), std::string::npos); // normalised to '\\'
}

// An option is found from argument 1 on, whole and without regard to case.
TEST(CommandLineOptions, SearchSkipsArgumentZero)
{
    // Argument 0 is "-a" on purpose, so a search that did not skip it would return 0 for a hit.
    CCommandLine commandLine;
    FromArgv(commandLine, {"-a", "-A", "x", "-a", "-ab"});
    // A start of 0, or a negative one as on the next line, is raised to 1, and the first hit is
    // "-A" at index 1 because matching ignores case.
    EXPECT_EQ(commandLine.FindOptionIndex("-a", 0), 1);
    EXPECT_EQ(commandLine.FindOptionIndex("-a", -7), 1);
    // The start index is inclusive: from 2 the search passes "x" and finds "-a" at 3.
    EXPECT_EQ(commandLine.FindOptionIndex("-a", 2), 3);
    // From 4 only "-ab" remains, and a prefix match does not count; 0 means not found.
    EXPECT_EQ(commandLine.FindOptionIndex("-a", 4), 0);
    EXPECT_EQ(commandLine.FindOptionIndex("-A", 1), 1);
    EXPECT_EQ(commandLine.FindOptionIndex("-AB", 1), 4);
    // "-" is a prefix of several arguments but equals none of them, so nothing is found.
    EXPECT_EQ(commandLine.FindOptionIndex("-", 1), 0);
    EXPECT_EQ(commandLine.FindOptionIndex(nullptr, 1), 0);

    // Here "-threads" is argument 0, so it is not an option and its value is never read.
    FromArgv(commandLine, {"-threads", "8"});
    EXPECT_FALSE(commandLine.HasOption("-threads"));
    // With no option found, the integer form returns its default.
    EXPECT_EQ(commandLine.OptionValue("-threads", 3), 3);
    FromArgv(commandLine, {"-threads"});
    EXPECT_FALSE(commandLine.HasOption("-threads"));
    // Negative and past-the-end indices both give an empty string.
    EXPECT_STREQ(commandLine.GetArgument(-1), "");
    EXPECT_STREQ(commandLine.GetArgument(1), "");
}

TEST(CommandLineOptions, ValuesFollowTheirForms)
{
    struct Case
    {
        std::vector<std::string> arguments;
        const char* string; // OptionValue(const char*) with default "dflt"
        bool taken;         // OptionValue(CBufferString&)
        int integer;        // OptionValue(int) with default 7
        float real;         // OptionValue(float) with default 0.5
        const char* next;   // FindOptionWithValue's value, or null
    };
    const Case cases[] = {
        {{"prog", "-threads", "4"}, "4", true, 4, 4.0f, "4"},
        {{"prog", "-THREADS", "4"}, "4", true, 4, 4.0f, "4"},
        // The string forms refuse a next argument that starts with '-' or '+'; numbers take it.
        {{"prog", "-threads", "-5"}, "dflt", false, -5, -5.0f, "-5"},
        {{"prog", "-threads", "+2.5"}, "dflt", false, 2, 2.5f, "+2.5"},
        {{"prog", "-threads", "0x10"}, "0x10", true, 16, 16.0f, "0x10"},
        {{"prog", "-threads", "'A'"}, "'A'", true, 65, 65.0f, "'A'"},
        {{"prog", "-threads", "many"}, "many", true, 0, 0.0f, "many"},
        // In last place the option has no value.
        {{"prog", "-x", "-threads"}, "dflt", false, 7, 0.5f, nullptr},
        {{"prog", "-x", "4"}, "dflt", false, 7, 0.5f, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.arguments[1] + " " + c.arguments[2]);
        CCommandLine commandLine;
        FromArgv(commandLine, c.arguments);
        EXPECT_STREQ(commandLine.OptionValue("-threads", "dflt"), c.string);
        CBufferString out;
        // The buffer form returns whether a value was taken and writes either that value or the
        // default into out, so out always equals the string form's result.
        EXPECT_EQ(commandLine.OptionValue("-threads", "dflt", out), c.taken);
        EXPECT_STREQ(out.Get(), c.string);
        EXPECT_EQ(commandLine.OptionValue("-threads", 7), c.integer);
        EXPECT_FLOAT_EQ(commandLine.OptionValue("-threads", 0.5f), c.real);
        // A sentinel start value shows that FindOptionWithValue writes null when the option has no
        // value after it.
        const char* next = "unchanged";
        const char* found = commandLine.FindOptionWithValue("-threads", &next);
        // The returned pointer is non-null exactly when the option exists, whether or not a value
        // follows.
        EXPECT_EQ(found != nullptr, commandLine.HasOption("-threads"));
        EXPECT_STREQ(next, c.next); // two nulls compare equal
    }
    CCommandLine commandLine;
    FromArgv(commandLine, {"prog", "-a"});
    CBufferString out;
    // Old content proves that a missing option with a null default clears out to an empty string.
    out.Set("old");
    EXPECT_FALSE(commandLine.OptionValue("-missing", nullptr, out));
    EXPECT_STREQ(out.Get(), "");
    // The pointer form passes a null default straight back.
    EXPECT_EQ(commandLine.OptionValue("-missing", static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(commandLine.FindOptionWithValue("-missing", nullptr), nullptr);
}

TEST(CommandLineOptions, SetOptionReplacesTheOptionAndItsValues)
{
    struct Case
    {
        std::vector<std::string> arguments;
        const char* option;
        const char* values;
        std::vector<std::string> result;
    };
    // SetOption drops each case-blind match of the option and the arguments after it up to one
    // starting with '-' or '+', then appends the option and the tokens of values; e.g. "-A 1" and
    // "-a 2" go while "+x" stays, giving prog +x -a 3 "4 5".
    const Case cases[] = {
        {{"prog", "x1", "a", "b", "-w"}, "x1", "y", {"prog", "-w", "x1", "y"}},
        {{"prog", "-a", "1", "-b"}, "-a", nullptr, {"prog", "-b", "-a"}},
        {{"prog", "-A", "1", "+x", "-a", "2"}, "-a", "3 \"4 5\"", {"prog", "+x", "-a", "3", "4 5"}},
        {{"prog"}, "-new", "v", {"prog", "-new", "v"}},
        // Argument 0 is never an option.
        {{"-a", "x"}, "-a", "1", {"-a", "x", "-a", "1"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.option);
        CCommandLine commandLine;
        FromArgv(commandLine, c.arguments);
        // A null values string appends the option alone, as the second case shows.
        commandLine.SetOption(c.option, c.values);
        EXPECT_EQ(Arguments(commandLine), c.result);
    }
    // Arguments keep their quoting.
    CCommandLine commandLine;
    commandLine.CreateFromString("prog \"a b\" -o v");
    commandLine.SetOption("-o", "w");
    // Arguments that were quoted before, such as "a b", stay quoted in the rebuilt line.
    EXPECT_EQ(Line(commandLine), "prog \"a b\" -o w");
    EXPECT_EQ(commandLine.OptionValue("-o", 0), 0);
    // The string form confirms that the old value v was replaced by w.
    EXPECT_STREQ(commandLine.OptionValue("-o", ""), "w");
}

// The token list of a very long command line does not fit on a thread's stack; it must still
// parse.
TEST(CommandLineParse, ManyTokensDoNotOverflowTheStack)
{
    // One million "a " tokens plus "-last 9" give 1,000,002 arguments.
    constexpr int kTokens = 1000000;
    std::string text;
    text.reserve(kTokens * 2);
    for (int i = 0; i < kTokens; ++i)
        text += "a ";
    text += "-last 9";
    CCommandLine commandLine;
    commandLine.CreateFromString(text.c_str());
    EXPECT_EQ(commandLine.ArgumentCount(), kTokens + 2);
    // The last option is still found past the million plain tokens.
    EXPECT_EQ(commandLine.OptionValue("-last", 0), 9);
}

// No memory for the block: the command line is empty, the old arguments are gone, nothing
// crashes.
TEST(CommandLineParse, FailedBlockLeavesAnEmptyCommandLine)
{
    CCommandLine commandLine;
    commandLine.CreateFromString("prog -a 1");
    // The hooks are copied so that the real allocator is back before any assertion, including the
    // ones that fail early.
    const os::Hooks saved = os::g_Hooks;
    // Every VirtualAlloc call now returns null, so the new block cannot be made.
    os::g_Hooks.VirtualAlloc = [](void*, uint64_t, uint32_t, uint32_t) -> void* { return nullptr; };
    commandLine.CreateFromString("prog -b 2");
    os::g_Hooks = saved;
    EXPECT_EQ(commandLine.ArgumentCount(), 0);
    EXPECT_EQ(commandLine.GetCommandLineString(), nullptr);
    EXPECT_FALSE(commandLine.HasArgs());
    // Neither the old option nor the new one survives the failed build.
    EXPECT_FALSE(commandLine.HasOption("-a"));
    EXPECT_FALSE(commandLine.HasOption("-b"));
    // With the hooks restored a later build works, so the failed one left the object usable.
    commandLine.CreateFromString("prog -c");
    EXPECT_TRUE(commandLine.HasOption("-c"));
}

TEST(CommandLineGlobal, IsBuiltFromTheProcessCommandLine)
{
    ICommandLine* commandLine = CommandLine_Get();
    ASSERT_NE(commandLine, nullptr);
    EXPECT_TRUE(CommandLine_Exists());
    // Each call returns the same object, so all callers share one instance.
    EXPECT_EQ(commandLine, CommandLine_Get());
    ASSERT_GT(commandLine->ArgumentCount(), 0);
    EXPECT_NE(std::string(commandLine->GetArgument(0)).find("vorl0_tests"), std::string::npos);
    // The rebuilt process line starts with the executable path, so it holds the test executable's
    // name too.
    EXPECT_NE(std::string(commandLine->GetCommandLineString()).find("vorl0_tests"), std::string::npos);
}

} // namespace
