// The default listeners and policy, and the console colour state they drive, against a
// pretend console.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/hooks.h"
#include "support/process_child.h"
#include "vorl0/logging.h"
#include "vorl0/os/os_hooks.h"

namespace
{

// A console whose attributes and cursor column the test chooses, recording every attribute set.
class PretendConsole
{
public:
    // Copies the hooks first so the destructor can put them back. The two replacement hooks
    // capture nothing and reach this object through s_pActive, so the most recently built console
    // is the one that answers them.
    explicit PretendConsole(uint16_t attributes, bool isConsole = true) : m_Saved(os::g_Hooks)
    {
        s_pActive = this;
        m_nAttributes = attributes;
        m_bIsConsole = isConsole;
        os::g_Hooks.GetConsoleInfo = [](uint16_t* attributes, int16_t* column)
        {
            // Failing without writing the outputs is how a redirected stream looks. The code under
            // test then keeps foreground 0x07 and background 0, as the column-zero test below
            // expects.
            if (!s_pActive->m_bIsConsole)
                return false;
            *attributes = s_pActive->m_nAttributes;
            *column = s_pActive->m_nColumn;
            return true;
        };
        os::g_Hooks.SetConsoleTextAttributes = [](uint16_t attributes)
        {
            // Each set is recorded in order and also becomes the current attributes, so a later
            // GetConsoleInfo reads back what was last set.
            s_pActive->m_Sets.push_back(attributes);
            s_pActive->m_nAttributes = attributes;
            return true;
        };
    }
    ~PretendConsole()
    {
        // Puts back the hooks copied in the constructor, undoing both replacements.
        os::g_Hooks = m_Saved;
        s_pActive = nullptr;
    }

    // Console attribute word: the low nibble is the foreground and the high nibble the background,
    // so 0x1E is foreground 0x0E on background 0x10.
    uint16_t m_nAttributes;
    // Does not move when text is written, so tests set it before each message.
    int16_t m_nColumn = 0;
    bool m_bIsConsole;
    // Every attribute word passed to SetConsoleTextAttributes, oldest first; tests clear it
    // between cases.
    std::vector<uint16_t> m_Sets;

private:
    // Shared by all instances, so two consoles alive at once both route through the newer one.
    static inline PretendConsole* s_pActive = nullptr;
    os::Hooks m_Saved;
};

// What a listener wrote to its stream.
class StreamCapture
{
public:
    StreamCapture() : m_pFile(std::tmpfile()) {}
    ~StreamCapture()
    {
        if (m_pFile)
            std::fclose(m_pFile);
    }
    // Reads the whole file from the start, so each call returns everything written so far, not
    // only what came since the last call. The flush first pushes the listener's buffered output
    // into the file.
    std::string Text()
    {
        std::fflush(m_pFile);
        std::rewind(m_pFile);
        std::string text;
        char buffer[256];
        size_t read;
        while ((read = std::fread(buffer, 1, sizeof(buffer), m_pFile)) > 0)
            text.append(buffer, read);
        // Moves back to the end so the listener's next write appends. On an update stream, a
        // positioning call between reading and writing is also what the C standard requires.
        std::fseek(m_pFile, 0, SEEK_END);
        return text;
    }
    FILE* m_pFile;
};

// Only the severity and the colour vary between tests; the other fields stay zero.
LogMessageContext_t ContextOf(LogSeverity_t severity, PackedColor_t color = LOG_COLOR_UNSPECIFIED)
{
    return {0, 0, severity, color, 0};
}

// ---- console colour state ---------------------------------------------------------------------

TEST(PlatformConsoleColor, SaveSetAndRestore)
{
    // Save splits 0x1E into foreground 0x0E and background 0x10. It also moves the background down
    // into foreground range (0x10 >> 4 = 1), which later sets are compared against.
    PretendConsole console(0x1E); // yellow on blue
    PlatConsoleColorState_t state;
    Plat_SaveConsoleColor(&state);
    EXPECT_EQ(state.m_nInitialForeground, 0x0Eu);
    EXPECT_EQ(state.m_nCurrentForeground, 0x0E);
    EXPECT_EQ(state.m_nBackground, 0x10);
    EXPECT_EQ(state.m_nBackgroundAsForeground, 1);

    // Red, bright: the background stays.
    EXPECT_EQ(Plat_SetConsoleColor(&state, 0xFF, 0, 0, 1), 0x0E);
    // The call returned the foreground it replaced, 0x0E, and wrote bright red 0x0C beside the
    // kept background: 0x10 | 0x0C = 0x1C.
    EXPECT_EQ(console.m_nAttributes, 0x1C);
    // Green and blue without the bright argument give 0x03, so the console holds 0x13. The red
    // 0x0C that was current is returned.
    EXPECT_EQ(Plat_SetConsoleColor(&state, 0, 0x80, 0x80, 0), 0x0C);
    EXPECT_EQ(console.m_nAttributes, 0x13);
    // Restoring with the value returned brings back the previous foreground.
    Plat_RestoreConsoleColor(&state, 0x0E);
    EXPECT_EQ(console.m_nAttributes, 0x1E);
    EXPECT_EQ(state.m_nCurrentForeground, 0x0E);

    // Blue on blue would not show: the saved foreground is used instead.
    EXPECT_EQ(Plat_SetConsoleColor(&state, 0, 0, 0xFF, 0), 0x0E);
    // Blue maps to 0x01, which equals m_nBackgroundAsForeground, so the initial 0x0E is written
    // instead. 0x0E is also the value returned, because it was current.
    EXPECT_EQ(console.m_nAttributes, 0x1E);
}

TEST(PlatformConsoleColor, TextInTheBackgroundsColourKeepsTheInitialForeground)
{
    // The background is 0xF0, so m_nBackgroundAsForeground is 0xF0 >> 4 = 15.
    PretendConsole console(0xFA); // bright green on bright white
    PlatConsoleColorState_t state;
    Plat_SaveConsoleColor(&state);
    EXPECT_EQ(state.m_nBackgroundAsForeground, 15);
    // Any non-zero component counts. So 1,1,1 with the bright flag is white 0x0F, which equals the
    // background, and the initial 0x0A is kept: 0xFA.
    Plat_SetConsoleColor(&state, 1, 1, 1, 1);
    EXPECT_EQ(console.m_nAttributes, 0xFA);
    // Without the bright flag the same components give 0x07, which differs from the background, so
    // it is written: 0xF7.
    Plat_SetConsoleColor(&state, 1, 1, 1, 0);
    EXPECT_EQ(console.m_nAttributes, 0xF7);
}

TEST(PlatformConsoleColor, WithoutAConsoleTheColumnIsZero)
{
    PretendConsole console(0x07, false);
    EXPECT_EQ(Plat_GetConsoleCursorColumn(), 0);
    PlatConsoleColorState_t state;
    Plat_SaveConsoleColor(&state);
    EXPECT_EQ(state.m_nInitialForeground, 0x07u);
    EXPECT_EQ(state.m_nBackground, 0);
}

TEST(PlatformConsoleColor, RedirectedStandardOutputHasNoCursorColumn)
{
    // The child's standard output goes to a file, so the column it reports is 0 even after text
    // was written on that line.
    const testsupport::ChildResult result =
        testsupport::RunProcessChild({"console-column"}, {}, testsupport::ChildStdout::File);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "pending\ncolumn 0\n");
}

// ---- listeners --------------------------------------------------------------------------------

TEST(LoggingListener, ColourSetAroundTheTextAndRestored)
{
    PretendConsole console(0x07);
    StreamCapture stream;
    // As the quiet-flags test shows, false then true means stream output on and debugger output
    // off.
    CColorizedLoggingListener listener(stream.m_pFile, false, true);
    struct Case
    {
        PackedColor_t color;
        std::vector<uint16_t> sets;
    };
    // Each coloured message makes exactly two sets: the colour before the text, and the saved 0x07
    // after it. Red sits in the low byte, and brightness needs a component above 128.
    const Case cases[] = {
        {0x00000080, {0x04, 0x07}}, // dark red: no component above 128
        {0x000000FF, {0x0C, 0x07}}, // bright red
        {0x00818000, {0x0B, 0x07}}, // green and blue, one above 128
        {0xFF00FFFF, {0x0E, 0x07}}, // the warning yellow
        {LOG_COLOR_UNSPECIFIED, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.color);
        console.m_Sets.clear();
        const LogMessageContext_t context = ContextOf(LS_MESSAGE, c.color);
        listener.Log(&context, "text\n");
        EXPECT_EQ(console.m_Sets, c.sets);
    }
    // Colour never alters the text: all five messages, the uncoloured one included, are written as
    // given.
    EXPECT_EQ(stream.Text(), "text\ntext\ntext\ntext\ntext\n");
}

TEST(LoggingListener, SeverityChangeStartsALineOnlyAfterTextOnTheConsoleLine)
{
    PretendConsole console(0x07);
    StreamCapture stream;
    CColorizedLoggingListener listener(stream.m_pFile, false, true);
    struct Step
    {
        LogSeverity_t severity;
        int16_t column; // where the cursor stands before this message
        const char* written;
    };
    // A newline is expected before a message only when it is at least a warning, its severity
    // differs from the last one logged, and the cursor is past column 0. E2 and A1 meet all three
    // conditions; W1 fails on the column.
    const Step steps[] = {
        {LS_ERROR, 5, "E1"},    // the first message ever gets no separator
        {LS_MESSAGE, 2, "m1"},  // below warning: none
        {LS_ERROR, 4, "\nE2"},  // another severity, cursor after text
        {LS_ERROR, 4, "E3"},    // same severity
        {LS_MESSAGE, 0, "m2"},  //
        {LS_WARNING, 0, "W1"},  // cursor in column 0
        {LS_ASSERT, 9, "\nA1"}, //
        {LS_DETAILED, 9, "d1"}, //
    };
    std::string expected;
    for (const Step& step : steps)
    {
        // Set before each message, because the pretend column does not follow the written text.
        console.m_nColumn = step.column;
        const LogMessageContext_t context = ContextOf(step.severity);
        // The listener gets the text without its leading newline, so any newline in the stream
        // must be the separator the listener added.
        listener.Log(&context, step.written[0] == '\n' ? step.written + 1 : step.written);
        expected += step.written;
    }
    EXPECT_EQ(stream.Text(), expected);
}

TEST(LoggingListener, RedirectedOutputGetsNoSeparator)
{
    PretendConsole console(0x07, false);
    StreamCapture stream;
    CColorizedLoggingListener listener(stream.m_pFile, false, true);
    // On a console with text on the line, the change to error and the later change to warning
    // would each add a newline. Redirected output gets none.
    for (LogSeverity_t severity : {LS_MESSAGE, LS_ERROR, LS_MESSAGE, LS_WARNING})
    {
        const LogMessageContext_t context = ContextOf(severity);
        listener.Log(&context, "x");
    }
    EXPECT_EQ(stream.Text(), "xxxx");
}

TEST(LoggingListener, QuietFlagsSilenceTheStreamAndTheDebugger)
{
    // Declared before the console, so the console is destroyed first and ScopedHooks has the last
    // word on os::g_Hooks.
    testsupport::ScopedHooks hooks;
    hooks.PretendDebugger(true);
    PretendConsole console(0x07);
    StreamCapture stream;
    const LogMessageContext_t error = ContextOf(LS_ERROR, 0xFF0000FF);

    // The simple listener writes to the stream and, while a debugger is present, to the debugger
    // output as well.
    CSimpleLoggingListener simple(stream.m_pFile);
    simple.Log(&error, "to both\n");
    EXPECT_EQ(stream.Text(), "to both\n");
    EXPECT_EQ(hooks.m_DebuggerOutput, "to both\n");

    CColorizedLoggingListener quiet(stream.m_pFile, true, false);
    quiet.Log(&error, "debugger only\n");
    quiet.Flush();
    EXPECT_EQ(stream.Text(), "to both\n");
    EXPECT_EQ(hooks.m_DebuggerOutput, "to both\ndebugger only\n");
    // No colour was set even though the error colour was given, because nothing went to the
    // stream.
    EXPECT_TRUE(console.m_Sets.empty());
    // The severity is remembered also when nothing is written.
    EXPECT_EQ(quiet.m_nLastSeverity, LS_ERROR);

    CColorizedLoggingListener noDebugger(stream.m_pFile, false, true);
    noDebugger.Log(&error, "stream only\n");
    // Text reads from the start of the file, so the earlier output is still there.
    EXPECT_EQ(stream.Text(), "to both\nstream only\n");
    EXPECT_EQ(hooks.m_DebuggerOutput, "to both\ndebugger only\n");

    // Without a debugger nothing goes to its output.
    hooks.PretendDebugger(false);
    simple.Log(&error, "x");
    EXPECT_EQ(hooks.m_DebuggerOutput, "to both\ndebugger only\n");
}

TEST(LoggingListener, DefaultListenerWritesToStandardOutputWithTheSavedColours)
{
    // 0x2F splits into foreground 0x0F and background 0x20. The system's constructor reads these
    // through the pretend console.
    PretendConsole console(0x2F);
    CLoggingSystem* system = new CLoggingSystem;
    CColorizedLoggingListener* listener = system->GetDefaultListener();
    EXPECT_EQ(listener->m_pStream, stdout);
    EXPECT_EQ(listener->m_ConsoleColorState.m_nInitialForeground, 0x0Fu);
    EXPECT_EQ(listener->m_ConsoleColorState.m_nBackground, 0x20);
    EXPECT_EQ(listener->m_nLastSeverity, CColorizedLoggingListener::kNoSeverityYet);
    // Stack 0 holds the default listener and policy and has no parent. A count of -1 marks a stack
    // not in use, as stack 1 shows.
    const LoggingListenerStack_t& stack = system->GetListenerStack(0);
    EXPECT_EQ(stack.m_nListenerCount, 1);
    EXPECT_EQ(stack.m_pListeners[0], listener);
    EXPECT_EQ(stack.m_pPolicy, system->GetDefaultPolicy());
    EXPECT_EQ(stack.m_nParentIndex, -1);
    EXPECT_EQ(system->GetListenerStack(1).m_nListenerCount, -1);
    delete system;
}

TEST(LoggingPolicy, AssertAsksForTheDebuggerAndErrorForAbort)
{
    CDefaultLoggingResponsePolicy policy;
    const LogResponse_t expected[] = {LR_CONTINUE, LR_CONTINUE, LR_CONTINUE,
                                      LR_CONTINUE, LR_DEBUGGER, LR_ABORT};
    // Indexing expected by the severity value relies on LS_MOREDETAILED being 0 and LS_ERROR being
    // 5.
    for (int32_t severity = LS_MOREDETAILED; severity <= LS_ERROR; ++severity)
    {
        const LogMessageContext_t context = ContextOf(static_cast<LogSeverity_t>(severity));
        EXPECT_EQ(policy.OnLog(&context), expected[severity]) << severity;
    }
    // A severity outside the known range gets LR_CONTINUE.
    const LogMessageContext_t other = ContextOf(static_cast<LogSeverity_t>(9));
    EXPECT_EQ(policy.OnLog(&other), LR_CONTINUE);
}

} // namespace
