// The launcher's ordered global, its fault handlers and its build-property query. The test
// process links them as the launcher does, so its start-up built them second, after the root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/launcher_global.h"
#include "support/hooks.h"
#include "support/os_probe.h"
#include "vorl0/os/os.h"
#include "vorl0/startup_internal.h"

namespace launcher_global_test
{
// Called from the base's constructor, the call finds the base's pure slot. Outside the anonymous
// namespace, so that the compiler cannot know every class derived from it and bind the call.
struct PureBase
{
    PureBase() { CallRun(this); }
    virtual ~PureBase() = default;
    virtual void Run() = 0;
    [[gnu::noipa]] static void CallRun(PureBase* self) { self->Run(); }
};

struct PureDerived : PureBase
{
    void Run() override {}
};

} // namespace launcher_global_test

namespace
{

uint32_t Count(uint32_t state)
{
    return state & OrderedStatic::kRefCountMask;
}

TEST(LauncherGlobal, StartUpBuiltItOnTheRootAndInstalledTheHandlers)
{
    constexpr uint32_t kBuiltAndHeld =
        OrderedStatic::kConstructed | OrderedStatic::kStaticRef | OrderedStatic::kInitDone;
    EXPECT_EQ(LauncherOrderedGlobal.State() & kBuiltAndHeld, kBuiltAndHeld);
    EXPECT_EQ(LauncherOrderedGlobal.State() & OrderedStatic::kPending, 0u);
    EXPECT_EQ(Count(LauncherOrderedGlobal.State()), 1u);
    // The root's own static reference and the launcher's.
    EXPECT_EQ(CoreOrderedRoot.State() & kBuiltAndHeld, kBuiltAndHeld);
    EXPECT_EQ(Count(CoreOrderedRoot.State()), 2u);
    ASSERT_NE(*LauncherOrderedGlobal.CallbackList(), nullptr);
    EXPECT_EQ((*LauncherOrderedGlobal.CallbackList())->m_pArg, CoreOrderedRoot.CallbackList());
    EXPECT_EQ(os::GetPureCallHandler(), &Launcher_PureCallHandler);
}

TEST(LauncherGlobal, BuildPropertiesAnswerTheirTable)
{
    struct Case
    {
        int id;
        int known;
        int32_t kind;
        const char* text; // kind 0
        uint64_t value;   // kind 1
    };
    const Case cases[] = {
        {-1, 0, 0, nullptr, 0},
        {0, 1, BINARY_PROPERTY_STRING, "Release", 0},
        {1, 1, BINARY_PROPERTY_INTEGER, nullptr, 0},
        {2, 1, BINARY_PROPERTY_INTEGER, nullptr, 1},
        {3, 1, BINARY_PROPERTY_STRING, "rezodadidivodud", 0},
        {4, 1, BINARY_PROPERTY_STRING, "rezodadidivodud", 0},
        {5, 1, BINARY_PROPERTY_INTEGER, nullptr, 0},
        {6, 1, BINARY_PROPERTY_INTEGER, nullptr, 1},
        {7, 1, BINARY_PROPERTY_INTEGER, nullptr, 1},
        {8, 1, BINARY_PROPERTY_INTEGER, nullptr, 524288},
        {9, 0, 0, nullptr, 0},
        {0x7FFFFFFF, 0, 0, nullptr, 0},
        {-0x7FFFFFFF - 1, 0, 0, nullptr, 0},
    };
    constexpr uint64_t kUntouched = 0xA5A5A5A5A5A5A5A5ull;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        BinaryPropertyValue_t out = {kUntouched, -7};
        EXPECT_EQ(BinaryProperties_GetValue(c.id, &out), c.known);
        if (!c.known)
        {
            EXPECT_EQ(out.m_nValue, kUntouched);
            EXPECT_EQ(out.m_nKind, -7);
            continue;
        }
        EXPECT_EQ(out.m_nKind, c.kind);
        if (c.kind == BINARY_PROPERTY_STRING)
        {
            EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<uintptr_t>(out.m_nValue)), c.text);
        }
        else
        {
            EXPECT_EQ(out.m_nValue, c.value);
        }
    }
    // Ids 3 and 4 give the same static string; the query touches the launcher's global.
    BinaryPropertyValue_t three{}, four{};
    BinaryProperties_GetValue(3, &three);
    BinaryProperties_GetValue(4, &four);
    EXPECT_EQ(three.m_nValue, four.m_nValue);
    EXPECT_NE(LauncherOrderedGlobal.State() & OrderedStatic::kTouched, 0u);
}

TEST(LauncherGlobal, TheDataExportsReadOne)
{
    EXPECT_EQ(NvOptimusEnablement, 1);
    EXPECT_EQ(AmdPowerXpressRequestHighPerformance, 1);
}

// With a debugger the handler breaks and gives control back to the runtime.
TEST(LauncherGlobal, UnderADebuggerAFatalRuntimeErrorBreaksAndReturns)
{
    testsupport::ScopedHooks hooks;
    hooks.PretendDebugger(true);
    Launcher_FatalCrtError("purecall");
    Launcher_InvalidParameterHandler(nullptr, nullptr, nullptr, 0, 0);
    EXPECT_EQ(hooks.m_Breaks, 2);
}

void CallAPureVirtual()
{
    launcher_global_test::PureDerived derived;
    std::exit(99);
}

// A runtime function given an invalid argument calls the registered handler; the host's runtime
// has no registration, so there the handler is called as the launcher installed it.
void PassAnInvalidRuntimeArgument()
{
    if (!testsupport::CallRuntimeInvalidParameterHandler())
        Launcher_InvalidParameterHandler(nullptr, nullptr, nullptr, 0, 0);
    std::exit(99);
}

TEST(LauncherGlobalDeathTest, FatalRuntimeErrorsEndTheProcessWithCodeOne)
{
    EXPECT_EXIT(CallAPureVirtual(), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(PassAnInvalidRuntimeArgument(), testing::ExitedWithCode(1), "");
}

} // namespace
