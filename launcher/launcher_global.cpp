// The launcher's ordered global, the runtime fault handlers that its construction installs, and
// the executable's exports.
#include "launcher/launcher_global.h"

#include <iterator>

#include "vorl0/fatalerror.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/startup_internal.h"

constinit COrderedStatic<LauncherGlobal_t, LauncherGlobalPolicy> LauncherOrderedGlobal;

void LauncherGlobalPolicy::Resolve(COrderedStatic<LauncherGlobal_t, LauncherGlobalPolicy>& self,
                                   OrderedStaticCallback_t** list)
{
    CoreOrderedInit(list);
    // The previous handlers are discarded; these stay installed to the end of the process.
    os::InstallPureCallHandler(&Launcher_PureCallHandler);
    os::InstallInvalidParameterHandler(&Launcher_InvalidParameterHandler);
    self.ClearPendingFlag();
}

void Launcher_StaticInit()
{
    LauncherOrderedGlobal.StaticInit([] { LauncherOrderedGlobal.AtExit(); });
}

namespace
{
void Launcher_RunStartupRow()
{
    Startup_RunRow(kStartupRowLauncher, &Launcher_StaticInit);
}

VORL0_STARTUP_INIT(VORL0_STARTUP_PRIORITY_LAUNCHER)
CStartupInitialiser g_LauncherRow(&Launcher_RunStartupRow);
} // namespace

// ---- fault handlers ---------------------------------------------------------------------------

void Launcher_FatalCrtError(const char* text)
{
    if (Plat_IsDebuggerAttached())
    {
        os::DebugBreak();
        return;
    }
    FatalErrorInfo_t info{};
    info.m_pMessage = text;
    info.m_nDumpType = MiniDump_GetDefaultType();
    info.m_Context = {nullptr, nullptr};
    FatalErrorReport_Send(nullptr, &info, nullptr); // declines; its answer changes nothing
    Plat_EndProcess(1);
}

void Launcher_PureCallHandler()
{
    Launcher_FatalCrtError("purecall");
}

void Launcher_InvalidParameterHandler(const char16_t*, const char16_t*, const char16_t*, uint32_t, uintptr_t)
{
    Launcher_FatalCrtError("invalid_parameter");
}

// ---- exports ------------------------------------------------------------------------------------

int32_t NvOptimusEnablement = 1;
int32_t AmdPowerXpressRequestHighPerformance = 1;

namespace
{
// A string property has its text; an integer property has none.
struct BinaryProperty_t
{
    const char* m_pszString;
    uint64_t m_nInteger;
};

constexpr char kBuildBranch[] = "rezodadidivodud";

// Index = id. What ids 1, 2 and 5 to 8 stand for is the caller's business.
constexpr BinaryProperty_t kBinaryProperties[] = {
    {"Release", 0}, {nullptr, 0}, {nullptr, 1}, {kBuildBranch, 0},  {kBuildBranch, 0},
    {nullptr, 0},   {nullptr, 1}, {nullptr, 1}, {nullptr, 0x80000},
};
} // namespace

int BinaryProperties_GetValue(int id, BinaryPropertyValue_t* out)
{
    LauncherOrderedGlobal.Touch();
    if (id < 0 || id >= static_cast<int>(std::size(kBinaryProperties)))
        return 0;
    const BinaryProperty_t& property = kBinaryProperties[id];
    if (property.m_pszString)
    {
        out->m_nValue = reinterpret_cast<uintptr_t>(property.m_pszString);
        out->m_nKind = BINARY_PROPERTY_STRING;
    }
    else
    {
        out->m_nValue = property.m_nInteger;
        out->m_nKind = BINARY_PROPERTY_INTEGER;
    }
    return 1;
}
