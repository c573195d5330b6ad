/*
 * event_window.cpp - the library's window class, the subclassing of notification windows
 * and the delivery of socket events.
 *
 * The provider posts PROVIDER_NOTIFY_MESSAGE for a handle to a window of its owner thread.
 * That window is subclassed once, however many handles use it (SubclassTable); the
 * replacement procedure turns the provider's events into library events and hands them to
 * DispatchSocketEvent, which calls the registered callback and then sends the application
 * its own message. A handle is frozen while its own event is delivered; notifications that
 * arrive meanwhile are kept as pending events and posted again when it thaws.
 */
#include "connect/connect.h"
#include "events/events.h"
#include "provider/socket_helpers.h"
#include "secure/secure.h"
#include "transfer/transfer.h"

static ATOM g_windowClass;
static CHAR g_windowClassName[64];

/* One subclassed window. users counts the handles whose notification window it is. */
struct SubclassEntry {
    HWND window;
    WNDPROC previousProc;
    LONG users;
};

/* SubclassTable: pointers to entries, grown by 256 slots; changed under the library lock. */
static SubclassEntry **g_subclassSlots;
static UINT g_subclassCount;

static const DWORD kOnceEvents = INET_EVENT_ACCEPT | INET_EVENT_CONNECT | INET_EVENT_DISCONNECT;

LPCSTR GetEventWindowClassName()
{
    return g_windowClassName;
}

BOOL RegisterEventWindowClass(HINSTANCE hModule)
{
    if (g_windowClass)
        return TRUE;
    if (!hModule)
        hModule = GetModuleHandleA(nullptr);
    /* The module's address names the class: whole on 64 bits, its high half first. */
    ULONG_PTR address = reinterpret_cast<ULONG_PTR>(hModule);
#ifdef _WIN64
    wsprintfA(g_windowClassName, "Corvane%d%02d%04d%08X%08X", CORVNET_VERSION_MAJOR,
              CORVNET_VERSION_MINOR, CORVNET_VERSION_BUILD, static_cast<UINT>(address >> 32),
              static_cast<UINT>(address));
#else
    wsprintfA(g_windowClassName, "Corvane%d%02d%04d%08X", CORVNET_VERSION_MAJOR,
              CORVNET_VERSION_MINOR, CORVNET_VERSION_BUILD, static_cast<UINT>(address));
#endif
    WNDCLASSA wc = {};
    wc.style = CS_GLOBALCLASS;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = hModule;
    wc.lpszClassName = g_windowClassName;
    g_windowClass = PlatRegisterClassA(&wc);
    return g_windowClass != 0;
}

/* ---- The subclass table ------------------------------------------------------------- */

/* Finds the window's entry; notes its slot and the first empty slot (-1 when none) on the
 * way. Call with the lock held. */
static SubclassEntry *FindSubclassEntry(HWND hWnd, UINT *lpSlot, INT *lpFirstFree)
{
    if (lpFirstFree)
        *lpFirstFree = -1;
    for (UINT i = 0; i < g_subclassCount; i++) {
        SubclassEntry *entry = g_subclassSlots[i];
        if (!entry) {
            if (lpFirstFree && *lpFirstFree < 0)
                *lpFirstFree = static_cast<INT>(i);
            continue;
        }
        if (entry->window == hWnd) {
            if (lpSlot)
                *lpSlot = i;
            return entry;
        }
    }
    return nullptr;
}

/* Returns the first slot of 256 new ones, or -1 when the table cannot grow. Lock held. */
static INT GrowSubclassTable()
{
    UINT newCount = g_subclassCount + HANDLE_TABLE_STEP;
    SubclassEntry **slots =
        static_cast<SubclassEntry **>(LibAlloc(newCount * sizeof(SubclassEntry *)));
    if (!slots)
        return -1;
    if (g_subclassSlots) {
        CopyMemory(slots, g_subclassSlots, g_subclassCount * sizeof(SubclassEntry *));
        LibFree(g_subclassSlots);
    }
    INT first = static_cast<INT>(g_subclassCount);
    g_subclassSlots = slots;
    g_subclassCount = newCount;
    return first;
}

static BOOL WindowRunsEventProc(HWND hWnd)
{
    return reinterpret_cast<WNDPROC>(GetWindowLongPtrA(hWnd, GWLP_WNDPROC)) == EventWindowProc;
}

/* Ends the subclassing of the entry in the slot: the window gets its previous procedure back
 * when ours is still the one installed (one installed after ours keeps its place), and the
 * entry is freed. Lock held. */
static void FreeSubclassEntry(UINT slot)
{
    SubclassEntry *entry = g_subclassSlots[slot];
    if (IsWindow(entry->window) && WindowRunsEventProc(entry->window))
        SetWindowLongPtrA(entry->window, GWLP_WNDPROC,
                          reinterpret_cast<LONG_PTR>(entry->previousProc));
    LibFree(entry);
    g_subclassSlots[slot] = nullptr;
}

/* Drops the handle from its notification window's users. The last user ends the
 * subclassing, unless another procedure was installed over ours after it: ours then stays in
 * that chain, and its entry is kept (without users) so that it still passes messages on.
 * Lock held. */
static void DetachFromWindow(SocketRecord *record)
{
    if (!record->events.notifyWindow || !record->events.previousProc)
        return;
    UINT slot = 0;
    SubclassEntry *entry = FindSubclassEntry(record->events.notifyWindow, &slot, nullptr);
    record->events.previousProc = nullptr;
    if (!entry || --entry->users > 0)
        return;
    entry->users = 0;
    if (!IsWindow(entry->window) || WindowRunsEventProc(entry->window))
        FreeSubclassEntry(slot);
}

/* The procedure the window had before ours, or null when the window is not in the table.
 * Read under the lock: another thread may grow the table meanwhile. */
static WNDPROC PreviousProcedure(HWND hWnd)
{
    LibraryLock lock;
    SubclassEntry *entry = FindSubclassEntry(hWnd, nullptr, nullptr);
    return entry ? entry->previousProc : nullptr;
}

/* Attaches the handle to a window of its owner thread, subclassing the window on first use,
 * or detaches it with hWnd null. FALSE with the error recorded; the lock is never kept. */
BOOL AttachEventWindow(SOCKET hSocket, HWND hWnd)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return FALSE;
    if (hWnd) {
        if (!IsWindow(hWnd)) {
            SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (GetWindowThreadProcessId(hWnd, nullptr) != record->ownerThread) {
            SetLastLibraryError(LN_ERROR_NOT_HANDLE_OWNER);
            return FALSE;
        }
    }

    LibraryLock lock;
    if (hWnd && record->events.notifyWindow == hWnd && record->events.previousProc)
        return TRUE; /* already attached to this window */
    DetachFromWindow(record);
    record->events.notifyWindow = nullptr;
    if (hWnd) {
        INT freeSlot = -1;
        SubclassEntry *entry = FindSubclassEntry(hWnd, nullptr, &freeSlot);
        if (!entry) {
            entry = static_cast<SubclassEntry *>(LibAlloc(sizeof(SubclassEntry)));
            if (entry && freeSlot < 0)
                freeSlot = GrowSubclassTable();
            if (!entry || freeSlot < 0) {
                LibFree(entry);
                SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
                return FALSE;
            }
            entry->window = hWnd;
            entry->previousProc = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(hWnd, GWLP_WNDPROC));
            entry->users = 0;
            g_subclassSlots[freeSlot] = entry;
            SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(EventWindowProc));
        }
        record->events.previousProc = entry->previousProc;
        entry->users++;
        record->events.notifyWindow = hWnd;
        if (record->events.markedWindow != hWnd) {
            /* Notifications already queued for this number belong to a handle before this
             * one: they come before the marker, which arms the record when it comes. */
            record->events.markedWindow = hWnd;
            record->events.armed = !PostMessageA(hWnd, PROVIDER_NOTIFY_MESSAGE, hSocket,
                                                 MAKELPARAM(0, static_cast<WORD>(record->serial)));
        }
    }
    return TRUE;
}

VOID DetachRecordWindow(SocketRecord *record)
{
    LibraryLock lock;
    DetachFromWindow(record);
    record->events.notifyWindow = nullptr;
}

VOID DestroyOwnWindow(SocketRecord *record)
{
    HWND own = record->events.ownWindow;
    record->events.ownWindow = nullptr;
    if (!own || !IsWindow(own))
        return;
    if (GetWindowThreadProcessId(own, nullptr) == GetCurrentThreadId())
        DestroyWindow(own);
    else
        PostMessageA(own, WM_CLOSE, 0, 0);
}

/* Routes the provider's notifications for the handle to the window as uMsg (non-blocking
 * mode), or cancels them and puts the socket back into blocking mode with hWnd null.
 * 0, or INET_ERROR with the error recorded. */
INT SelectSocketEvents(SOCKET hSocket, HWND hWnd, UINT uMsg)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    /* Checked before attaching, so that a refused call leaves the handle as it was. */
    if (hWnd && (!IsWindow(hWnd) || uMsg < WM_USER)) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return INET_ERROR;
    }
    HWND previous = record->events.notifyWindow;
    if (!AttachEventWindow(hSocket, hWnd))
        return INET_ERROR;

    if (hWnd) {
        record->events.notifyWindow = hWnd;
        record->events.notifyMessage = uMsg;
        long events = HasRecordFlag(record, RECORD_LISTENING)
                          ? FD_ACCEPT
                          : (FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE);
        if (SockAsyncSelect(hSocket, hWnd, uMsg, events) == SOCKET_ERROR) {
            SetErrorFromProvider();
            AttachEventWindow(hSocket, nullptr);
            return INET_ERROR;
        }
        return 0;
    }
    if (previous && SockAsyncSelect(hSocket, previous, 0, 0) == SOCKET_ERROR) {
        SetErrorFromProvider();
        return INET_ERROR;
    }
    u_long nonBlockingMode = 0;
    if (SockIoctl(hSocket, FIONBIO, &nonBlockingMode) == SOCKET_ERROR) {
        SetErrorFromProvider();
        return INET_ERROR;
    }
    return 0;
}

/* ---- Freezing ----------------------------------------------------------------------- */

/* Posts each pending provider event of the handle once, in a fixed order. */
static void RepostPendingEvents(SOCKET hSocket, SocketRecord *record)
{
    static const WORD kRepostOrder[] = {FD_ACCEPT, FD_CONNECT, FD_CLOSE, FD_READ, FD_WRITE, FD_OOB};
    for (WORD event : kRepostOrder)
        if (record->events.pendingEvents & event)
            PostMessageA(record->events.notifyWindow, record->events.notifyMessage, hSocket,
                         MAKELPARAM(event, 0));
    record->events.pendingEvents = 0;
}

/* Freezes or thaws one handle; thawing posts each pending provider event once, in a fixed
 * order. Nothing changes for a handle without notification window or inside its own
 * delivery. */
static INT FreezeRecordEvents(SOCKET hSocket, SocketRecord *record, BOOL bFreeze)
{
    if (!record->events.notifyWindow || HasRecordFlag(record, RECORD_INSIDE_DISPATCH))
        return 0;
    if (HasRecordFlag(record, RECORD_FROZEN) && !bFreeze)
        RepostPendingEvents(hSocket, record);
    SetRecordFlagTo(record, RECORD_FROZEN, bFreeze);
    return 0;
}

extern "C" INT WINAPI InetFreezeEvents(SOCKET hSocket, BOOL bFreeze)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    /* A freeze of its thread is apart from this one: a handle the application froze stays
     * frozen when the thread thaws, and one it thawed gets its held events then. */
    return FreezeRecordEvents(hSocket, record, bFreeze);
}

BOOL HoldSocketEvents(SOCKET hSocket, SocketRecord *record, BOOL *lpFroze)
{
    *lpFroze = FALSE;
    if (!record->events.notifyWindow || HasRecordFlag(record, RECORD_EVENTS_HELD))
        return FALSE;
    SetRecordFlag(record, RECORD_EVENTS_HELD);
    /* A handle frozen already (by the application, or inside its own delivery) keeps that
     * freeze, and its thaw, as they are. */
    if (!HasRecordFlag(record, RECORD_FROZEN)) {
        FreezeRecordEvents(hSocket, record, TRUE);
        *lpFroze = HasRecordFlag(record, RECORD_FROZEN);
    }
    return TRUE;
}

VOID ReleaseSocketEvents(SOCKET hSocket, SocketRecord *record, BOOL bThaw)
{
    ClearRecordFlag(record, RECORD_EVENTS_HELD);
    if (!bThaw)
        return;
    /* The call waited for its own writes; a read or close notification still tells of
     * bytes or an end the call did not take (a read one is delivered only when data is
     * there). */
    record->events.pendingEvents &= ~FD_WRITE;
    FreezeRecordEvents(hSocket, record, FALSE);
}

/* ---- Freezing a thread ---------------------------------------------------------------- */

/* A freeze of a thread's handles, in force while one handle's notification is processed: the
 * thread's other event-driven handles keep their notifications as pending events, and only
 * those that got one meanwhile are listed, to be thawed. So a freeze costs the same however
 * many handles the thread has. */
struct ThreadFreeze {
    DWORD thread; /* 0: the slot is free */
    SOCKET freezer;
    SOCKET *held; /* handles marked RECORD_THREAD_FROZEN by this freeze */
    UINT count, capacity;
    BOOL overflow; /* a handle could not be listed: the thaw looks at all the thread's */
};

/* Freezes of threads that are in force now (rarely more than one); under the library lock. */
#define THREAD_FREEZE_SLOTS 64
static ThreadFreeze g_threadFreezes[THREAD_FREEZE_SLOTS];
/* How many slots are taken. Read without the lock: a thread looks only for its own freeze,
 * which it makes and ends itself, so with none in force no event pays for the lock. */
static volatile LONG g_freezesInForce;

/* The calling thread's freeze in force, or null. Lock held. */
static ThreadFreeze *CurrentThreadFreeze()
{
    DWORD thread = GetCurrentThreadId();
    for (ThreadFreeze &freeze : g_threadFreezes)
        if (freeze.thread == thread)
            return &freeze;
    return nullptr;
}

/* Whether a freeze of the calling thread holds the handle's events: one of the thread's
 * event-driven handles other than the one being processed. Lock held. */
static ThreadFreeze *FreezeHolding(SOCKET hSocket, const SocketRecord *record)
{
    if (!record->events.notifyWindow || record->ownerThread != GetCurrentThreadId())
        return nullptr;
    ThreadFreeze *freeze = CurrentThreadFreeze();
    return freeze && freeze->freezer != hSocket ? freeze : nullptr;
}

/* Notes the handle as held by the thread's freeze, for its thaw. Lock held. */
static void ListHeldHandle(ThreadFreeze *freeze, SOCKET hSocket, SocketRecord *record)
{
    if (HasRecordFlag(record, RECORD_THREAD_FROZEN))
        return;
    SetRecordFlag(record, RECORD_THREAD_FROZEN);
    if (freeze->count == freeze->capacity) {
        UINT capacity = freeze->capacity ? freeze->capacity * 2 : 16;
        SOCKET *held = static_cast<SOCKET *>(LibAlloc(capacity * sizeof(SOCKET)));
        if (!held) {
            freeze->overflow = TRUE;
            return;
        }
        if (freeze->held) {
            CopyMemory(held, freeze->held, freeze->count * sizeof(SOCKET));
            LibFree(freeze->held);
        }
        freeze->held = held;
        freeze->capacity = capacity;
    }
    freeze->held[freeze->count++] = hSocket;
}

BOOL RecordEventsFrozen(SOCKET hSocket, const SocketRecord *record)
{
    if (HasRecordFlag(record, RECORD_FROZEN))
        return TRUE;
    if (!g_freezesInForce)
        return FALSE;
    LibraryLock lock;
    return FreezeHolding(hSocket, record) != nullptr;
}

/* Thaws one handle the freeze held: its pending events posted again, unless the application
 * froze it meanwhile (its own thaw posts them). */
static void ThawHeldHandle(SOCKET hSocket)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record || !HasRecordFlag(record, RECORD_THREAD_FROZEN))
        return;
    ClearRecordFlag(record, RECORD_THREAD_FROZEN);
    if (!HasRecordFlag(record, RECORD_FROZEN) && record->events.notifyWindow)
        RepostPendingEvents(hSocket, record);
}

/* Freezes or thaws the calling thread's other handles and takes the blocking hook away or
 * puts it back. record is the handle's record, or null when the handle went away while the
 * thread was frozen: the thaw then still reaches the other handles. */
static void ChangeThreadFreeze(SOCKET hSocket, SocketRecord *record, BOOL bFreeze)
{
    LibraryLock lock;
    if (record) {
        if (bFreeze) {
            if (record->events.threadFreezeDepth++ > 0)
                return;
        } else if (--record->events.threadFreezeDepth > 0) {
            return;
        } else {
            record->events.threadFreezeDepth = 0;
        }
    }
    ThreadFreeze *freeze = CurrentThreadFreeze();
    if (bFreeze) {
        if (!freeze) {
            for (ThreadFreeze &slot : g_threadFreezes)
                if (!slot.thread) {
                    freeze = &slot;
                    break;
                }
            /* Beyond the slots a thread is not frozen; its handles keep their events. */
            if (!freeze)
                return;
            ZeroMemory(freeze, sizeof(*freeze));
            freeze->thread = GetCurrentThreadId();
            InterlockedIncrement(&g_freezesInForce);
        }
        freeze->freezer = hSocket;
        SetBlockingHook(FALSE);
        return;
    }
    if (!freeze || freeze->freezer != hSocket)
        return;
    SetBlockingHook(TRUE);
    ThreadFreeze ended = *freeze;
    freeze->thread = 0;
    freeze->held = nullptr;
    InterlockedDecrement(&g_freezesInForce);
    if (ended.overflow) {
        SOCKET nearby[64];
        SOCKET *handles = nearby;
        INT count = EnumThreadSockets(nearby, 64, TRUE);
        SOCKET *all =
            count > 64 ? static_cast<SOCKET *>(LibAlloc(count * sizeof(SOCKET))) : nullptr;
        if (all) {
            handles = all;
            EnumThreadSockets(all, count, TRUE);
        } else if (count > 64) {
            count = 64;
        }
        for (INT i = 0; i < count; i++)
            ThawHeldHandle(handles[i]);
        LibFree(all);
    } else {
        for (UINT i = 0; i < ended.count; i++)
            ThawHeldHandle(ended.held[i]);
    }
    LibFree(ended.held);
}

/* Freezes or thaws the calling thread's other handles around the processing of one handle;
 * nothing for a handle that is frozen itself. 0, or -1 for an unknown handle. */
INT FreezeThreadEvents(SOCKET hSocket, BOOL bFreeze)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return -1;
    if (!RecordEventsFrozen(hSocket, record))
        ChangeThreadFreeze(hSocket, record, bFreeze);
    return 0;
}

/* ---- Delivery ----------------------------------------------------------------------- */

static INT HighestBit(DWORD value)
{
    INT bit = -1;
    for (; value; value >>= 1)
        bit++;
    return bit;
}

/* Delivers one library event: its callback, then the application message (sent). Nothing
 * for a frozen handle, an event already delivered once or one not enabled. Returns the
 * window's answer or 0; -1 for an unknown handle. */
LRESULT DispatchSocketEvent(SOCKET hSocket, UINT nEventId, DWORD dwError)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return -1;
    if (RecordEventsFrozen(hSocket, record) || (record->events.deliveredOnce & nEventId) ||
        !(record->events.mask & nEventId))
        return 0;
    INT bit = HighestBit(nEventId);
    if (bit < 0 || bit >= EVENT_KIND_COUNT)
        return 0;

    BOOL wasInside = HasRecordFlag(record, RECORD_INSIDE_DISPATCH);
    BOOL froze = record->events.notifyWindow && !wasInside;
    FreezeRecordEvents(hSocket, record, TRUE);
    SetRecordFlag(record, RECORD_INSIDE_DISPATCH);
    record->events.deliveredOnce |= nEventId & kOnceEvents;
    SetLastLibraryError(dwError);

    DWORD serial = record->serial;
    INETEVENTPROC callback = record->events.callbacks[bit];
    if (callback)
        callback(hSocket, nEventId, dwError, record->events.callbackValues[bit]);

    /* The callback may have released the handle, or any other. */
    /* The handle's own hidden window ignores the application messages it is given for
     * callbacks; sending them would only run the window procedure for nothing. */
    LRESULT answer = 0;
    record = FindRecordAgain(hSocket, serial);
    if (record && record->events.eventWindow &&
        record->events.eventWindow != record->events.ownWindow) {
        answer = SendMessageA(record->events.eventWindow, record->events.eventMessage, hSocket,
                              MAKELPARAM(nEventId, LOWORD(dwError)));
        record = FindRecordAgain(hSocket, serial);
    }
    if (record) {
        SetRecordFlagTo(record, RECORD_INSIDE_DISPATCH, wasInside);
        if (froze && !record->events.notifyWindow) {
            /* The callback switched notification off (or its window went): the freeze
             * of this delivery cannot be undone through the window, and must not stay. */
            ClearRecordFlag(record, RECORD_FROZEN);
            record->events.pendingEvents = 0;
        } else {
            FreezeRecordEvents(hSocket, record, FALSE);
        }
    }
    return answer;
}

/* Posts an event for later: provider-backed ones as the provider's notification (so that
 * they pass the window procedure's filters), the others as the application message. */
BOOL PostSocketEvent(SOCKET hSocket, UINT nEventId, DWORD dwError)
{
    SocketRecord *record = FindSocketRecord(hSocket, FALSE);
    if (!record)
        return 0;
    WORD providerEvent = 0;
    switch (nEventId) {
    case INET_EVENT_ACCEPT: providerEvent = FD_ACCEPT; break;
    case INET_EVENT_CONNECT: providerEvent = FD_CONNECT; break;
    case INET_EVENT_DISCONNECT: providerEvent = FD_CLOSE; break;
    case INET_EVENT_READ: providerEvent = FD_READ; break;
    case INET_EVENT_WRITE: providerEvent = FD_WRITE; break;
    case INET_EVENT_TIMEOUT:
    case INET_EVENT_CANCEL:
    case INET_EVENT_PROGRESS:
        if (!record->events.eventWindow)
            return 0;
        return PostMessageA(record->events.eventWindow, record->events.eventMessage, hSocket,
                            MAKELPARAM(nEventId, LOWORD(dwError)));
    default: return 0;
    }
    if (!record->events.notifyWindow)
        return 0;
    return PostMessageA(record->events.notifyWindow, record->events.notifyMessage, hSocket,
                        MAKELPARAM(providerEvent, LOWORD(dwError)));
}

/* Whether a read notification of the handle has data behind it: bytes read ahead, plaintext
 * or a complete record held by the secure channel, or bytes in the provider's buffer. */
static BOOL HasDataToRead(SOCKET hSocket, const SocketRecord *record)
{
    if (record->protocol != IPPROTO_TCP)
        return TRUE;
    if (StreamBytesWaiting(record) > 0)
        return TRUE;
    if ((record->options & INET_OPTION_SECURE) && SecureDataWaiting(record))
        return TRUE;
    u_long available = 0;
    return SockIoctl(hSocket, FIONREAD, &available) == 0 && available > 0;
}

/* The error of a connect notification that reports none: the connection must really be
 * there (one re-posted after a freeze carries no error even when the attempt failed). */
static DWORD CheckConnection(SOCKET hSocket)
{
    SOCKADDR_STORAGE peer = {};
    int length = sizeof(peer);
    if (SockGetPeerName(hSocket, reinterpret_cast<sockaddr *>(&peer), &length) == 0)
        return 0;
    /* Only "not connected" means that the attempt failed; any other refusal of the query is
     * the error to report. */
    int queryError = SockGetLastError();
    if (queryError != 0 && queryError != WSAENOTCONN)
        return LN_ERROR_BASE + static_cast<DWORD>(queryError);
    int pending = 0;
    length = sizeof(pending);
    if (SockGetSockOpt(hSocket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&pending),
                       &length) != 0 ||
        pending == 0)
        pending = WSAECONNREFUSED;
    return LN_ERROR_BASE + static_cast<DWORD>(pending);
}

/* An asynchronous connect's notification: the next address when one failed and more are
 * left, the exchange with a proxy when the connection to it stands, else the end. */
static void CompleteAsyncConnect(SOCKET hSocket, SocketRecord *record, DWORD dwError)
{
    if (!dwError)
        dwError = CheckConnection(hSocket);
    if (dwError && TryNextConnectAddress(hSocket, record, &dwError))
        return;
    if (!dwError && StartProxyTunnel(hSocket, record, &dwError))
        return;
    FinishAsyncConnect(hSocket, record, dwError);
}

VOID FinishAsyncConnect(SOCKET hSocket, SocketRecord *record, DWORD dwError)
{
    DWORD serial = record->serial; /* the handshake below waits: the record may go */
    if (dwError)
        SetLastLibraryError(dwError);

    /* With INET_OPTION_EVENT_HANDSHAKE the handshake runs by the events after the connect
     * is reported; its end comes as INET_EVENT_SECURE. */
    BOOL byEvents =
        (record->options & INET_OPTION_SECURE) && (record->options & INET_OPTION_EVENT_HANDSHAKE);
    if (!dwError && byEvents && !StartClientEventHandshake(hSocket)) {
        dwError = GetLastLibraryError();
        if (!dwError)
            dwError = LN_ERROR_SECURITY_CONTEXT;
    }
    /* No handshake over a connection that failed: its error is the one to report. */
    if (!dwError && !byEvents && (record->options & INET_OPTION_SECURE)) {
        if (!StartClientHandshake(hSocket)) {
            dwError = GetLastLibraryError();
            if (!dwError)
                dwError = LN_ERROR_SECURITY_CONTEXT;
        } else if (!VerifyServerCertificate(hSocket)) {
            /* As the synchronous connect does, a certificate that does not validate ends
             * the connection. */
            dwError = GetLastLibraryError();
            if (!dwError)
                dwError = LN_ERROR_SECURITY_CERTIFICATE;
        }
    }

    record = FindRecordAgain(hSocket, serial);
    if (!record)
        return;
    if (!dwError) {
        SetRecordFlag(record, RECORD_CONNECTED);
        record->wait.status = INET_STATUS_IDLE;
    }
    DispatchSocketEvent(hSocket, INET_EVENT_CONNECT, dwError);
    /* Only the record that failed: the callback may have released it and a new handle
     * may have been given the same number. */
    if (dwError) {
        SocketRecord *after = FindRecordAgain(hSocket, serial);
        if (after && !HasRecordFlag(after, RECORD_CONNECTED))
            ReleaseSocketRecord(hSocket);
    }
}

static NotificationHook g_secureHook;

VOID SetSecureNotificationHook(NotificationHook hook)
{
    g_secureHook = hook;
}

/* Turns one provider event of the handle into its library event. */
static void DeliverProviderEvent(SOCKET hSocket, SocketRecord *record, WORD event,
                                 WORD providerError)
{
    /* A handshake that runs by the events takes them until it ends; records that wait for
     * room take the write notifications until they are gone. */
    if ((HasRecordFlag(record, RECORD_HANDSHAKING) ||
         HasRecordFlag(record, RECORD_OUTPUT_PENDING)) &&
        g_secureHook && g_secureHook(hSocket, record, event, providerError))
        return;
    /* The exchange with a proxy takes them until the tunnel stands. */
    if (record->proxyTunnel && TakeTunnelNotification(hSocket, record, event, providerError))
        return;
    DWORD error = 0;
    if (providerError) {
        error = LN_ERROR_BASE + providerError;
        SetLastLibraryError(error);
    }
    switch (event) {
    case FD_READ:
        if (!error && HasDataToRead(hSocket, record))
            DispatchSocketEvent(hSocket, INET_EVENT_READ, 0);
        break;
    case FD_WRITE: DispatchSocketEvent(hSocket, INET_EVENT_WRITE, error); break;
    /* The caller is looked at only when the application asks (InetGetPeerAddress): the
     * deferring accept costs as much as the accept itself. */
    case FD_ACCEPT: DispatchSocketEvent(hSocket, INET_EVENT_ACCEPT, error); break;
    case FD_CONNECT: CompleteAsyncConnect(hSocket, record, error); break;
    case FD_CLOSE:
        if (!HasRecordFlag(record, RECORD_LISTENING))
            DispatchSocketEvent(hSocket, INET_EVENT_DISCONNECT, error);
        break;
    default: break;
    }
}

/* Keeps the notification as a pending event when the handle or its thread is frozen. */
static BOOL HoldForFreeze(SOCKET hSocket, SocketRecord *record, WORD wEvent)
{
    if (HasRecordFlag(record, RECORD_FROZEN)) {
        record->events.pendingEvents |= wEvent;
        return TRUE;
    }
    if (!g_freezesInForce)
        return FALSE;
    LibraryLock lock;
    ThreadFreeze *freeze = FreezeHolding(hSocket, record);
    if (!freeze)
        return FALSE;
    record->events.pendingEvents |= wEvent;
    ListHeldHandle(freeze, hSocket, record);
    return TRUE;
}

/* A provider notification for one of the thread's handles, arrived at its notification
 * window. While a secure handle's notification is processed the thread's other handles are
 * frozen; that freeze is always undone here, even when the handle went away. */
static void HandleNotification(SOCKET hSocket, SocketRecord *record, LPARAM lParam)
{
    DWORD serial = record->serial;
    BOOL threadFrozen = FALSE;
    if ((record->options & INET_OPTION_SECURE) && !RecordEventsFrozen(hSocket, record)) {
        ChangeThreadFreeze(hSocket, record, TRUE);
        threadFrozen = TRUE;
    }
    if (!HoldForFreeze(hSocket, record, LOWORD(lParam)))
        DeliverProviderEvent(hSocket, record, LOWORD(lParam), HIWORD(lParam));
    if (threadFrozen)
        ChangeThreadFreeze(hSocket, FindRecordAgain(hSocket, serial), FALSE);
}

/* The window is going away: every handle of the calling thread that it serves is switched
 * back to blocking mode, and the window leaves the table whatever other handles still name
 * it, so that a later window with the same handle value starts afresh. */
static void DetachWindowHandles(HWND hWnd)
{
    DWORD saved = GetLastLibraryError();
    for (;;) {
        SOCKET hSocket = FindSocketByWindow(hWnd);
        if (hSocket == INVALID_SOCKET)
            break;
        if (SelectSocketEvents(hSocket, nullptr, 0) == INET_ERROR)
            AttachEventWindow(hSocket, nullptr);
    }
    {
        LibraryLock lock;
        ForgetNotifyWindow(hWnd);
        UINT slot = 0;
        if (FindSubclassEntry(hWnd, &slot, nullptr))
            FreeSubclassEntry(slot);
    }
    SetLastLibraryError(saved);
}

/* The procedure of every subclassed window: provider notifications of the thread's handles
 * become library events; every message, those included, goes on to the previous procedure. */
LRESULT CALLBACK EventWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    WNDPROC previous = PreviousProcedure(hWnd);
    if (!previous)
        return DefWindowProcA(hWnd, uMsg, wParam, lParam);
    if (uMsg < WM_USER) {
        if (uMsg == WM_NCDESTROY)
            DetachWindowHandles(hWnd);
        return CallWindowProcA(previous, hWnd, uMsg, wParam, lParam);
    }
    /* The application's own messages pass untouched, without a look-up. */
    if (uMsg == PROVIDER_NOTIFY_MESSAGE) {
        SOCKET hSocket = static_cast<SOCKET>(wParam);
        SocketRecord *record = FindSocketRecord(hSocket, TRUE);
        BOOL ours = record && record->events.markedWindow == hWnd;
        if (LOWORD(lParam) == 0) {
            /* The library's own marker: from now on the record's notifications come. */
            if (ours && HIWORD(lParam) == static_cast<WORD>(record->serial))
                record->events.armed = TRUE;
            return 0;
        }
        if (LOWORD(lParam) == NAME_LOOKUP_DONE) {
            /* Not an event of its own: the connect it starts reports, whatever the freezes. */
            if (ours && HIWORD(lParam) == static_cast<WORD>(record->serial))
                ContinueAfterNameLookup(hSocket, record);
            return 0;
        }
        if (ours && record->events.armed && !HasRecordFlag(record, RECORD_ABORTED) &&
            record->events.notifyMessage == uMsg && record->events.notifyWindow == hWnd)
            HandleNotification(hSocket, record, lParam);
    }
    return CallWindowProcA(previous, hWnd, uMsg, wParam, lParam);
}

/* Gives every subclassed window its previous procedure back and empties the table. */
VOID RestoreEventWindows()
{
    LibraryLock lock;
    for (UINT i = 0; i < g_subclassCount; i++) {
        SubclassEntry *entry = g_subclassSlots[i];
        if (!entry)
            continue;
        if (IsWindow(entry->window))
            SetWindowLongPtrA(entry->window, GWLP_WNDPROC,
                              reinterpret_cast<LONG_PTR>(entry->previousProc));
        LibFree(entry);
    }
    LibFree(g_subclassSlots);
    g_subclassSlots = nullptr;
    g_subclassCount = 0;
}
