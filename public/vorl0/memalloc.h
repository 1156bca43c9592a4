// IMemAlloc: the process allocator. Every heap allocation of the library, and every global
// operator new/delete, goes through g_pAllocator. The 54 slots keep their order, since callers
// reach the allocator only through the pointer and a slot; a replacement allocator keeps them
// and their answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorl0/vorl0_api.h"

// A fixed record of seven 64-bit words, 56 bytes in all, that the caller owns and passes to
// GetStats through a pointer.
struct MemAllocStats_t
{
    uint64_t m_Words[7];
};

class IMemAlloc
{
public:
    // Slot 0 is the virtual destructor, so deleting an allocator through an IMemAlloc pointer runs
    // the derived class's destructor first.
    virtual ~IMemAlloc() {}                                                               // 0
    // The Dbg forms carry the call site's file and line beside the request; each pairs with the
    // plain form two slots on: 1 with 2, 3 with 4, 5 with 6.
    virtual void* AllocDbg(uint64_t size, const char* file, int line) = 0;                // 1
    virtual void* Alloc(uint64_t size) = 0;                                               // 2
    virtual void* ReallocDbg(void* block, uint64_t size, const char* file, int line) = 0; // 3
    virtual void* Realloc(void* block, uint64_t size) = 0;                                // 4
    virtual void FreeDbg(void* block, const char* file, int line) = 0;                    // 5
    virtual void Free(void* block) = 0;                                                   // 6
    // The Blob forms are a second family of allocate, grow and release with the same arguments as
    // slots 2, 4 and 6.
    virtual void* AllocBlob(uint64_t size) = 0;                                           // 7
    virtual void* ReallocBlob(void* block, uint64_t size) = 0;                            // 8
    virtual void FreeBlob(void* block) = 0;                                               // 9
    // The tag is a single byte ahead of the size; FreeTagged takes a tag byte as well, before the
    // block.
    virtual void* AllocTagged(uint8_t tag, uint64_t size) = 0;                            // 10
    virtual void FreeTagged(uint8_t tag, void* block) = 0;                                // 11
    virtual uint32_t ReturnArg12(uint32_t value) = 0;                                     // 12
    virtual uint32_t ReturnSecondArg13(uint64_t first, uint64_t second) = 0;              // 13
    virtual uint64_t ReturnZero14() = 0;                                                  // 14
    virtual uint64_t ReturnZero15() = 0;                                                  // 15
    virtual uint64_t ReturnZero16() = 0;                                                  // 16
    virtual uint64_t ReturnZero17() = 0;                                                  // 17
    virtual void NoOp18() = 0;                                                            // 18
    virtual uint64_t ReturnZero19() = 0;                                                  // 19
    virtual uint64_t ReturnZero20() = 0;                                                  // 20
    virtual uint64_t ReturnZero21() = 0;                                                  // 21
    // Answers a size for a block; the pass-through allocator answers 0 for every block, so a
    // caller cannot rely on it for a real length.
    virtual uint64_t GetSize(void* block) = 0;                                            // 22
    virtual void NoOp23() = 0;                                                            // 23
    virtual void NoOp24() = 0;                                                            // 24
    virtual uint64_t ReturnZero25() = 0;                                                  // 25
    virtual void NoOp26() = 0;                                                            // 26
    virtual void NoOp27() = 0;                                                            // 27
    virtual void NoOp28() = 0;                                                            // 28
    virtual void NoOp29() = 0;                                                            // 29
    virtual uint32_t ReturnMinusOne30() = 0;                                              // 30
    virtual void NoOp31() = 0;                                                            // 31
    // Writes through out, so callers pass a valid pointer; the pass-through allocator dereferences
    // it without a null check.
    virtual uint32_t ClearOutValue32(uint32_t* out) = 0;                                  // 32
    virtual uint64_t ReturnZero33() = 0;                                                  // 33
    virtual void NoOp34() = 0;                                                            // 34
    virtual uint64_t ReturnZero35() = 0;                                                  // 35
    virtual void NoOp36() = 0;                                                            // 36
    virtual void NoOp37() = 0;                                                            // 37
    virtual void NoOp38() = 0;                                                            // 38
    virtual void NoOp39() = 0;                                                            // 39
    virtual void OutOfMemory(uint64_t size) = 0;                                          // 40
    virtual uint64_t ReturnArg41(uint64_t value) = 0;                                     // 41
    virtual bool ReturnFalse42() = 0;                                                     // 42
    virtual uint32_t ReturnFive43() = 0;                                                  // 43
    virtual uint32_t ReturnFive44() = 0;                                                  // 44
    virtual uint32_t ReturnThree45() = 0;                                                 // 45
    virtual uint64_t ReturnZero46() = 0;                                                  // 46
    virtual uint64_t ReturnZero47() = 0;                                                  // 47
    virtual int DumpStatsText(char* buffer, uint32_t size) = 0;                           // 48
    // The pass-through allocator answers false here, matching its empty TagAllocation and its
    // GetSize that reports nothing.
    virtual bool IsTrackingAllocator() = 0;                                               // 49
    virtual bool ReturnFalse50() = 0;                                                     // 50
    virtual uint64_t ReturnZero51() = 0;                                                  // 51
    virtual void TagAllocation(void* block, uint32_t tag, int32_t extra) = 0;             // 52
    virtual uint32_t GetStats(MemAllocStats_t* stats) = 0;                                // 53
};

// Passes every request to the runtime heap and answers the bookkeeping slots with constants.
// Slots 1, 3, 5, 7-11 forward through the object's own table to 2, 4 and 6, so a derived
// allocator that overrides only those three changes every form.
class VORL0_API CMemPassAlloc : public IMemAlloc
{
public:
    void* AllocDbg(uint64_t size, const char*, int) override { return Alloc(size); }
    void* Alloc(uint64_t size) override;
    void* ReallocDbg(void* block, uint64_t size, const char*, int) override { return Realloc(block, size); }
    void* Realloc(void* block, uint64_t size) override;
    void FreeDbg(void* block, const char*, int) override { Free(block); }
    void Free(void* block) override;
    void* AllocBlob(uint64_t size) override { return Alloc(size); }
    void* ReallocBlob(void* block, uint64_t size) override { return Realloc(block, size); }
    void FreeBlob(void* block) override { Free(block); }
    // The tag byte is dropped, so a tagged block is an ordinary Alloc block, and FreeTagged
    // likewise frees it by Free whatever tag it is given.
    void* AllocTagged(uint8_t, uint64_t size) override { return Alloc(size); }
    void FreeTagged(uint8_t, void* block) override { Free(block); }
    uint32_t ReturnArg12(uint32_t value) override { return value; }
    // Only the low 32 bits of second survive the cast: second = 0x100000005 returns 5, and the
    // first argument is ignored.
    uint32_t ReturnSecondArg13(uint64_t, uint64_t second) override { return static_cast<uint32_t>(second); }
    uint64_t ReturnZero14() override { return 0; }
    uint64_t ReturnZero15() override { return 0; }
    uint64_t ReturnZero16() override { return 0; }
    uint64_t ReturnZero17() override { return 0; }
    void NoOp18() override {}
    uint64_t ReturnZero19() override { return 0; }
    uint64_t ReturnZero20() override { return 0; }
    uint64_t ReturnZero21() override { return 0; }
    uint64_t GetSize(void*) override { return 0; }
    void NoOp23() override {}
    void NoOp24() override {}
    uint64_t ReturnZero25() override { return 0; }
    void NoOp26() override {}
    void NoOp27() override {}
    void NoOp28() override {}
    void NoOp29() override {}
    // All bits set: 4294967295 as an unsigned value, or -1 when a caller reads it as signed.
    uint32_t ReturnMinusOne30() override { return 0xFFFFFFFF; }
    void NoOp31() override {}
    // Stores all-ones into *out and returns 0; a null out is not checked and is undefined
    // behaviour here.
    uint32_t ClearOutValue32(uint32_t* out) override
    {
        *out = 0xFFFFFFFF;
        return 0;
    }
    uint64_t ReturnZero33() override { return 0; }
    void NoOp34() override {}
    uint64_t ReturnZero35() override { return 0; }
    void NoOp36() override {}
    void NoOp37() override {}
    void NoOp38() override {}
    void NoOp39() override {}
    void OutOfMemory(uint64_t size) override;
    uint64_t ReturnArg41(uint64_t value) override { return value; }
    bool ReturnFalse42() override { return false; }
    // Slots 43 and 44 both answer 5 and slot 45 answers 3; a replacement allocator keeps these
    // constants, since callers reach them only by slot.
    uint32_t ReturnFive43() override { return 5; }
    uint32_t ReturnFive44() override { return 5; }
    uint32_t ReturnThree45() override { return 3; }
    uint64_t ReturnZero46() override { return 0; }
    uint64_t ReturnZero47() override { return 0; }
    int DumpStatsText(char* buffer, uint32_t size) override;
    bool IsTrackingAllocator() override { return false; }
    bool ReturnFalse50() override { return false; }
    uint64_t ReturnZero51() override { return 0; }
    // Takes the block, tag and extra value and records nothing.
    void TagAllocation(void*, uint32_t, int32_t) override {}
    uint32_t GetStats(MemAllocStats_t* stats) override;
};

// Null until the singleton is built, then the pass-through allocator for the rest of the
// process. Readers that may run first go through Allocator_Ensure.
extern VORL0_API IMemAlloc* g_pAllocator;

VORL0_API void Allocator_CreateSingleton();
VORL0_API void Allocator_Ensure();
VORL0_API void Allocator_EnsureCallback();

// Checks the pointer before calling Allocator_Ensure, so once the singleton exists each call costs
// one load and one test; it returns whatever g_pAllocator holds after that call.
inline IMemAlloc* Allocator()
{
    // Only a null pointer takes the slow path; after Allocator_Ensure the global is read again
    // rather than cached, so the caller sees the value that call left.
    if (!g_pAllocator)
        Allocator_Ensure();
    return g_pAllocator;
}

// Two tag bytes of the uint8_t width that AllocTagged and FreeTagged take; the values are kept as
// they stand.
inline constexpr uint8_t kAlignedAllocTag = 0x36;
inline constexpr uint8_t kAlignedFreeTag = 0x37;

// alignment: a power of two, below 8 counts as 8. The raw pointer sits in the 8 bytes before
// the block. Null for size 0, a bad alignment, an overflowing request or a failed heap.
VORL0_API void* AlignedAlloc(uint64_t size, uint64_t alignment);
// Counterpart of AlignedAlloc: the pointer AlignedAlloc hands out is not the start of the heap
// allocation, whose address sits in the 8 bytes before it, so the block comes back here rather
// than to Free or FreeTagged.
VORL0_API void AlignedFree(void* block);
