/*
 * handles.cpp - the module's own handles, the buffers it hands out, its heap and the lock
 * around mbedTLS.
 */
#include "corvtls.h"

struct Slot {
    void *record;
    HandleKind kind;
    WORD generation; /* grows each time the slot is freed, so a stale handle finds nothing */
};

// Header placed directly in front of the bytes a caller receives; the caller's pointer is the
// header's address plus one header.
struct OwnedBuffer {
    OwnedBuffer *next;
    size_t size;
};

static CRITICAL_SECTION g_tableLock;
static CRITICAL_SECTION g_tlsLock;
static HANDLE g_heap;
static Slot *g_slots;
static DWORD g_slotCount;
static OwnedBuffer *g_buffers;

struct TableGuard {
    TableGuard() { EnterCriticalSection(&g_tableLock); }
    ~TableGuard() { LeaveCriticalSection(&g_tableLock); }
};

void StartModuleState()
{
    InitializeCriticalSection(&g_tableLock);
    InitializeCriticalSection(&g_tlsLock);
    g_heap = HeapCreate(0, 0, 0);
}

void *ModuleAlloc(size_t size)
{
    return HeapAlloc(g_heap, HEAP_ZERO_MEMORY, size ? size : 1);
}

void *ModuleRealloc(void *block, size_t size)
{
    if (!block)
        return ModuleAlloc(size);
    return HeapReAlloc(g_heap, HEAP_ZERO_MEMORY, block, size ? size : 1);
}

void ModuleFree(void *block)
{
    if (block)
        HeapFree(g_heap, 0, block);
}

TlsLock::TlsLock()
{
    EnterCriticalSection(&g_tlsLock);
}
TlsLock::~TlsLock()
{
    LeaveCriticalSection(&g_tlsLock);
}

BOOL AddOwnHandle(void *record, HandleKind kind, SecHandle *handle)
{
    TableGuard guard;
    DWORD index = 0;
    while (index < g_slotCount && g_slots[index].record)
        index++;
    if (index == g_slotCount) {
        if (g_slotCount >= 0xFFFF)
            return FALSE;
        DWORD grown = g_slotCount ? g_slotCount * 2 : 64;
        if (grown > 0xFFFF)
            grown = 0xFFFF;
        auto *slots = static_cast<Slot *>(ModuleRealloc(g_slots, grown * sizeof(Slot)));
        if (!slots)
            return FALSE;
        g_slots = slots;
        g_slotCount = grown;
    }
    g_slots[index].record = record;
    g_slots[index].kind = kind;
    handle->dwLower = (static_cast<ULONG_PTR>(g_slots[index].generation) << 16) | index;
    handle->dwUpper = kOwnHandleTag;
    return TRUE;
}

static Slot *SlotOf(const SecHandle *handle)
{
    if (!IsOwnHandle(handle))
        return nullptr;
    DWORD index = handle->dwLower & 0xFFFF;
    WORD generation = static_cast<WORD>(handle->dwLower >> 16);
    if (index >= g_slotCount || !g_slots[index].record || g_slots[index].generation != generation)
        return nullptr;
    return &g_slots[index];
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
    buffer->next = g_buffers;
    g_buffers = buffer;
    return buffer + 1;
}

BOOL FreeOwnContextBuffer(void *pointer)
{
    OwnedBuffer *found = nullptr;
    {
        TableGuard guard;
        for (OwnedBuffer **link = &g_buffers; *link; link = &(*link)->next) {
            if (*link + 1 == pointer) {
                found = *link;
                *link = found->next;
                break;
            }
        }
    }
    if (!found)
        return FALSE;
    SecureZeroMemory(found + 1, found->size);
    ModuleFree(found);
    return TRUE;
}

size_t RecordSizeAt(const BYTE *data, size_t available)
{
    if (available < kRecordHeaderSize)
        return kRecordHeaderSize;
    /* Content types 20 to 24, version 3.x: anything else is not a TLS record at all. */
    bool plausible = data[0] >= 20 && data[0] <= 24 && data[1] == 3;
    // The length is big-endian: bytes 0x01 0x2C mean 300, so the whole record takes 305 bytes.
    size_t body = (static_cast<size_t>(data[3]) << 8) | data[4];
    if (!plausible || body > kMaxRecordBody)
        return kRecordHeaderSize;
    return kRecordHeaderSize + body;
}
