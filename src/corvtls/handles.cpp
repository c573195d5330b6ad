// The module's own handles, the buffers it hands out, its heap and the lock around mbedTLS.
#include "corvtls.h"

namespace {

// A slot is free when record is null. The generation has 16 bits because it shares dwLower with
// the slot index.
struct Slot {
    void *record;
    HandleKind kind;
    WORD generation; // grows each time the slot is freed, so a stale handle finds nothing
};

// Header placed directly in front of the bytes a caller receives; the caller's pointer is the
// header's address plus one header.
struct OwnedBuffer {
    OwnedBuffer *next;
    size_t size;
};

CRITICAL_SECTION gTableLock;
CRITICAL_SECTION gTlsLock;
HANDLE gHeap;
Slot *gSlots;
DWORD gSlotCount;
OwnedBuffer *gBuffers;

// Holds gTableLock for a scope; that lock covers both the slot table and the list of handed-out
// buffers.
struct TableGuard {
    TableGuard() { EnterCriticalSection(&gTableLock); }
    ~TableGuard() { LeaveCriticalSection(&gTableLock); }
};

} // namespace

void StartModuleState()
{
    InitializeCriticalSection(&gTableLock);
    InitializeCriticalSection(&gTlsLock);
    gHeap = HeapCreate(0, 0, 0);
}

void *ModuleAlloc(size_t size)
{
    return HeapAlloc(gHeap, HEAP_ZERO_MEMORY, size ? size : 1);
}

void *ModuleRealloc(void *block, size_t size)
{
    if (!block)
        return ModuleAlloc(size);
    // The added part of a grown block is zeroed, which AddOwnHandle relies on: new slots must read
    // as free. On failure the old block stays valid.
    return HeapReAlloc(gHeap, HEAP_ZERO_MEMORY, block, size ? size : 1);
}

void ModuleFree(void *block)
{
    if (block)
        HeapFree(gHeap, 0, block);
}

TlsLock::TlsLock()
{
    EnterCriticalSection(&gTlsLock);
}
TlsLock::~TlsLock()
{
    LeaveCriticalSection(&gTlsLock);
}

BOOL AddOwnHandle(void *record, HandleKind kind, SecHandle *handle)
{
    TableGuard guard;
    DWORD index = 0;
    while (index < gSlotCount && gSlots[index].record)
        index++;
    // The table is full, so it grows from 64 slots by doubling, capped at 65535 because the index
    // has 16 bits. index then already names the first new slot.
    if (index == gSlotCount) {
        if (gSlotCount >= 0xFFFF)
            return FALSE;
        DWORD grown = gSlotCount ? gSlotCount * 2 : 64;
        if (grown > 0xFFFF)
            grown = 0xFFFF;
        auto *slots = static_cast<Slot *>(ModuleRealloc(gSlots, grown * sizeof(Slot)));
        if (!slots)
            return FALSE;
        gSlots = slots;
        gSlotCount = grown;
    }
    gSlots[index].record = record;
    gSlots[index].kind = kind;
    // Slot 5 in generation 3 gives 0x00030005.
    handle->dwLower = (static_cast<ULONG_PTR>(gSlots[index].generation) << 16) | index;
    handle->dwUpper = kOwnHandleTag;
    return TRUE;
}

// Call with gTableLock held: the returned pointer goes stale as soon as AddOwnHandle moves the
// table.
static Slot *SlotOf(const SecHandle *handle)
{
    if (!IsOwnHandle(handle))
        return nullptr;
    DWORD index = handle->dwLower & 0xFFFF;
    WORD generation = static_cast<WORD>(handle->dwLower >> 16);
    if (index >= gSlotCount || !gSlots[index].record || gSlots[index].generation != generation)
        return nullptr;
    return &gSlots[index];
}

void *FindOwnHandle(const SecHandle *handle, HandleKind kind)
{
    TableGuard guard;
    Slot *slot = SlotOf(handle);
    return slot && slot->kind == kind ? slot->record : nullptr;
}

void RemoveOwnHandle(const SecHandle *handle)
{
    TableGuard guard;
    if (Slot *slot = SlotOf(handle)) {
        slot->record = nullptr;
        // A handle 0x00030005 kept after this no longer matches once slot 5 is reused, since the
        // slot is now in generation 4.
        slot->generation++;
    }
}

void *AllocContextBuffer(size_t size)
{
    auto *buffer = static_cast<OwnedBuffer *>(ModuleAlloc(sizeof(OwnedBuffer) + size));
    if (!buffer)
        return nullptr;
    buffer->size = size;
    TableGuard guard;
    buffer->next = gBuffers;
    gBuffers = buffer;
    return buffer + 1;
}

BOOL FreeOwnContextBuffer(void *pointer)
{
    OwnedBuffer *found = nullptr;
    {
        TableGuard guard;
        // Walks the links rather than the nodes, so the head and a middle entry are unlinked in
        // the same way.
        for (OwnedBuffer **link = &gBuffers; *link; link = &(*link)->next) {
            if (*link + 1 == pointer) {
                found = *link;
                *link = found->next;
                break;
            }
        }
    }
    if (!found)
        return FALSE;
    // Wiped outside the lock: once unlinked, the block can no longer be found by another call.
    SecureZeroMemory(found + 1, found->size);
    ModuleFree(found);
    return TRUE;
}

size_t RecordSizeAt(const BYTE *data, size_t available)
{
    if (available < kRecordHeaderSize)
        return kRecordHeaderSize;
    // Content types 20 to 24, version 3.x: anything else is not a TLS record at all.
    bool plausible = data[0] >= 20 && data[0] <= 24 && data[1] == 3;
    // The length is big-endian: bytes 0x01 0x2C mean 300, so the whole record takes 305 bytes.
    size_t body = (static_cast<size_t>(data[3]) << 8) | data[4];
    if (!plausible || body > kMaxRecordBody)
        return kRecordHeaderSize;
    return kRecordHeaderSize + body;
}
