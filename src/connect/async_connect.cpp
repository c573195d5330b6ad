/*
 * async_connect.cpp - connects with an event window to a name of several addresses, and to a
 * name only the resolver knows, without holding the caller's thread.
 *
 * The handle the caller is given is the socket the connection will be made on, so one socket
 * serves every address: an IPv6 socket open to both families (IPV6_V6ONLY off, IPv4
 * addresses v4-mapped) when the addresses are of both families or not known yet and the
 * provider has IPv6, else a socket of the one family there is. The addresses are tried in
 * their order, each once the one before it has failed: a socket whose connect failed may
 * connect again, as Windows Sockets allows.
 *
 * A name that neither a literal nor the thread's host file resolves is looked up by a work
 * item of the system's thread pool (the library makes no threads of its own). The look-up
 * keeps the library's module loaded while it runs, shares its block with the record by
 * reference count, and posts its end to the handle's notification window as a notification
 * of its own; the window's thread then starts the first connect. A failed look-up or the
 * last failed address reaches the caller as the connect event with the error, as a refused
 * connect does. Without the thread pool (before Windows Vista) the name is resolved on the
 * caller's thread, as it always was.
 */
#include "connect/address_list.h"
#include "connect/connect.h"
#include "connect/connection_race.h"

typedef BOOL(WINAPI *TrySubmitProc)(PTP_SIMPLE_CALLBACK, PVOID, PTP_CALLBACK_ENVIRON);
typedef VOID(WINAPI *FreeLibraryWhenDoneProc)(PTP_CALLBACK_INSTANCE, HMODULE);
typedef BOOL(WINAPI *GetModuleHandleExProc)(DWORD, LPCSTR, HMODULE *);

struct ThreadPoolCalls {
    TrySubmitProc trySubmit;
    FreeLibraryWhenDoneProc freeLibraryWhenDone;
    GetModuleHandleExProc getModuleHandleEx;
};

struct PendingConnect {
    volatile LONG refs;     /* the record's, and the look-up's while it runs */
    volatile LONG lookedUp; /* the look-up has filled in addresses and error */
    BOOL started;           /* the window's thread has begun on the addresses */
    DWORD lookupError;
    ConnectAddresses addresses;
    int next;      /* the next address to try */
    int bestError; /* the most telling failure so far (provider error) */
    INT socketFamily;
    UINT port; /* host order */
    /* What the look-up needs, copied: it never touches the record. */
    CHAR host[256];
    INT protocol;
    HWND window;
    SOCKET socket;
    DWORD serial;
    HMODULE module; /* the library's, held while the look-up runs */
};

static ThreadPoolCalls g_pool;
static volatile LONG g_poolBound; /* 0 not yet, 1 bound, 2 binding */

/* The thread-pool calls, bound by name on the first call; FALSE when the system has none. */
BOOL NameLookupsRunElsewhere()
{
    if (InterlockedCompareExchange(&g_poolBound, 2, 0) == 0) {
        HMODULE kernel = GetModuleHandleA("KERNEL32.DLL");
        ThreadPoolCalls calls = {};
        if (kernel) {
            calls.trySubmit = reinterpret_cast<TrySubmitProc>(
                PlatGetProcAddress(kernel, "TrySubmitThreadpoolCallback"));
            calls.freeLibraryWhenDone = reinterpret_cast<FreeLibraryWhenDoneProc>(
                PlatGetProcAddress(kernel, "FreeLibraryWhenCallbackReturns"));
            calls.getModuleHandleEx = reinterpret_cast<GetModuleHandleExProc>(
                PlatGetProcAddress(kernel, "GetModuleHandleExA"));
        }
        g_pool = calls;
        InterlockedExchange(&g_poolBound, 1);
    }
    while (InterlockedCompareExchange(&g_poolBound, 1, 1) != 1)
        Sleep(0);
    return g_pool.trySubmit && g_pool.freeLibraryWhenDone && g_pool.getModuleHandleEx;
}

static VOID DropPendingConnect(PendingConnect *pending)
{
    if (InterlockedDecrement(&pending->refs) == 0)
        LibFree(pending);
}

VOID ReleasePendingConnect(SocketRecord *record)
{
    PendingConnect *pending = record->pendingConnect;
    record->pendingConnect = nullptr;
    if (pending)
        DropPendingConnect(pending);
}

/* The thread-pool work item: the resolver's answer for the name, then word of it to the
 * handle's window. The module reference taken when it was queued goes when it returns. */
static VOID CALLBACK RunNameLookup(PTP_CALLBACK_INSTANCE instance, PVOID context)
{
    PendingConnect *pending = static_cast<PendingConnect *>(context);
    pending->lookupError =
        ResolveAddressesByResolver(pending->host, pending->protocol, &pending->addresses);
    InterlockedExchange(&pending->lookedUp, 1);
    PostMessageA(pending->window, PROVIDER_NOTIFY_MESSAGE, pending->socket,
                 MAKELPARAM(NAME_LOOKUP_DONE, static_cast<WORD>(pending->serial)));
    HMODULE module = pending->module;
    DropPendingConnect(pending);
    g_pool.freeLibraryWhenDone(instance, module);
}

/* A new block for the record's connect, the record's reference taken; null with
 * LN_ERROR_OUT_OF_MEMORY recorded. */
static PendingConnect *NewPendingConnect(SOCKET hSocket, SocketRecord *record, UINT nPort,
                                         INT nFamily)
{
    auto *pending = static_cast<PendingConnect *>(LibAlloc(sizeof(PendingConnect)));
    if (!pending) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return nullptr;
    }
    pending->refs = 1;
    pending->socketFamily = nFamily;
    pending->port = static_cast<WORD>(nPort);
    pending->socket = hSocket;
    pending->serial = record->serial;
    pending->protocol = record->protocol;
    record->pendingConnect = pending;
    return pending;
}

/* Starts the connect to the next address the socket can reach, and past every one that fails
 * at once: TRUE when one is under way, FALSE when none is left (the most telling failure in
 * bestError). */
static BOOL ConnectNextAddress(SOCKET hSocket, SocketRecord *record, PendingConnect *pending)
{
    while (pending->next < pending->addresses.count) {
        const EndpointAddress *address = &pending->addresses.list[pending->next++];
        if (pending->socketFamily == AF_INET && address->family == ENDPOINT_FAMILY_IPV6)
            continue;
        RecordRemoteEndpoint(record, address, pending->port);
        SOCKADDR_STORAGE remote;
        INT length =
            MakeSocketAddressForFamily(address, record->remotePort, pending->socketFamily, &remote);
        BOOL again = pending->next > 1;
        /* A provider may report a kind of event once until the socket's events are selected
         * anew (Wine does): without that, the failure of a second attempt would never come. */
        if (again)
            SockAsyncSelect(hSocket, record->events.notifyWindow, record->events.notifyMessage,
                            FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE);
        int result = SockConnect(hSocket, reinterpret_cast<sockaddr *>(&remote), length);
        /* After a failed attempt some systems (Wine over Linux) answer the next connect with
         * WSAECONNABORTED, which puts the socket back to unconnected; the one after goes. */
        if (result != 0 && again && SockGetLastError() == WSAECONNABORTED)
            result = SockConnect(hSocket, reinterpret_cast<sockaddr *>(&remote), length);
        if (result == 0)
            return TRUE;
        int error = SockGetLastError();
        if (error == WSAEWOULDBLOCK)
            return TRUE;
        pending->bestError = MoreTellingError(pending->bestError, error);
    }
    /* Only IPv6 addresses for an IPv4 socket (one bound to a local IPv4 address). */
    if (pending->bestError == 0)
        pending->bestError = static_cast<int>(LN_ERROR_ADDRESS_FAMILY - LN_ERROR_BASE);
    return FALSE;
}

/* Ends the connect with the error through the handle's window, as the provider reports a
 * failed one, so that it reaches the caller in turn with the handle's other events. */
static VOID PostConnectFailure(SOCKET hSocket, SocketRecord *record, DWORD dwError)
{
    WORD code = static_cast<WORD>(dwError >= LN_ERROR_BASE ? dwError - LN_ERROR_BASE : dwError);
    PostMessageA(record->events.notifyWindow, PROVIDER_NOTIFY_MESSAGE, hSocket,
                 WSAMAKESELECTREPLY(FD_CONNECT, code));
}

/* Queues the look-up of the pending connect's name: FALSE when the pool would not take it. */
static BOOL QueueNameLookup(PendingConnect *pending)
{
    /* The work item's references: the block, and the module its code is in. */
    if (!g_pool.getModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                  reinterpret_cast<LPCSTR>(RunNameLookup), &pending->module))
        return FALSE;
    InterlockedIncrement(&pending->refs);
    if (g_pool.trySubmit(RunNameLookup, pending, nullptr))
        return TRUE;
    InterlockedDecrement(&pending->refs);
    FreeLibrary(pending->module);
    return FALSE;
}

BOOL StartAsyncConnect(SOCKET hSocket, SocketRecord *record, const ConnectAddresses *lpAddresses,
                       LPCSTR lpszHost, UINT nPort, INT nFamily)
{
    PendingConnect *pending = NewPendingConnect(hSocket, record, nPort, nFamily);
    if (!pending)
        return FALSE;
    if (!lpAddresses) {
        lstrcpynA(pending->host, lpszHost, sizeof(pending->host));
        pending->window = record->events.notifyWindow;
        if (QueueNameLookup(pending))
            return TRUE;
        /* A pool that takes no more work: the name is resolved here, as without one. */
        DWORD error = ResolveAddressesByResolver(lpszHost, record->protocol, &pending->addresses);
        if (error) {
            SetLastLibraryError(error);
            return FALSE;
        }
    } else {
        pending->addresses = *lpAddresses;
    }
    pending->lookedUp = TRUE;
    pending->started = TRUE;
    if (!ConnectNextAddress(hSocket, record, pending)) {
        SetProviderError(pending->bestError);
        return FALSE;
    }
    return TRUE;
}

VOID ContinueAfterNameLookup(SOCKET hSocket, SocketRecord *record)
{
    PendingConnect *pending = record->pendingConnect;
    if (!pending || pending->started || !InterlockedCompareExchange(&pending->lookedUp, 1, 1))
        return;
    pending->started = TRUE;
    DWORD error = pending->lookupError;
    if (!error && !ConnectNextAddress(hSocket, record, pending))
        error = LN_ERROR_BASE + static_cast<DWORD>(pending->bestError);
    if (error)
        PostConnectFailure(hSocket, record, error);
}

BOOL TryNextConnectAddress(SOCKET hSocket, SocketRecord *record, DWORD *lpdwError)
{
    PendingConnect *pending = record->pendingConnect;
    if (!pending || !pending->started)
        return FALSE;
    if (*lpdwError > LN_ERROR_BASE)
        pending->bestError =
            MoreTellingError(pending->bestError, static_cast<int>(*lpdwError - LN_ERROR_BASE));
    if (pending->next < pending->addresses.count && ConnectNextAddress(hSocket, record, pending))
        return TRUE;
    if (pending->bestError)
        *lpdwError = LN_ERROR_BASE + static_cast<DWORD>(pending->bestError);
    return FALSE;
}
