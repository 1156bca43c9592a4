// The command line. It is built before the allocator and the logging system exist, so nothing
// here allocates from the heap or logs while a command line is made: the arguments live in one
// block of virtual memory, the tokens on the stack (or, when there are very many, in a block of
// virtual memory of their own).
#include "vorl0/commandline.h"
#include "vorl0/commandline_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "vorl0/bufferstring.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/startup_internal.h"
#include "vorl0/startup_rows.h"
#include "vorl0/strtools.h"

namespace
{

constexpr uint32_t kReserveAndCommit = 3;
constexpr uint32_t kReadWrite = 3;
constexpr uint32_t kRelease = 8;

// The en dash of code page 1252, which pasted options often carry instead of '-'.
constexpr unsigned char kEnDash = 0x96;

// Tests only the six ASCII white-space bytes, so the result never depends on the locale, and no
// byte above 0x7F counts as white space.
bool IsWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An argument starting with '+' or '-' is taken to be an option, not a value. Only text[0] is
// read, so text must not be null; an empty string fails the test.
bool StartsWithSign(const char* text)
{
    return text[0] == '+' || text[0] == '-';
}

// m_nLength packs the length together with the kQuoted and kExpanded flag bits; the mask keeps
// only the length.
uint32_t TokenLength(const CommandLineToken_t& token)
{
    return token.m_nLength & CommandLineToken_t::kLengthMask;
}

// Room for the tokens of one list: on the stack for the usual few, otherwise in virtual memory,
// so that a huge command line cannot overflow the stack.
class TokenStorage
{
public:
    // Up to 256 tokens use the array inside the object. More, such as 300, take a block of count *
    // sizeof(CommandLineToken_t) bytes. When that allocation fails, Tokens() is null and
    // m_bVirtual stays false, so the destructor frees nothing.
    explicit TokenStorage(uint64_t count)
    {
        if (count <= kStackTokens)
        {
            m_pTokens = m_StackTokens;
            return;
        }
        // count is 64-bit, so the product cannot wrap for any 32-bit token count.
        const uint64_t bytes = count * sizeof(CommandLineToken_t);
        m_pTokens = static_cast<CommandLineToken_t*>(
            Plat_VirtualAlloc(nullptr, bytes, kReserveAndCommit, kReadWrite, 0));
        // Only a block this object allocated is freed later, never the stack array.
        m_bVirtual = m_pTokens != nullptr;
    }
    ~TokenStorage()
    {
        if (m_bVirtual)
            Plat_VirtualFree(m_pTokens, 0, kRelease);
    }
    // A copy would point into the other object's stack array, or free the same block twice.
    TokenStorage(const TokenStorage&) = delete;
    TokenStorage& operator=(const TokenStorage&) = delete;

    // Null when no room could be had.
    CommandLineToken_t* Tokens() const { return m_pTokens; }

private:
    static constexpr uint64_t kStackTokens = 256;

    // Always part of the object, even when the tokens live in virtual memory.
    CommandLineToken_t m_StackTokens[kStackTokens];
    CommandLineToken_t* m_pTokens = nullptr;
    bool m_bVirtual = false;
};

// The second tokenizer pass stores into the room the first pass counted.
struct TokenSink
{
    CommandLineToken_t* m_pTokens;
    uint32_t m_nCount;
    // Tokens past this are dropped by StoreToken.
    uint32_t m_nCapacity;
};

// Matches TokenCallback_t. A token that finds no room is dropped silently, so callers compare
// m_nCount with the counted total to see whether all tokens were stored. The stored token points
// into the caller's text and copies nothing.
void StoreToken(void* context, const char* start, uint32_t length, bool quoted)
{
    auto* sink = static_cast<TokenSink*>(context);
    if (sink->m_nCount < sink->m_nCapacity)
        sink->m_pTokens[sink->m_nCount++] = {start, length | (quoted ? CommandLineToken_t::kQuoted : 0)};
}

// The areas of the block being filled by ParseCommandLine.
struct RebuildCursor
{
    // Next byte of the joined command-line string: each argument, quoted when flagged, then a
    // blank.
    char* m_pString;
    // Next byte of the NUL-terminated argument copies, which start right after the joined string.
    char* m_pArgumentText;
    // Pointer array handed out by GetArgv; slot m_nIndex is filled next.
    char** m_ppArguments;
    // One byte per argument, 1 when it was quoted.
    uint8_t* m_pQuoted;
    uint64_t m_nIndex;
    // Slots counted by ParseCommandLine's first pass; the walk never fills more.
    uint64_t m_nCount;
    // Set only when the en dash byte cannot begin a double-byte character in the ANSI code page.
    bool m_bReplaceEnDash;
};

// Writes each token twice. A quoted token "a b" of length 3 adds `"a b" ` (6 bytes) to the joined
// string and `a b\0` (4 bytes) to the argument area, which is the 2 * (length + 1) + 2 that
// ParseCommandLine reserves for each quoted token.
void AppendArgument(RebuildCursor& cursor, const CommandLineToken_t& token)
{
    // The count pass bounds the walk; a list reached twice must not write past the block.
    if (cursor.m_nIndex >= cursor.m_nCount)
        return;
    const uint32_t length = TokenLength(token);
    const bool quoted = (token.m_nLength & CommandLineToken_t::kQuoted) != 0;
    if (quoted)
        *cursor.m_pString++ = '"';
    char* stringStart = cursor.m_pString;
    std::memcpy(cursor.m_pString, token.m_pStart, length);
    cursor.m_pString += length;
    if (quoted)
        *cursor.m_pString++ = '"';
    *cursor.m_pString++ = ' ';

    char* argument = cursor.m_pArgumentText;
    std::memcpy(argument, token.m_pStart, length);
    argument[length] = '\0';
    cursor.m_pArgumentText += length + 1;
    // An en dash only stands for '-' where an option starts; anywhere else the byte belongs to
    // the text (a UTF-8 continuation byte, or the second byte of a double-byte character).
    if (cursor.m_bReplaceEnDash && length > 0 && static_cast<unsigned char>(argument[0]) == kEnDash)
        argument[0] = stringStart[0] = '-';
    cursor.m_ppArguments[cursor.m_nIndex] = argument;
    cursor.m_pQuoted[cursor.m_nIndex] = quoted ? 1 : 0;
    ++cursor.m_nIndex;
}

// Appends the tokens of list in order; a token that named an argument file stands for the
// tokens of the list made from that file.
void WalkTokenList(CommandLineTokenList_t* first, const CommandLineTokenList_t* list, RebuildCursor& cursor)
{
    for (uint32_t i = 0; i < list->m_nCount; ++i)
    {
        CommandLineToken_t& token = list->m_pTokens[i];
        if (!(token.m_nLength & CommandLineToken_t::kExpanded))
        {
            AppendArgument(cursor, token);
            continue;
        }
        for (const CommandLineTokenList_t* expansion = first; expansion; expansion = expansion->m_pNext)
        {
            if (expansion->m_pExpands == &token)
            {
                WalkTokenList(first, expansion, cursor);
                break;
            }
        }
    }
}

// Rounds up to a multiple of 8: 13 becomes 20 & ~7 = 16, and 16 stays 16.
uint64_t AlignUp8(uint64_t value)
{
    return (value + 7) & ~uint64_t{7};
}

} // namespace

// ---- building ----------------------------------------------------------------------------------

CCommandLine::CCommandLine()
    : m_pBuffer(nullptr), m_nBufferSize(0), m_nArgumentCount(0), m_ppArguments(nullptr), m_pQuoted(nullptr),
      m_bHasArguments(0), m_pLoadedFiles(nullptr), m_nLoadedFilesSize(0)
{
}

// The argument block and the list of loaded file names are separate allocations, so both are freed
// here.
CCommandLine::~CCommandLine()
{
    ReleaseBuffer();
    if (m_pLoadedFiles)
        Plat_VirtualFree(m_pLoadedFiles, 0, kRelease);
    m_pLoadedFiles = nullptr;
    m_nLoadedFilesSize = 0;
    m_bHasArguments = 0;
}

// All of the pointers aim into the one block, so they are cleared together. m_bHasArguments is
// left to the callers.
void CCommandLine::ReleaseBuffer()
{
    if (m_pBuffer)
        Plat_VirtualFree(m_pBuffer, 0, kRelease);
    m_pBuffer = nullptr;
    m_nBufferSize = 0;
    m_nArgumentCount = 0;
    m_ppArguments = nullptr;
    m_pQuoted = nullptr;
}

// Called twice by each builder: first with a null callback to count, then with a callback to
// store. Quotes are stripped and backslashes have no special meaning. A quoted token is flagged
// only if it holds white space or is empty, so "abc" gives unquoted abc and "" gives an empty
// quoted token. Tokens point into text, so text must outlive their use.
uint32_t CCommandLine::Tokenize(const char* text, TokenCallback_t callback, void* context)
{
    uint32_t count = 0;
    if (!text)
        return 0;
    auto emit = [&](const char* start, const char* end, bool quoted)
    {
        // A length above kLengthMask is clamped to it, but the token is still counted.
        const uint64_t length = static_cast<uint64_t>(end - start);
        if (callback)
            callback(context, start,
                     length > CommandLineToken_t::kLengthMask ? CommandLineToken_t::kLengthMask
                                                              : static_cast<uint32_t>(length),
                     quoted);
        ++count;
    };
    const char* p = text;
    for (;;)
    {
        while (IsWhiteSpace(*p))
            ++p;
        if (!*p)
            return count;
        // A quote inside an unquoted word is ordinary text: a"b c" gives the tokens a"b and c".
        if (*p != '"')
        {
            const char* start = p;
            while (*p && !IsWhiteSpace(*p))
                ++p;
            emit(start, p, false);
            continue;
        }
        const char* start = ++p;
        bool hasWhiteSpace = false;
        while (*p && *p != '"')
            hasWhiteSpace |= IsWhiteSpace(*p++);
        if (!*p)
        {
            // An open quote at the end of the text: the rest is one argument, written unquoted.
            emit(start, p, false);
            return count;
        }
        emit(start, p, hasWhiteSpace || p == start);
        // Steps past the closing quote. A quote right after it opens a new token, so "a""b" gives
        // a and b.
        ++p;
    }
}

// Counts every token that is not an expanded '@' token, across all lists, and then builds one
// block laid out as: joined string, argument texts, padding to 8, n pointers, n quoted flags. Only
// root lists (m_pExpands null) are walked from here, so file tokens land in place of their '@'
// token.
void CCommandLine::ParseCommandLine(CommandLineTokenList_t* first)
{
    m_nArgumentCount = 0;
    uint64_t arguments = 0;
    uint64_t bytes = 0;
    uint64_t quoted = 0;
    for (const CommandLineTokenList_t* list = first; list; list = list->m_pNext)
    {
        for (uint32_t i = 0; i < list->m_nCount; ++i)
        {
            const CommandLineToken_t& token = list->m_pTokens[i];
            if (token.m_nLength & CommandLineToken_t::kExpanded)
                continue;
            ++arguments;
            // The +1 is the blank in the joined string, or the terminator of the copy.
            bytes += TokenLength(token) + 1;
            quoted += (token.m_nLength & CommandLineToken_t::kQuoted) ? 1 : 0;
        }
    }
    // The string areas, padded so that the pointer array after them is aligned.
    const uint64_t stringBytes = AlignUp8(2 * (bytes + quoted));
    // For game.exe and a quoted "a b": bytes = 9 + 4 = 13 and quoted = 1, so stringBytes =
    // AlignUp8(28) = 32 and size = 32 + 9 * 2 = 50.
    const uint64_t size = arguments ? stringBytes + 9 * arguments : 0;
    char* block = size
                      ? static_cast<char*>(Plat_VirtualAlloc(nullptr, size, kReserveAndCommit, kReadWrite, 0))
                      : nullptr;
    if (!block)
    {
        // No arguments, or no block to keep them in: an empty command line.
        ReleaseBuffer();
        return;
    }

    RebuildCursor cursor = {};
    cursor.m_pString = block;
    // The joined string takes bytes + 2 * quoted, which is 15 in the example above, and the copies
    // begin there.
    cursor.m_pArgumentText = block + bytes + 2 * quoted;
    cursor.m_ppArguments = reinterpret_cast<char**>(block + stringBytes);
    // Eight bytes for each pointer, then one flag byte each; that makes the 9 per argument in
    // size. No null pointer follows the last entry.
    cursor.m_pQuoted = reinterpret_cast<uint8_t*>(block + stringBytes + 8 * arguments);
    cursor.m_nCount = arguments;
    cursor.m_bReplaceEnDash = !os::IsAnsiLeadByte(kEnDash);
    for (const CommandLineTokenList_t* list = first; list; list = list->m_pNext)
    {
        if (!list->m_pExpands)
            WalkTokenList(first, list, cursor);
    }
    // Nothing was written, for example because every token was an '@' file whose text was empty.
    if (cursor.m_nIndex == 0)
    {
        Plat_VirtualFree(block, 0, kRelease);
        ReleaseBuffer();
        return;
    }
    // Overwrites the blank after the last argument, so "a b " becomes the C string "a b".
    cursor.m_pString[-1] = '\0';

    const uint64_t filled = cursor.m_nIndex;
    char** argumentArray = cursor.m_ppArguments;
    uint8_t* quotedFlags = cursor.m_pQuoted;
    // The old block is freed only now because SetOption's tokens point into it, so the walk had to
    // copy them first.
    ReleaseBuffer();
    m_pBuffer = block;
    m_nBufferSize = size;
    m_nArgumentCount = static_cast<int32_t>(filled);
    m_ppArguments = argumentArray;
    m_pQuoted = quotedFlags;
}

// If the token room could not be had, capacity is 0 and fewer tokens than counted are stored,
// leaving the command line empty. With zero tokens the build still runs, so an autoargs file can
// supply arguments.
void CCommandLine::CreateFromString(const char* commandLine)
{
    const uint32_t count = Tokenize(commandLine, nullptr, nullptr);
    TokenStorage storage(count);
    TokenSink sink = {storage.Tokens(), 0, storage.Tokens() ? count : 0};
    Tokenize(commandLine, &StoreToken, &sink);
    // A stack list with no source path. Lists read from argument files are chained after it
    // through m_pNext.
    CommandLineTokenList_t list = {nullptr, nullptr, nullptr, sink.m_nCount, sink.m_pTokens};
    if (sink.m_nCount < count)
        ReleaseBuffer(); // no room for the tokens
    else
        BuildFromTokens(&list);
    m_bHasArguments = m_nArgumentCount > 0;
}

// Returns whether any argument resulted. An entry holding white space or starting with a quote is
// flagged quoted, so the joined string re-quotes it. A null entry counts as empty. The tokens
// point into argv and are copied before this returns.
bool CCommandLine::CreateFromArgv(int argc, char** argv)
{
    // A non-positive argc or a null argv gives zero tokens, which still build (autoargs only).
    const uint32_t count = argc > 0 && argv ? static_cast<uint32_t>(argc) : 0;
    TokenStorage storage(count);
    if (!storage.Tokens())
    {
        ReleaseBuffer();
        m_bHasArguments = 0;
        return false;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        const char* entry = argv[i] ? argv[i] : "";
        const size_t length = std::strlen(entry);
        bool quoted = entry[0] == '"';
        for (size_t c = 0; c < length && !quoted; ++c)
            quoted = IsWhiteSpace(entry[c]);
        const uint32_t lengthWord = length > CommandLineToken_t::kLengthMask ? CommandLineToken_t::kLengthMask
                                                                             : static_cast<uint32_t>(length);
        storage.Tokens()[i] = {entry, lengthWord | (quoted ? CommandLineToken_t::kQuoted : 0)};
    }
    CommandLineTokenList_t list = {nullptr, nullptr, nullptr, count, storage.Tokens()};
    BuildFromTokens(&list);
    m_bHasArguments = m_nArgumentCount > 0;
    return m_bHasArguments != 0;
}

// Slot 0 holds the module file name, always flagged quoted, and the tokens of arguments follow it.
// executable must live until BuildFromTokens has copied it.
void CCommandLine::CreateFromStringWithExePath(const char* arguments)
{
    CBufferStringN<260> executable;
    Plat_GetModuleFilename(executable);
    const uint32_t count = 1 + Tokenize(arguments, nullptr, nullptr);
    TokenStorage storage(count);
    if (!storage.Tokens())
    {
        ReleaseBuffer();
        m_bHasArguments = 0;
        return;
    }
    storage.Tokens()[0] = {executable.Get(),
                           static_cast<uint32_t>(executable.Length()) | CommandLineToken_t::kQuoted};
    // Starts filling at slot 1; slot 0 is already taken.
    TokenSink sink = {storage.Tokens(), 1, count};
    Tokenize(arguments, &StoreToken, &sink);
    CommandLineTokenList_t list = {nullptr, nullptr, nullptr, sink.m_nCount, storage.Tokens()};
    BuildFromTokens(&list);
    m_bHasArguments = m_nArgumentCount > 0;
}

// Rebuilds the arguments without any earlier occurrence of option (compared case-insensitively,
// never at index 0) and without the values after it, then appends option and values. With game -w
// 800 -x, SetOption("-w", "1024") gives game -x -w 1024. values is tokenized, so "a b" adds two
// arguments. '@' files and autoargs are not processed, and m_bHasArguments is left as it was.
void CCommandLine::SetOption(const char* option, const char* values)
{
    const uint32_t existing = static_cast<uint32_t>(m_nArgumentCount);
    const uint64_t count =
        uint64_t{existing} + Tokenize(option, nullptr, nullptr) + Tokenize(values, nullptr, nullptr);
    TokenStorage storage(count);
    if (!storage.Tokens())
        return; // the old arguments stay as they were
    TokenSink sink = {storage.Tokens(), 0, static_cast<uint32_t>(count)};
    for (uint32_t i = 0; i < existing; ++i)
    {
        if (i > 0 && option && Str_stricmp(m_ppArguments[i], option) == 0)
        {
            // The old values go with the old option.
            while (i + 1 < existing && !StartsWithSign(m_ppArguments[i + 1]))
                ++i;
            continue;
        }
        // These tokens point into the current block, which ParseCommandLine frees only after
        // copying them. The quoted flag is carried over so the joined string keeps its quotes.
        StoreToken(&sink, m_ppArguments[i], static_cast<uint32_t>(std::strlen(m_ppArguments[i])),
                   m_pQuoted[i] != 0);
    }
    Tokenize(option, &StoreToken, &sink);
    Tokenize(values, &StoreToken, &sink);
    CommandLineTokenList_t list = {nullptr, nullptr, nullptr, sink.m_nCount, storage.Tokens()};
    ParseCommandLine(&list);
}

// ---- questions -----------------------------------------------------------------------------------

const char* CCommandLine::GetCommandLineString() const
{
    // The joined string sits at the start of the block.
    return m_nArgumentCount > 0 ? m_pBuffer : nullptr;
}

int CCommandLine::ArgumentCount() const
{
    return m_nArgumentCount;
}

const char* CCommandLine::GetArgument(int index) const
{
    // Out of range gives an empty string, never null.
    if (index < 0 || index >= m_nArgumentCount)
        return "";
    return m_ppArguments[index];
}

// Points at the internal array of ArgumentCount() entries, with no null entry after the last one.
char** CCommandLine::GetArgv() const
{
    return m_nArgumentCount > 0 ? m_ppArguments : nullptr;
}

bool CCommandLine::HasArgs() const
{
    // Set by the Create functions; SetOption does not change it.
    return m_bHasArguments != 0;
}

const char* CCommandLine::GetArgFileNames() const
{
    return m_pLoadedFiles ? m_pLoadedFiles : "";
}

// The search starts no lower than 1, so the program at index 0 is never matched, and 0 can mean
// not found. Only whole arguments match, compared case-insensitively.
int CCommandLine::FindOptionIndex(const char* option, int start) const
{
    if (!option)
        return 0;
    for (int i = start > 1 ? start : 1; i < m_nArgumentCount; ++i)
    {
        if (Str_stricmp(m_ppArguments[i], option) == 0)
            return i;
    }
    return 0;
}

bool CCommandLine::HasOption(const char* option) const
{
    return FindOptionIndex(option, 1) != 0;
}

// value gets the next argument whatever it is, even another option, and null when the option is
// last or missing.
const char* CCommandLine::FindOptionWithValue(const char* option, const char** value) const
{
    const int index = FindOptionIndex(option, 1);
    if (value)
        *value = index && index + 1 < m_nArgumentCount ? m_ppArguments[index + 1] : nullptr;
    return index ? m_ppArguments[index] : nullptr;
}

// The index of the argument after the option, or 0 when the option is missing or last.
int CCommandLine::ValueIndex(const char* option) const
{
    const int index = FindOptionIndex(option, 1);
    return index && index + 1 < m_nArgumentCount ? index + 1 : 0;
}

// A following argument starting with '+' or '-' counts as another option, so with -w -5 the
// default is returned.
const char* CCommandLine::OptionValue(const char* option, const char* defaultValue) const
{
    const int index = ValueIndex(option);
    if (!index || StartsWithSign(m_ppArguments[index]))
        return defaultValue;
    return m_ppArguments[index];
}

bool CCommandLine::OptionValue(const char* option, const char* defaultValue, CBufferString& out) const
{
    const int index = ValueIndex(option);
    const bool taken = index && !StartsWithSign(m_ppArguments[index]);
    // A null default becomes an empty string; the result tells whether the argument was taken.
    out.Set(taken ? m_ppArguments[index] : (defaultValue ? defaultValue : ""));
    return taken;
}

int CCommandLine::OptionValue(const char* option, int defaultValue) const
{
    const int index = ValueIndex(option);
    // No sign check here, unlike the string forms: with -w -5 the next argument -5 is passed to
    // Str_atoi.
    return index ? Str_atoi(m_ppArguments[index]) : defaultValue;
}

float CCommandLine::OptionValue(const char* option, float defaultValue) const
{
    const int index = ValueIndex(option);
    return index ? Str_atof(m_ppArguments[index]) : defaultValue;
}

// ---- argument files ------------------------------------------------------------------------------

namespace
{

// Shared by every file of one build, both the stored paths and the processed file texts.
constexpr int32_t kArgumentTextBytes = 32768;
constexpr int32_t kCandidateBytes = 260;
constexpr uint32_t kLoadedFilesBytes = 1024;

// A file that names itself, directly or through others, would otherwise be read again and
// again until the text buffer is full; nesting deeper than this is not followed.
constexpr int32_t kMaxArgumentFileDepth = 8;
constexpr int32_t kMaxArgumentFiles = 128;

// Every token of every file fits: a token and the white space after it take two bytes at least.
constexpr uint64_t kArgumentFileTokens = kArgumentTextBytes / 2 + 2 * kMaxArgumentFiles;

// One argument file's token list, with the file that named it.
struct ArgumentFileList_t
{
    CommandLineTokenList_t m_List;
    // Followed by IsBeingExpanded to find files that are still being expanded.
    int32_t m_nParent; // index of the file whose text named this one, or -1
    int32_t m_nDepth;  // 1 for a file named on the command line or the autoargs file
};

// Everything the files of one creation share: their text, their lists and their tokens. The
// tokens live in one block of virtual memory, taken when the first file is read.
class ArgumentFiles
{
public:
    ArgumentFiles() = default;
    ~ArgumentFiles()
    {
        if (m_pTokens)
            Plat_VirtualFree(m_pTokens, 0, kRelease);
    }
    ArgumentFiles(const ArgumentFiles&) = delete;
    ArgumentFiles& operator=(const ArgumentFiles&) = delete;

    // The file record of a list of this chain, or null for the command line's own lists.
    const ArgumentFileList_t* RecordOf(const CommandLineTokenList_t* list) const
    {
        for (int32_t i = 0; i < m_nFiles; ++i)
        {
            if (&m_Files[i].m_List == list)
                return &m_Files[i];
        }
        return nullptr;
    }

    // Gives the record's index in m_Files, or -1 for null.
    int32_t IndexOf(const ArgumentFileList_t* record) const
    {
        return record ? static_cast<int32_t>(record - m_Files) : -1;
    }

    // Whether path is one of the files whose expansion leads to the parent's text.
    bool IsBeingExpanded(int32_t parent, const char* path) const
    {
        for (int32_t i = parent; i >= 0; i = m_Files[i].m_nParent)
        {
            if (Str_stricmp(m_Files[i].m_List.m_pszSourcePath, path) == 0)
                return true;
        }
        return false;
    }

    // Reads the opened file into the text buffer, closes it, and links its token list at the end
    // of the chain after *last. expanded is the token it replaces, or null.
    void Read(std::FILE* file, const char* path, CommandLineToken_t* expanded, int32_t parent,
              CommandLineTokenList_t** last);

private:
    bool TakeTokenBlock()
    {
        // Taken once, by the first file; if it fails, every Read fails.
        if (!m_pTokens)
            m_pTokens = static_cast<CommandLineToken_t*>(Plat_VirtualAlloc(
                nullptr, kArgumentFileTokens * sizeof(CommandLineToken_t), kReserveAndCommit, kReadWrite, 0));
        return m_pTokens != nullptr;
    }

    // For each file, its path and then its processed text, both NUL-terminated. Tokens point in
    // here, so it must not move while the chain is in use.
    char m_Text[kArgumentTextBytes];
    int32_t m_nTextUsed = 0;
    ArgumentFileList_t m_Files[kMaxArgumentFiles];
    int32_t m_nFiles = 0;
    CommandLineToken_t* m_pTokens = nullptr;
    uint32_t m_nTokensUsed = 0;
};

// The line rules, in place: "//" comment lines and line ends become single blanks.
int32_t ApplyLineRules(char* text, int32_t length)
{
    int32_t out = 0;
    bool lastWrittenBlank = false;
    bool lineStart = true;
    int32_t i = 0;
    while (i < length)
    {
        const char c = text[i];
        if (lineStart && i + 1 < length && c == '/' && text[i + 1] == '/')
        {
            while (i < length && text[i] != '\r' && text[i] != '\n')
                ++i;
            if (!lastWrittenBlank)
            {
                text[out++] = ' ';
                lastWrittenBlank = true;
            }
            continue;
        }
        if (c == '\r' || c == '\n')
        {
            if (!lastWrittenBlank)
            {
                text[out++] = ' ';
                lastWrittenBlank = true;
            }
            lineStart = true;
            ++i;
            continue;
        }
        text[out++] = c;
        // Only a space suppresses the next blank; a tab does not.
        lastWrittenBlank = c == ' ';
        lineStart = false;
        ++i;
    }
    return out;
}

// On failure the file is closed, nothing is linked, and the '@' token is not flagged, so it stays
// a literal argument.
void ArgumentFiles::Read(std::FILE* file, const char* path, CommandLineToken_t* expanded, int32_t parent,
                         CommandLineTokenList_t** last)
{
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::rewind(file);
    const int32_t pathBytes = static_cast<int32_t>(std::strlen(path)) + 1;
    // The path, its terminator and at least the text's terminator must fit.
    if (m_nFiles == kMaxArgumentFiles || pathBytes + 1 > kArgumentTextBytes - m_nTextUsed ||
        !TakeTokenBlock())
    {
        CCommandLine::DebugMsg("Error reading args file\n");
        std::fclose(file);
        return;
    }
    char* storedPath = m_Text + m_nTextUsed;
    std::memcpy(storedPath, path, static_cast<size_t>(pathBytes));
    m_nTextUsed += pathBytes;
    char* text = m_Text + m_nTextUsed;
    // One byte is kept for the text's terminator.
    const int32_t room = kArgumentTextBytes - m_nTextUsed - 1;
    // A size that cannot be told, or is larger than the room left, reads what the room holds.
    const int32_t wanted = size < 0 || size > room ? room : static_cast<int32_t>(size);
    const int32_t got = static_cast<int32_t>(std::fread(text, 1, static_cast<size_t>(wanted), file));
    std::fclose(file);
    const int32_t length = ApplyLineRules(text, got);
    text[length] = '\0';
    m_nTextUsed += length + 1;

    if (expanded)
        expanded->m_nLength |= CommandLineToken_t::kExpanded;
    const uint32_t count = CCommandLine::Tokenize(text, nullptr, nullptr);
    const uint32_t tokenRoom = static_cast<uint32_t>(kArgumentFileTokens) - m_nTokensUsed;
    // When the token block runs low, the file's remaining tokens are dropped.
    TokenSink sink = {m_pTokens + m_nTokensUsed, 0, count < tokenRoom ? count : tokenRoom};
    CCommandLine::Tokenize(text, &StoreToken, &sink);
    m_nTokensUsed += sink.m_nCount;

    ArgumentFileList_t& record = m_Files[m_nFiles++];
    record.m_List = {nullptr, expanded, storedPath, sink.m_nCount, sink.m_pTokens};
    record.m_nParent = parent;
    // Root-level files get depth 1, and each level of nesting adds 1.
    record.m_nDepth = parent >= 0 ? m_Files[parent].m_nDepth + 1 : 1;
    (*last)->m_pNext = &record.m_List;
    *last = &record.m_List;
}

bool EndsWithTxt(const char* name, int32_t length)
{
    return length >= 4 && Str_strnicmp(name + length - 4, ".txt", 4) == 0;
}

// Joins the parts into out when the whole fits in kCandidateBytes with its terminator.
bool BuildCandidate(char (&out)[kCandidateBytes], std::initializer_list<const char*> parts)
{
    size_t length = 0;
    for (const char* part : parts)
    {
        const size_t partLength = std::strlen(part);
        if (length + partLength >= kCandidateBytes)
            return false;
        std::memcpy(out + length, part, partLength);
        length += partLength;
    }
    out[length] = '\0';
    return true;
}

// foundPath is written only when the open succeeds.
std::FILE* OpenCandidate(const char* candidate, char* foundPath, int32_t foundPathSize)
{
    std::FILE* file = os::OpenStream(candidate, "rb");
    if (file)
        Str_strncpy(foundPath, candidate, foundPathSize);
    return file;
}

// Builds and opens a normalised candidate; a candidate that cannot be normalised is skipped.
std::FILE* OpenNormalised(std::initializer_list<const char*> parts, char* foundPath, int32_t foundPathSize)
{
    char candidate[kCandidateBytes];
    if (!BuildCandidate(candidate, parts) || !Str_RemoveDotSlashes(candidate, '\\'))
        return nullptr;
    return OpenCandidate(candidate, foundPath, foundPathSize);
}

} // namespace

// Formats into a 2048-byte stack buffer and sends it to debugger output, without the heap or the
// logging system.
void CCommandLine::DebugMsg(const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    Str_vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    os::DebuggerOutput(text);
}

// end points into the path buffer, and room counts the bytes from end to the end of that buffer.
// It tries path\name, needing name + 2 bytes, and then path\game\name, needing name + 7. The text
// from end on is overwritten even when both opens fail.
std::FILE* OpenParmFileFallback(char* path, char* end, int32_t room, const char* name)
{
    const size_t nameLength = std::strlen(name);
    if (room > 0 && nameLength + 2 <= static_cast<size_t>(room))
    {
        end[0] = '\\';
        std::memcpy(end + 1, name, nameLength + 1);
        if (std::FILE* file = os::OpenStream(path, "rb"))
            return file;
    }
    if (room > 0 && nameLength + 7 <= static_cast<size_t>(room))
    {
        std::memcpy(end, "\\game\\", 6);
        std::memcpy(end + 6, name, nameLength + 1);
        return os::OpenStream(path, "rb");
    }
    return nullptr;
}

// name is a token and need not be NUL-terminated; length bounds it. Only .txt names are tried. A
// relative name is sought in the naming file's folder (rebased on the game root when it lies under
// it), then the working folder and its game folder, then each folder above the executable and its
// game folder, then the game root, then the OGAME folder, and last as given.
std::FILE* CCommandLine::LoadParameterFile(const char* name, int length, const char* sourcePath,
                                           char* foundPath, int foundPathSize)
{
    if (foundPathSize > 0)
        foundPath[0] = '\0';
    if (!name || length < 4 || !EndsWithTxt(name, length))
        return nullptr;
    char fileName[kCandidateBytes];
    Str_strncpy(fileName, name, length < kCandidateBytes ? length + 1 : kCandidateBytes);
    // A name of 260 bytes or more is cut short and reported as not found.
    if (length >= kCandidateBytes)
    {
        DebugMsg("Parameter file '%s' not found, skipping...\n", fileName);
        return nullptr;
    }

    std::FILE* file = nullptr;
    if (!Str_IsAbsolutePath(fileName))
    {
        const char* root = Plat_GetGameRootDirectory(0);
        // The source path must contain a separator. The root command line has no source path, so
        // it skips this step.
        if (sourcePath && std::strpbrk(sourcePath, "\\/"))
        {
            const char* lastSeparator = sourcePath + std::strlen(sourcePath);
            while (lastSeparator > sourcePath && lastSeparator[-1] != '\\' && lastSeparator[-1] != '/')
                --lastSeparator;
            char sourceFolder[kCandidateBytes];
            const size_t folderLength = static_cast<size_t>(lastSeparator - sourcePath);
            const size_t rootLength = root ? std::strlen(root) : 0;
            if (folderLength < kCandidateBytes)
            {
                std::memcpy(sourceFolder, sourcePath, folderLength);
                sourceFolder[folderLength] = '\0';
                if (root && std::strncmp(sourcePath, root, rootLength) == 0 &&
                    (sourcePath[rootLength] == '\\' || sourcePath[rootLength] == '/') &&
                    rootLength < folderLength)
                    file = OpenNormalised({root, "\\", sourceFolder + rootLength + 1, fileName}, foundPath,
                                          foundPathSize);
                if (!file)
                    file = OpenNormalised({sourceFolder, fileName}, foundPath, foundPathSize);
            }
        }

        if (!file)
        {
            CBufferStringN<kCandidateBytes> directory;
            Plat_getcwd(directory, false);
            char candidate[kCandidateBytes];
            if (BuildCandidate(candidate, {directory.Get()}))
            {
                const size_t directoryLength = std::strlen(candidate);
                // A trailing separator is removed so the fallback adds exactly one.
                if (directoryLength > 0 &&
                    (candidate[directoryLength - 1] == '\\' || candidate[directoryLength - 1] == '/'))
                    candidate[directoryLength - 1] = '\0';
                if (Str_RemoveDotSlashes(candidate, '\\'))
                {
                    char* end = candidate + std::strlen(candidate);
                    file = OpenParmFileFallback(
                        candidate, end, static_cast<int32_t>(candidate + kCandidateBytes - end), fileName);
                    if (file)
                        Str_strncpy(foundPath, candidate, foundPathSize);
                }
            }
        }

        if (!file)
        {
            CBufferStringN<kCandidateBytes> executable;
            char candidate[kCandidateBytes];
            if (Plat_GetExecutablePathRaw(executable) && BuildCandidate(candidate, {executable.Get()}) &&
                Str_RemoveDotSlashes(candidate, '\\'))
            {
                // Walks back through the separators. At each one it tries that folder and its game
                // folder; on failure it cuts the path there and moves to the parent. For
                // C:\a\b\x.exe it tries C:\a\b, then C:\a, then C:.
                for (char* separator = candidate + std::strlen(candidate); !file && separator > candidate;)
                {
                    --separator;
                    if (*separator != '\\' && *separator != '/')
                        continue;
                    file = OpenParmFileFallback(candidate, separator,
                                                static_cast<int32_t>(candidate + kCandidateBytes - separator),
                                                fileName);
                    if (file)
                        Str_strncpy(foundPath, candidate, foundPathSize);
                    else
                        *separator = '\0';
                }
            }
        }

        if (!file && root)
            file = OpenNormalised({root, "\\", fileName}, foundPath, foundPathSize);

        if (!file)
        {
            CBufferStringN<kCandidateBytes> gameFolder;
            if (Plat_HasEnv("OGAME") && Plat_GetEnv("OGAME", gameFolder))
                file = OpenNormalised({gameFolder.Get(), "\\", fileName}, foundPath, foundPathSize);
        }
    }

    // An absolute name is tried only here.
    if (!file)
        file = OpenCandidate(fileName, foundPath, foundPathSize);
    if (!file)
        DebugMsg("Parameter file '%s' not found, skipping...\n", fileName);
    return file;
}

bool CCommandLine::LoadAutoArgs(CBufferString& path)
{
    CBufferStringN<kCandidateBytes> executable;
    Plat_GetModuleFilename(executable);
    CBufferStringN<kCandidateBytes> baseName;
    baseName.SetToFileBase(executable.Get());
    CBufferStringN<kCandidateBytes> folder;
    folder.Set(executable.Get(), executable.Length());
    folder.StripFilename(false);
    while (!folder.IsEmpty())
    {
        path.Set(folder.Get(), folder.Length());
        path.Append("\\game\\..\\autoargs\\");
        path.Append(baseName.Get(), baseName.Length());
        path.Append(".txt");
        if (std::FILE* file = os::OpenStream(path.Get(), "r"))
        {
            std::fclose(file);
            DebugMsg("Found Application AutoArgs file '%s'\n", path.Get());
            return true;
        }
        const int32_t length = folder.Length();
        folder.StripFilename(false);
        if (folder.Length() >= length)
            break;
    }
    path.Clear();
    return false;
}

void CCommandLine::RecordLoadedFile(const char* name, int32_t length)
{
    // A zeroed 1024-byte block, taken on first use; if the allocation fails, the name is not
    // recorded.
    if (!m_pLoadedFiles)
    {
        m_pLoadedFiles = static_cast<char*>(
            Plat_VirtualAlloc(nullptr, kLoadedFilesBytes, kReserveAndCommit, kReadWrite, 0));
        if (!m_pLoadedFiles)
            return;
        m_nLoadedFilesSize = kLoadedFilesBytes;
        std::memset(m_pLoadedFiles, 0, kLoadedFilesBytes);
    }
    char bounded[kCandidateBytes];
    Str_strncpy(bounded, name, length < kCandidateBytes ? length + 1 : kCandidateBytes);
    // Names are separated by ", ".
    if (m_pLoadedFiles[0])
        Str_strncat(m_pLoadedFiles, ", ", kLoadedFilesBytes, -1);
    Str_strncat(m_pLoadedFiles, bounded, kLoadedFilesBytes, -1);
}

// The chain grows while it is walked. Each '@name' token of at least two bytes in a list of depth
// below 8 is looked up, and unless it names a file still being expanded, that file's list is
// appended. Once the last list is done, the autoargs file (wanted when the autoargs environment
// variable exists) is appended once as another root list. ParseCommandLine then flattens the whole
// chain.
void CCommandLine::BuildFromTokens(CommandLineTokenList_t* first)
{
    bool wantAutoArgs = Plat_HasEnv("autoargs");
    // Names recorded by an earlier build are dropped.
    if (m_pLoadedFiles)
        Plat_VirtualFree(m_pLoadedFiles, 0, kRelease);
    m_pLoadedFiles = nullptr;
    m_nLoadedFilesSize = 0;

    // Large (the file text is 32 KB): kept off the caller's frame only by being one object.
    ArgumentFiles files;
    CommandLineTokenList_t* last = first;
    while (last->m_pNext)
        last = last->m_pNext;

    for (CommandLineTokenList_t* list = first; list; list = list->m_pNext)
    {
        const ArgumentFileList_t* record = files.RecordOf(list);
        const int32_t depth = record ? record->m_nDepth : 0;
        // The extra pass at i == m_nCount only acts at the end of the last list.
        for (uint32_t i = 0; i <= list->m_nCount; ++i)
        {
            if (i == list->m_nCount)
            {
                // Reading a file adds a list, so the chain may continue. Autoargs waits until no
                // list follows.
                if (list->m_pNext || !wantAutoArgs)
                    break;
                wantAutoArgs = false;
                CBufferStringN<kCandidateBytes> autoArgs;
                char found[kCandidateBytes];
                if (!LoadAutoArgs(autoArgs))
                    break;
                if (std::FILE* file =
                        LoadParameterFile(autoArgs.Get(), autoArgs.Length(), nullptr, found, sizeof(found)))
                {
                    RecordLoadedFile(autoArgs.Get(), autoArgs.Length());
                    // parent -1 and no expanded token make this a root list, so its arguments
                    // follow all others, and its own '@' tokens are expanded at depth 2.
                    files.Read(file, found, nullptr, -1, &last);
                }
                break;
            }
            CommandLineToken_t& token = list->m_pTokens[i];
            const int32_t length = static_cast<int32_t>(TokenLength(token));
            if (Str_strnicmp(token.m_pStart, "-noautoargs", length) == 0)
                wantAutoArgs = false;
            // At depth 8, '@' tokens stay literal arguments.
            if (length < 2 || token.m_pStart[0] != '@' || depth >= kMaxArgumentFileDepth)
                continue;
            char found[kCandidateBytes];
            std::FILE* file = LoadParameterFile(token.m_pStart + 1, length - 1, list->m_pszSourcePath, found,
                                                sizeof(found));
            if (!file)
                continue;
            const int32_t parent = files.IndexOf(record);
            // A file already being expanded in this chain is closed, and its token stays literal.
            if (files.IsBeingExpanded(parent, found))
            {
                std::fclose(file);
                continue;
            }
            RecordLoadedFile(token.m_pStart + 1, length - 1);
            // Read flags the token as expanded, so ParseCommandLine replaces it with the file's
            // tokens.
            files.Read(file, found, &token, parent, &last);
        }
    }
    ParseCommandLine(first);
}

// ---- the process's command line ------------------------------------------------------------------

namespace
{
// Resolve builds the object in place and fills it from the process's command line text; when that
// text is null, the command line stays empty.
struct CommandLineGlobalPolicy
{
    template <typename Self>
    static void Resolve(Self& self, OrderedStaticCallback_t** /*list*/)
    {
        CCommandLine* commandLine = ORDERED_CONSTRUCT(self);
        if (const char* text = os::GetProcessCommandLine())
            commandLine->CreateFromString(text);
        CoreOrderedRoot.Touch();
    }
};

// constinit gives g_CommandLine no dynamic initializer, so it can be reached before other statics
// are constructed.
constinit COrderedStatic<CCommandLine, CommandLineGlobalPolicy> g_CommandLine;
} // namespace

ICommandLine* CommandLine_Get()
{
    return g_CommandLine.Get();
}

void CommandLine_Create(OrderedStaticCallback_t** list)
{
    // With a list, g_CommandLine is recorded as a dependency through ORDERED_DEPEND_ON; without
    // one, Get() is called at once.
    if (list)
        ORDERED_DEPEND_ON(g_CommandLine, list);
    else
        g_CommandLine.Get();
}

void CommandLine_Release()
{
    g_CommandLine.Release();
}

void CommandLine_ReleaseAtExit()
{
    g_CommandLine.AtExit();
}

bool CommandLine_Exists()
{
    // True only while the kConstructed bit is set in the object's state.
    return (g_CommandLine.State() & OrderedStatic::kConstructed) != 0;
}

void CommandLine_StaticInit()
{
    // CommandLine_ReleaseAtExit is what gets passed to StaticInit.
    g_CommandLine.StaticInit(&CommandLine_ReleaseAtExit);
}
