// COrderedStatic<T>: a global built on first use, whoever uses it first, and destroyed when its
// last reference goes, after which the globals it depended on are released in reverse order.
// The whole protocol lives in the 32-bit state word and is inlined at each use.
//
//   static COrderedStatic<CFoo> g_Foo;              // zero at load time
//   ORDERED_STATIC_INIT(g_Foo);                      // lasting reference, dropped at exit
//   g_Foo.Get()->Bar();                              // builds on first use
//
// A type whose construction needs other globals names them in its policy's Resolve, which
// calls each dependency's DependOn with the callback list it is given, then ORDERED_CONSTRUCT.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "vorl0/platform.h"
#include "vorl0/spin_backoff.h"

struct ThreadRecord_t;
struct ThreadHook_t;
VORL0_API void ThreadHook_Register(ThreadHook_t* hook, void (*callback)(ThreadRecord_t* record, bool attach));

struct OrderedStaticCallback_t
{
    void* m_pArg;             // the dependency's callback-list address
    void (*m_pfnFunc)(void*); // the dependency's release
    OrderedStaticCallback_t* m_pNext;
};

namespace OrderedStatic
{
inline constexpr uint32_t kRefCountMask = 0x01FFFFFF;
inline constexpr uint32_t kConstructed = 0x02000000;
inline constexpr uint32_t kStaticRef = 0x04000000;
inline constexpr uint32_t kInitDone = 0x08000000;
inline constexpr uint32_t kBeingDestroyed = 0x10000000;
inline constexpr uint32_t kPending = 0x20000000;
inline constexpr uint32_t kTouched = 0x40000000;
inline constexpr uint32_t kLock = 0x80000000;

// A state word of a global never built: no flag set, and at most the one reference of a first
// user on its way to building it.
inline constexpr bool NeverConstructed(uint32_t state)
{
    return (state & ~kRefCountMask) == 0 && (state & kRefCountMask) < 2;
}

// Set by the start-up sequence while it runs one of its rows, to take that row's at-exit thunk;
// null otherwise. Each image has its own.
inline int (*g_pfnStartupAtExit)(void (*thunk)()) = nullptr;

// Storage, then the callback list head, then the state word; a holder without data has no
// storage.
template <size_t Size, size_t Align>
struct Layout
{
    alignas(Align) unsigned char m_Storage[Size] = {};
    OrderedStaticCallback_t* m_pCallbacks = nullptr;
    std::atomic<uint32_t> m_State{0};

    void* StoragePtr() { return m_Storage; }
    static constexpr bool kHasStorage = true;
};

template <>
struct Layout<0, 0>
{
    OrderedStaticCallback_t* m_pCallbacks = nullptr;
    std::atomic<uint32_t> m_State{0};

    void* StoragePtr() { return nullptr; }
    static constexpr bool kHasStorage = false;
};

template <typename T>
struct SizeOf : std::integral_constant<size_t, sizeof(T)>
{
};
template <>
struct SizeOf<void> : std::integral_constant<size_t, 0>
{
};
template <typename T>
struct AlignOf : std::integral_constant<size_t, alignof(T)>
{
};
template <>
struct AlignOf<void> : std::integral_constant<size_t, 0>
{
};

// Builds T by default construction; leaves a type without one pending, which Acquire reports.
struct DefaultConstruct
{
    template <typename Self>
    static void Resolve(Self& self, OrderedStaticCallback_t** /*list*/)
    {
        using T = typename Self::ValueType;
        if constexpr (std::is_void_v<T>)
            return;
        else if constexpr (std::is_trivially_default_constructible_v<T>)
            self.ClearPendingFlag();
        else if constexpr (std::is_default_constructible_v<T>)
            self.Construct();
    }
};

} // namespace OrderedStatic

// Registers an at-exit thunk with the runtime's atexit; during a start-up row the sequence
// registers it at that row's place instead.
inline void Startup_AtExit(void (*thunk)())
{
    if (OrderedStatic::g_pfnStartupAtExit)
        OrderedStatic::g_pfnStartupAtExit(thunk);
    else
        std::atexit(thunk);
}

#define ORDERED_CONSTRUCT(self, ...) (self).Construct(__VA_ARGS__)

template <typename T, typename Policy = OrderedStatic::DefaultConstruct>
class COrderedStatic
    : public OrderedStatic::Layout<OrderedStatic::SizeOf<T>::value, OrderedStatic::AlignOf<T>::value>
{
    using Base = OrderedStatic::Layout<OrderedStatic::SizeOf<T>::value, OrderedStatic::AlignOf<T>::value>;

public:
    using ValueType = T;

    constexpr COrderedStatic() = default;
    COrderedStatic(const COrderedStatic&) = delete;
    COrderedStatic& operator=(const COrderedStatic&) = delete;

    T* Storage() { return static_cast<T*>(this->StoragePtr()); }
    uint32_t State() const { return this->m_State.load(); }
    OrderedStaticCallback_t** CallbackList() { return &this->m_pCallbacks; }

    // count + 1, building T when it is not yet built.
    void Acquire()
    {
        using namespace OrderedStatic;
        uint32_t value = this->m_State.fetch_add(1) + 1;
        while (value & kLock)
        {
            Spin_Pause();
            value = this->m_State.load();
        }
        if (value & kConstructed)
            return;
        Lock();
        if (this->m_State.load() & kConstructed)
        {
            Unlock();
            return;
        }
        constexpr bool kUsesPending = Base::kHasStorage;
        if constexpr (kUsesPending)
            this->m_State.fetch_or(kPending);
        Policy::Resolve(*this, &this->m_pCallbacks);
        if constexpr (kUsesPending)
        {
            if (this->m_State.load() & kPending)
                Plat_FatalErrorMsg(
                    "Ordered constructor wrapped type has no default constructor.\n\tYou must construct it with ORDERED_CONSTRUCT macro in the dependency resolution function.\n");
        }
        this->m_State.fetch_or(kConstructed);
        Unlock();
    }

    // count - 1; the release that reaches zero destroys T and releases its dependencies.
    void Release()
    {
        using namespace OrderedStatic;
        if (((this->m_State.fetch_sub(1) - 1) & kRefCountMask) != 0)
            return;
        Lock();
        uint32_t value = this->m_State.load();
        if ((value & kRefCountMask) == 0 && (value & kConstructed))
        {
            this->m_State.fetch_and(~kConstructed);
            if constexpr (!std::is_void_v<T> && !std::is_trivially_destructible_v<T>)
                Storage()->~T();
            // Nodes are pushed at the head, so dependencies go in reverse order of acquisition.
            for (OrderedStaticCallback_t* node = this->m_pCallbacks; node; node = node->m_pNext)
                node->m_pfnFunc(node->m_pArg);
            this->m_pCallbacks = nullptr;
            if constexpr (Base::kHasStorage)
                std::memset(this->m_Storage, 0, sizeof(this->m_Storage));
        }
        Unlock();
    }

    // Keeps one reference until the at-exit thunk; a second taker gives its reference back.
    void TakeStaticReference()
    {
        using namespace OrderedStatic;
        uint32_t value = this->m_State.load();
        while (!this->m_State.compare_exchange_weak(value, value | kStaticRef))
        {
        }
        if (value & kStaticRef)
            Release();
    }

    // The static initialiser's work; atExit is the global's thunk that calls AtExit().
    void StaticInit(void (*atExit)())
    {
        using namespace OrderedStatic;
        if constexpr (Base::kHasStorage)
        {
            if (reinterpret_cast<uintptr_t>(this->m_Storage) % alignof(T) != 0)
                Plat_DebuggerBreakMsg("AlignedByteArray not properly aligned\n");
        }
        if (!(this->m_State.load() & kStaticRef))
        {
            Acquire();
            TakeStaticReference();
        }
        this->m_State.fetch_or(kInitDone);
        Startup_AtExit(atExit);
    }

    void AtExit()
    {
        using namespace OrderedStatic;
        this->m_State.fetch_or(kBeingDestroyed);
        uint32_t value = this->m_State.load();
        do
        {
            if (!(value & kStaticRef))
                return;
        } while (!this->m_State.compare_exchange_weak(value, value & ~kStaticRef));
        Release();
    }

    // One load and one bit test once the static reference is held; a use after exit rebuilds.
    T* Get()
    {
        if (this->m_State.load(std::memory_order_acquire) & OrderedStatic::kStaticRef)
            return Storage();
        Acquire();
        TakeStaticReference();
        return Storage();
    }

    // Acquires on behalf of a dependent and records the release in the dependent's list through
    // the pair's own static node.
    void DependOn(OrderedStaticCallback_t** dependentList, OrderedStaticCallback_t* node)
    {
        using namespace OrderedStatic;
        Acquire();
        if (!(this->m_State.load() & (kStaticRef | kInitDone)))
        {
            // Our own initialiser has not run yet: take its static reference now.
            this->m_State.fetch_add(1);
            TakeStaticReference();
        }
        void* const myList = &this->m_pCallbacks;
        if (node->m_pArg == nullptr)
        {
            node->m_pArg = myList;
            node->m_pfnFunc = &ReleaseCallback;
            node->m_pNext = *dependentList;
            *dependentList = node;
        }
        else if (node->m_pArg == myList && node->m_pfnFunc == &ReleaseCallback &&
                 node->m_pNext == *dependentList)
        {
            *dependentList = node; // the dependent's list was emptied and is being rebuilt
        }
        // A node linked elsewhere stays there; the reference it stood for is kept for good.
    }

    void Touch()
    {
        uint32_t value = this->m_State.load();
        while (!this->m_State.compare_exchange_weak(value, value | OrderedStatic::kTouched))
        {
        }
        if (value == ~OrderedStatic::kTouched)
            Plat_DebuggerPrintf("Intentionally vague touch behavior for %p\n", static_cast<void*>(this));
    }

    // For a trivially constructed T: the zeroed storage already is the object.
    void ClearPendingFlag()
    {
        using namespace OrderedStatic;
        uint32_t value = this->m_State.load();
        if ((value & kPending) && !(value & kConstructed))
            this->m_State.fetch_and(~kPending);
    }

    // For a thread hook held as an ordered static: registers it when its construction is pending,
    // which also completes the construction.
    void RegisterThreadHookIfPending(void (*callback)(ThreadRecord_t* record, bool attach))
    {
        using namespace OrderedStatic;
        const uint32_t value = this->m_State.load();
        if ((value & kPending) && !(value & kConstructed))
        {
            ThreadHook_Register(Storage(), callback);
            this->m_State.fetch_and(~kPending);
        }
    }

    template <typename... Args>
    T* Construct(Args&&... args)
    {
        T* object = ::new (this->StoragePtr()) T(std::forward<Args>(args)...);
        this->m_State.fetch_and(~OrderedStatic::kPending);
        return object;
    }

    // The function stored in dependents' callback nodes: its argument is our list address.
    static void ReleaseCallback(void* listAddress)
    {
        auto* layout =
            reinterpret_cast<Base*>(static_cast<char*>(listAddress) - offsetof(Base, m_pCallbacks));
        static_cast<COrderedStatic*>(layout)->Release();
    }

private:
    void Lock()
    {
        using namespace OrderedStatic;
        uint32_t value = this->m_State.load();
        for (;;)
        {
            if (value & kLock)
            {
                value = this->m_State.load();
                continue;
            }
            if (this->m_State.compare_exchange_weak(value, value | kLock))
                return;
        }
    }

    void Unlock() { this->m_State.fetch_and(~OrderedStatic::kLock); }
};

// The static initialiser of an ordered global: lasting reference now, given back at exit.
#define ORDERED_STATIC_INIT(global)                                                                          \
    [[maybe_unused]] static const bool global##_StaticInitDone =                                             \
        (global.StaticInit([] { global.AtExit(); }), true)

// The static initialiser of an ordered global as a function, for the start-up sequence to call
// at the global's row.
#define ORDERED_STATIC_ROW(function, global)                                                                 \
    void function()                                                                                          \
    {                                                                                                        \
        (global).StaticInit([] { (global).AtExit(); });                                                      \
    }

// The pair's static node for a depend-on made inside a dependency-resolution function.
#define ORDERED_DEPEND_ON(dependency, list)                                                                  \
    do                                                                                                       \
    {                                                                                                        \
        static OrderedStaticCallback_t s_DependNode;                                                         \
        (dependency).DependOn((list), &s_DependNode);                                                        \
    } while (0)
