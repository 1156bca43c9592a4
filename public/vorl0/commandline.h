// The process's command line: split into arguments, kept as one rebuilt string plus an argument
// array in a single block of virtual memory, and asked for options by name. Option names are
// compared ASCII case-insensitively and never match argument 0; no option is ever registered.
// A creation call or SetOption replaces every string and array handed out before it.
//
// Tokens: white space (tab, line feed, vertical tab, form feed, carriage return, blank) separates
// arguments; a quote opens a quoted argument that the next quote closes, and inside a plain
// argument a quote is an ordinary character. There is no escape character.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vorl0/orderedstatic.h"
#include "vorl0/vorl0_api.h"

class CBufferString;

// The virtual slots keep this order: engine modules reach the command line only through it.
class ICommandLine
{
public:
    // One argument per entry; returns whether there are any.
    virtual bool CreateFromArgv(int argc, char** argv) = 0;
    virtual void CreateFromString(const char* commandLine) = 0;
    // The rebuilt command line; null when there are no arguments.
    virtual const char* GetCommandLineString() const = 0;
    // The matching argument or null; *value (when given) receives the next argument, or null
    // when the option is the last one.
    virtual const char* FindOptionWithValue(const char* option, const char** value) const = 0;
    virtual bool HasOption(const char* option) const = 0;
    // Drops every occurrence of option with the arguments after it up to the next that starts
    // with '+' or '-', then appends option and (when given) the arguments of values.
    virtual void SetOption(const char* option, const char* values) = 0;
    virtual int ArgumentCount() const = 0;
    // The index of the first match from max(start, 1) on, or 0.
    virtual int FindOptionIndex(const char* option, int start) const = 0;
    // "" outside 0 .. ArgumentCount() - 1.
    virtual const char* GetArgument(int index) const = 0;
    // The string form below, copied into out (defaultValue null gives ""); true only when the
    // next argument was taken.
    virtual bool OptionValue(const char* option, const char* defaultValue, CBufferString& out) const = 0;
    // The numeric forms parse the next argument whatever it starts with; an option in last place
    // has no value and gives the default.
    virtual float OptionValue(const char* option, float defaultValue) const = 0;
    virtual int OptionValue(const char* option, int defaultValue) const = 0;
    // The next argument, unless the option is last or the next argument starts with '+' or '-'.
    virtual const char* OptionValue(const char* option, const char* defaultValue) const = 0;
    // Argument 0 is the executable's full path (quoted), the arguments of text follow.
    virtual void CreateFromStringWithExePath(const char* arguments) = 0;
    // The argument array (ArgumentCount() entries); null when there are no arguments.
    virtual char** GetArgv() const = 0;
    // Whether the last creation left any argument.
    virtual bool HasArgs() const = 0;
    // The names of the argument files read, joined by ", "; "" when none.
    virtual const char* GetArgFileNames() const = 0;
    virtual ~ICommandLine() {}
};

// One token while a command line is built; start is not terminated.
struct CommandLineToken_t
{
    static constexpr uint32_t kLengthMask = 0x3FFFFFFF;
    static constexpr uint32_t kExpanded = 0x40000000; // named an argument file that was read
    static constexpr uint32_t kQuoted = 0x80000000;   // written in quotes when rebuilt

    const char* m_pStart;
    uint32_t m_nLength;
};

// The tokens of one text (the command line itself, or one argument file), chained in the order
// in which the lists were made.
struct CommandLineTokenList_t
{
    CommandLineTokenList_t* m_pNext;
    CommandLineToken_t* m_pExpands; // the token whose argument file these tokens replace, or null
    const char* m_pszSourcePath;    // the argument file's path, or null
    uint32_t m_nCount;
    CommandLineToken_t* m_pTokens;
};

class CCommandLine : public ICommandLine
{
public:
    using TokenCallback_t = void (*)(void* context, const char* start, uint32_t length, bool quoted);

    CCommandLine();
    ~CCommandLine() override;
    CCommandLine(const CCommandLine&) = delete;
    CCommandLine& operator=(const CCommandLine&) = delete;

    bool CreateFromArgv(int argc, char** argv) override;
    void CreateFromString(const char* commandLine) override;
    const char* GetCommandLineString() const override;
    const char* FindOptionWithValue(const char* option, const char** value) const override;
    bool HasOption(const char* option) const override;
    void SetOption(const char* option, const char* values) override;
    int ArgumentCount() const override;
    int FindOptionIndex(const char* option, int start) const override;
    const char* GetArgument(int index) const override;
    bool OptionValue(const char* option, const char* defaultValue, CBufferString& out) const override;
    float OptionValue(const char* option, float defaultValue) const override;
    int OptionValue(const char* option, int defaultValue) const override;
    const char* OptionValue(const char* option, const char* defaultValue) const override;
    void CreateFromStringWithExePath(const char* arguments) override;
    char** GetArgv() const override;
    bool HasArgs() const override;
    const char* GetArgFileNames() const override;

    // Calls callback once per token of the terminated text; returns the number of tokens.
    static uint32_t Tokenize(const char* text, TokenCallback_t callback, void* context);

    // Builds the argument set from a chain of token lists; the old block is released after the
    // new one is filled, so the tokens may point into it. A block that cannot be had leaves an
    // empty command line.
    void ParseCommandLine(CommandLineTokenList_t* first);

    // Opens the parameter file name (length bytes, not terminated; it must end in ".txt") with
    // mode "rb", looking in the naming file's folder (sourcePath, may be null), the working
    // directory, the executable's folder and each of its parents (each also with "game\"),
    // the game root, "OGAME" and finally the name as it is. foundPath receives the path opened.
    // Null when nowhere, with "Parameter file '%s' not found, skipping...\n" to the debugger.
    static std::FILE* LoadParameterFile(const char* name, int length, const char* sourcePath, char* foundPath,
                                        int foundPathSize);

    // The first "<folder>\game\..\autoargs\<executable's base name>.txt" that opens, walking up
    // from the executable's folder; false with path empty when there is none.
    static bool LoadAutoArgs(CBufferString& path);

    // The diagnostics of argument files: formatted into 2048 bytes, sent to the debugger only.
    static void DebugMsg(const char* format, ...) VORL0_PRINTF(1, 2);

private:
    // Expands the argument files named by the tokens ("@name.txt", and the autoargs file when
    // the environment has "autoargs" and no token is a leading part of "-noautoargs"), then
    // ParseCommandLine. A file's tokens replace the token that named it; the autoargs file's
    // follow everything else. Files nest up to 8 deep, and a file is never expanded inside its
    // own expansion.
    void BuildFromTokens(CommandLineTokenList_t* first);
    // Appends name (at most 259 bytes) to the loaded-files string, ", " between names.
    void RecordLoadedFile(const char* name, int32_t length);
    void ReleaseBuffer();
    int ValueIndex(const char* option) const;

    char* m_pBuffer;
    uint64_t m_nBufferSize;
    int32_t m_nArgumentCount;
    char** m_ppArguments;
    uint8_t* m_pQuoted;
    uint8_t m_bHasArguments;
    char* m_pLoadedFiles;
    uint64_t m_nLoadedFilesSize;
};

// Writes '\\' and name at end and opens path with mode "rb"; failing that, '\\', "game\\" and
// name. room counts the bytes from end to the end of path's buffer.
std::FILE* OpenParmFileFallback(char* path, char* end, int32_t room, const char* name);

// The process's command line, built from its own command line on first use.
VORL0_API ICommandLine* CommandLine_Get();

// Builds the global on first use and, with a list, records its release in that dependent's list.
VORL0_API void CommandLine_Create(OrderedStaticCallback_t** list);

// Drops a reference; the last one releases the global's memory.
VORL0_API void CommandLine_Release();
VORL0_API void CommandLine_ReleaseAtExit();

// Whether the global has been built, without building it.
VORL0_API bool CommandLine_Exists();
