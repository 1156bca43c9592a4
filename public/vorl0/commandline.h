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

// The process's command line, built from its own command line on first use.
VORL0_API ICommandLine* CommandLine_Get();

// Builds the global on first use and, with a list, records its release in that dependent's list.
VORL0_API void CommandLine_Create(OrderedStaticCallback_t** list);

// Drops a reference; the last one releases the global's memory.
VORL0_API void CommandLine_Release();
VORL0_API void CommandLine_ReleaseAtExit();

// Whether the global has been built, without building it.
VORL0_API bool CommandLine_Exists();
