// The process's event-tracing providers: five input-event providers with fixed identities,
// registered by a start-up step (which announces the main thread and the providers' start to a
// session that listens) and unregistered at exit. The system's tracing calls are reached only
// through the registration and enable-callback contract below; the structures have the
// system's own layouts.
#pragma once

#include <cstdint>

#include "vorl0/vorl0_api.h"

struct EtwGuid_t
{
    uint32_t m_nData1;
    uint16_t m_nData2;
    uint16_t m_nData3;
    uint8_t m_Data4[8];
};

struct EtwEventDescriptor_t
{
    uint16_t m_nId;
    uint8_t m_nVersion;
    uint8_t m_nChannel;
    uint8_t m_nLevel;
    uint8_t m_nOpcode;
    uint16_t m_nTask;
    uint64_t m_nKeyword;
};

struct EtwEventDataDescriptor_t
{
    uint64_t m_nPtr;
    uint32_t m_nSize;
    uint8_t m_nType;
    uint8_t m_nReserved1;
    uint16_t m_nReserved2;
};

static_assert(sizeof(EtwGuid_t) == 16 && sizeof(EtwEventDescriptor_t) == 16 &&
                  sizeof(EtwEventDataDescriptor_t) == 16,
              "the system's layouts");

struct EtwProviderContext_t
{
    uint64_t m_nRegistrationHandle; // 0 when not registered
    const void* m_pProviderMetadata;
    uint64_t m_nMatchAnyKeyword;
    uint64_t m_nMatchAllKeyword;
    uint32_t m_nFlags;
    uint32_t m_nEnabled; // 1 while a session has the provider enabled
    uint8_t m_nLevel;
    uint8_t m_nReserved;
    uint16_t m_nEventCount;
    uint32_t* m_pEnableBits; // one bit per event
    const uint64_t* m_pEventKeywords;
    const uint8_t* m_pEventLevels;
};

using EtwEnableCallback_t = void (*)(const EtwGuid_t* sourceId, uint32_t controlCode, uint8_t level,
                                     uint64_t matchAnyKeyword, uint64_t matchAllKeyword, void* filterData,
                                     void* context);

// The system's registration calls, resolved from "Advapi32.dll" by the start-up step; null
// when it did not load.
struct EtwApi_t
{
    uint32_t (*m_pfnEventRegister)(const EtwGuid_t* provider, EtwEnableCallback_t callback, void* context,
                                   uint64_t* handle);
    uint32_t (*m_pfnEventUnregister)(uint64_t handle);
};
extern VORL0_API EtwApi_t g_EtwApi;

// A non-zero handle answers 0 without a call; without EventRegister the handle becomes 0 and
// the answer 0.
VORL0_API uint32_t EtwProvider_Register(const EtwGuid_t* provider, EtwEnableCallback_t callback,
                                        void* context, uint64_t* handle);
// A zero handle answers 0; the handle is 0 afterwards.
VORL0_API uint32_t EtwProvider_Unregister(uint64_t* handle);
// Control code 0 disables, 1 enables (one bit per event whose level and keyword the session
// asks for); anything else, or no context, changes nothing.
VORL0_API void EtwProvider_EnableCallback(const EtwGuid_t* sourceId, uint32_t controlCode, uint8_t level,
                                          uint64_t matchAnyKeyword, uint64_t matchAllKeyword,
                                          void* filterData, void* context);
// data[0] is filled with the provider's metadata; count includes it.
VORL0_API uint32_t EtwProvider_WriteEvent(EtwProviderContext_t* context,
                                          const EtwEventDescriptor_t* descriptor, const EtwGuid_t* activityId,
                                          uint32_t count, EtwEventDataDescriptor_t* data);

inline constexpr int kEtwProviderCount = 5;
// The providers' identities and contexts, in registration order.
extern VORL0_API const EtwGuid_t g_EtwProviderIds[kEtwProviderCount];
extern VORL0_API EtwProviderContext_t g_EtwProviders[kEtwProviderCount];

// The start-up step: resolve the calls, register the five providers in order, then write the
// start-up events that a listening session enabled.
VORL0_API void EtwProviders_Start();
// The events of the start-up step alone: the main thread (provider 3, bit 1) with the calling
// thread's id, and the provider start (provider 4, bit 0).
VORL0_API void EtwProviders_WriteStartupEvents();
// The at-exit step: providers 5 to 1.
VORL0_API void EtwProviders_Stop();
