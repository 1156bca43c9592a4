// A listener that keeps what it is given and a policy that answers as told, for tests of the
// logging system and of its callers.
#pragma once

#include <string>
#include <vector>

#include "vorl0/logging.h"

namespace testsupport
{

struct CapturedLog
{
    LogMessageContext_t context;
    std::string text;
};

class CCapturingListener : public ILoggingListener
{
public:
    void Log(const LogMessageContext_t* context, const char* text) override
    {
        m_Entries.push_back({*context, text ? text : "<null>"});
    }
    void Flush() override { ++m_nFlushes; }
    void OnChannelRegistered(LogChannelId_t channel) override { m_Registered.push_back(channel); }
    void ReservedHook3() override {}
    void ReservedHook4() override {}

    // Every piece of text in order, indent runs included.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const CapturedLog& entry : m_Entries)
            texts.push_back(entry.text);
        return texts;
    }

    std::vector<CapturedLog> m_Entries;
    std::vector<LogChannelId_t> m_Registered;
    int m_nFlushes = 0;
};

class CScriptedPolicy : public ILoggingResponsePolicy
{
public:
    LogResponse_t OnLog(const LogMessageContext_t* context) override
    {
        m_Seen.push_back(*context);
        return m_Response;
    }

    LogResponse_t m_Response = LR_CONTINUE;
    std::vector<LogMessageContext_t> m_Seen;
};

} // namespace testsupport
