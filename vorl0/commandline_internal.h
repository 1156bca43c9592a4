// The command line's implementation and its parsing steps, shared by its sources and reached by
// the tests and fuzz targets; engine modules see only ICommandLine.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vorl0/commandline.h"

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
