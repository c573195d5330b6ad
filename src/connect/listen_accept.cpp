/*
 * listen_accept.cpp - listening handles, accepting and rejecting connections.
 *
 * A listener without a notification window is waited on by the accept functions in the
 * provider's select; one with a window announces pending connections (INET_EVENT_ACCEPT)
 * and is never waited on. Before an accept or reject the application may learn who is
 * calling: RecordPendingCaller, run by the provider's WSAAccept, notes the caller and
 * leaves the connection queued.
 */
#include "connect/connect.h"
#include "events/events.h"
#include "provider/socket_helpers.h"
#include "connect/address_list.h"
#include "secure/secure.h"

#define DEFAULT_BACKLOG 5
#define RESERVED_PORT_FIRST 1023
#define RESERVED_PORT_LAST 513

/* Options a listener applies before it binds, in this order. */
static const DWORD kListenOptions[] = {INET_OPTION_DONTROUTE, INET_OPTION_KEEPALIVE,
                                       INET_OPTION_NODELAY, INET_OPTION_INLINE};

/* Records the provider's error, releases the half-made handle and returns INVALID_SOCKET. */
static SOCKET FailFromProvider(SOCKET hSocket)
{
    SetErrorFromProvider();
    ReleaseSocketRecord(hSocket);
    return INVALID_SOCKET;
}

/* Binds to the IPv4 address, or with lpV6 to that IPv6 address; the port in network order. */
static int BindTo(SOCKET hSocket, DWORD dwAddress, const EndpointAddress *lpV6, WORD wPortNet)
{
    EndpointAddress address = {};
    if (lpV6) {
        address = *lpV6;
    } else {
        address.family = ENDPOINT_FAMILY_IPV4;
        CopyMemory(address.bytes, &dwAddress, 4);
    }
    SOCKADDR_STORAGE name;
    INT length = MakeEndpointSocketAddress(&address, wPortNet, &name);
    return SockBind(hSocket, reinterpret_cast<sockaddr *>(&name), length);
}

/* Binds the listener to the first free port from 1023 down to 513 and stores it. 0, or
 * SOCKET_ERROR with the provider's error left for the caller to record. */
static int BindReservedPort(SOCKET hSocket, SocketRecord *record, const EndpointAddress *lpV6)
{
    for (UINT port = RESERVED_PORT_FIRST; port >= RESERVED_PORT_LAST; port--) {
        WORD portNet = SockHtons(static_cast<u_short>(port));
        if (BindTo(hSocket, record->localAddress, lpV6, portNet) == 0) {
            record->localPort = portNet;
            return 0;
        }
        int error = SockGetLastError();
        if (error != WSAEADDRINUSE && error != WSAEADDRNOTAVAIL)
            return SOCKET_ERROR;
    }
    return SOCKET_ERROR;
}

/* Sets an option the listen asks for. As with a connect's options, a refusal fails nothing
 * and is not left recorded. */
static void ApplyListenOption(SOCKET hSocket, SocketRecord *record, DWORD dwOption)
{
    DWORD saved = GetLastLibraryError();
    ApplySocketOption(hSocket, record, dwOption, TRUE);
    SetLastLibraryError(saved);
}

/* Makes a TCP handle listening on the address and port (INET_PORT_RESERVED: the first free
 * reserved port), with the options that apply to a listener and the caller's window, if
 * any; with lpV6 on that IPv6 address instead ("::" takes IPv4 callers too). The handle, or
 * INVALID_SOCKET with the error recorded and nothing left behind. */
static SOCKET OpenListener(DWORD dwLocalAddress, UINT nLocalPort, UINT nBacklog, DWORD dwOptions,
                           HWND hEventWnd, UINT uEventMsg, const EndpointAddress *lpV6 = nullptr)
{
    SOCKET hSocket = CreateSocketRecordOfFamily(IPPROTO_TCP, lpV6 ? AF_INET6 : AF_INET);
    if (hSocket == INVALID_SOCKET)
        return INVALID_SOCKET;
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record) {
        ReleaseSocketRecord(hSocket);
        return INVALID_SOCKET;
    }
    int backlog = nBacklog ? static_cast<int>(nBacklog) : DEFAULT_BACKLOG;
    record->localAddress = dwLocalAddress;
    record->localPort = SockHtons(static_cast<u_short>(nLocalPort));
    SetRecordFlag(record, RECORD_LISTENING);
    record->wait.status = INET_STATUS_LISTEN;
    if (lpV6) {
        /* The unspecified address listens for both families, a given one for its own. */
        static const BYTE kAny[16] = {};
        DWORD v6Only = memcmp(lpV6->bytes, kAny, 16) != 0;
        SockSetSockOpt(hSocket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&v6Only),
                       sizeof(v6Only));
    }

    /* Broadcast means nothing to a listener, and security is chosen per accept. */
    for (DWORD option : kListenOptions)
        if (dwOptions & option)
            ApplyListenOption(hSocket, record, option);

    if (nLocalPort == INET_PORT_RESERVED) {
        if (BindReservedPort(hSocket, record, lpV6) != 0)
            return FailFromProvider(hSocket);
    } else {
        if (dwOptions & INET_OPTION_REUSEADDR)
            ApplyListenOption(hSocket, record, INET_OPTION_REUSEADDR);
        if (BindTo(hSocket, record->localAddress, lpV6, record->localPort) != 0)
            return FailFromProvider(hSocket);
    }
    if (SockListen(hSocket, backlog) != 0)
        return FailFromProvider(hSocket);

    /* Without a window both switch notification off and the socket stays blocking. */
    if (!StartHandleEvents(hSocket, hEventWnd, uEventMsg)) {
        ReleaseSocketRecord(hSocket);
        return INVALID_SOCKET;
    }
    return hSocket;
}

extern "C" SOCKET WINAPI InetAsyncListenExA(DWORD dwLocalAddress, UINT nLocalPort, UINT nBacklog,
                                            DWORD dwOptions, HWND hEventWnd, UINT uEventMsg)
{
    if (dwLocalAddress == INET_ADDRESS_NONE) {
        SetLastLibraryError(LN_ERROR_INVALID_HOSTADDRESS);
        return INVALID_SOCKET;
    }
    if (nLocalPort > 65535) {
        SetLastLibraryError(LN_ERROR_INVALID_SERVICE_PORT);
        return INVALID_SOCKET;
    }
    return OpenListener(dwLocalAddress, nLocalPort, nBacklog, dwOptions, hEventWnd, uEventMsg);
}

extern "C" SOCKET WINAPI InetAsyncListenExW(DWORD dwLocalAddress, UINT nLocalPort, UINT nBacklog,
                                            DWORD dwOptions, HWND hEventWnd, UINT uEventMsg)
{
    return InetAsyncListenExA(dwLocalAddress, nLocalPort, nBacklog, dwOptions, hEventWnd,
                              uEventMsg);
}

extern "C" SOCKET WINAPI InetListenExA(DWORD dwAddress, UINT nLocalPort, UINT nBacklog,
                                       DWORD dwOptions)
{
    return InetAsyncListenExA(dwAddress, nLocalPort, nBacklog, dwOptions, nullptr, 0);
}

extern "C" SOCKET WINAPI InetListenExW(DWORD dwAddress, UINT nLocalPort, UINT nBacklog,
                                       DWORD dwOptions)
{
    return InetAsyncListenExA(dwAddress, nLocalPort, nBacklog, dwOptions, nullptr, 0);
}

extern "C" SOCKET WINAPI InetAsyncListen(DWORD dwAddress, UINT nLocalPort, HWND hEventWnd,
                                         UINT uEventMsg)
{
    return InetAsyncListenExA(dwAddress, nLocalPort, 0, INET_OPTION_REUSEADDR, hEventWnd,
                              uEventMsg);
}

extern "C" SOCKET WINAPI InetListen(DWORD dwAddress, UINT nLocalPort)
{
    return InetAsyncListenExA(dwAddress, nLocalPort, 0, INET_OPTION_REUSEADDR, nullptr, 0);
}

extern "C" SOCKET WINAPI InetAsyncListenAtA(LPCSTR lpszAddress, UINT nLocalPort, HWND hEventWnd,
                                            UINT uEventMsg)
{
    if (nLocalPort > 65535) {
        SetLastLibraryError(LN_ERROR_INVALID_SERVICE_PORT);
        return INVALID_SOCKET;
    }
    EndpointAddress v6 = {};
    if (lpszAddress && ParseIpv6Text(lpszAddress, v6.bytes, &v6.scope)) {
        if (!g_socketApi.getaddrinfo) {
            SetLastLibraryError(LN_ERROR_ADDRESS_FAMILY);
            return INVALID_SOCKET;
        }
        v6.family = ENDPOINT_FAMILY_IPV6;
        return OpenListener(0, nLocalPort, 0, INET_OPTION_REUSEADDR, hEventWnd, uEventMsg, &v6);
    }
    /* Dotted text as the other listens take it; a name is no address to listen on. */
    DWORD v4 = lpszAddress && *lpszAddress ? SockInetAddr(lpszAddress) : INADDR_NONE;
    if (v4 == INADDR_NONE) {
        SetLastLibraryError(LN_ERROR_INVALID_HOSTADDRESS);
        return INVALID_SOCKET;
    }
    return OpenListener(v4, nLocalPort, 0, INET_OPTION_REUSEADDR, hEventWnd, uEventMsg);
}

extern "C" SOCKET WINAPI InetAsyncListenAtW(LPCWSTR lpszAddress, UINT nLocalPort, HWND hEventWnd,
                                            UINT uEventMsg)
{
    AnsiArg address(lpszAddress);
    if (!address.ok())
        return INVALID_SOCKET;
    return InetAsyncListenAtA(address.get(), nLocalPort, hEventWnd, uEventMsg);
}

extern "C" SOCKET WINAPI InetListenAtA(LPCSTR lpszAddress, UINT nLocalPort)
{
    return InetAsyncListenAtA(lpszAddress, nLocalPort, nullptr, 0);
}

extern "C" SOCKET WINAPI InetListenAtW(LPCWSTR lpszAddress, UINT nLocalPort)
{
    return InetAsyncListenAtW(lpszAddress, nLocalPort, nullptr, 0);
}

/* Forgets the noted caller and re-arms INET_EVENT_ACCEPT, so that the next pending
 * connection is looked at and announced again. */
static void ResetPendingCaller(SocketRecord *listener)
{
    listener->pendingAddress = INADDR_NONE;
    listener->pendingPort = 0;
    listener->events.deliveredOnce &= ~static_cast<DWORD>(INET_EVENT_ACCEPT);
}

/* Whether a caller was seen waiting by RecordPendingCaller. Such a connection is queued
 * for certain, though some providers keep a deferred connection where select does not see
 * it; so it is taken without asking select. */
static BOOL CallerNoted(const SocketRecord *listener)
{
    return listener->pendingAddress != INADDR_NONE && listener->pendingAddress != 0;
}

/* Whether a wait on the listener, or any blocking call of this thread, is running; records
 * LN_ERROR_OPERATION_IN_PROGRESS when one is. */
static BOOL BlockingCallRunning(const SocketRecord *listener)
{
    if (!HasRecordFlag(listener, RECORD_BLOCKING) && !SockIsBlocking())
        return FALSE;
    SetLastLibraryError(LN_ERROR_OPERATION_IN_PROGRESS);
    return TRUE;
}

/* Waits up to nSeconds (0: no limit) for a pending connection on a synchronous listener.
 * Returns the listener's record, found again, when one is pending; null with the error
 * recorded when the wait timed out (after INET_EVENT_TIMEOUT was raised), was cancelled or
 * aborted, failed, or the listener went away meanwhile. */
static SocketRecord *WaitForCaller(SOCKET hSocket, SocketRecord *listener, UINT nSeconds)
{
    /* A caller the provider told of already needs no wait, but the accept still takes the
     * wait's mark (atomically: an accept on another thread may be starting its own). */
    if (CallerNoted(listener))
        return BeginSocketWait(listener, INET_STATUS_ACCEPT)
                   ? FinishSocketWait(hSocket, listener, 1, 0)
                   : nullptr;
    /* The blocking hook runs the thread's messages meanwhile: the listener may go. */
    return WaitOnSocket(hSocket, listener, INET_STATUS_ACCEPT, SELECT_READ, nSeconds);
}

/* Fills the record of an accepted socket: the server side of a connection, idle, with the
 * accept's timeout and options and the provider's names for both ends. */
static void FillAcceptedRecord(SocketRecord *record, UINT nSeconds, DWORD dwOptions)
{
    SetRecordFlag(record, RECORD_CONNECTED);
    ClearRecordFlag(record, RECORD_OUTBOUND);
    record->wait.status = INET_STATUS_IDLE;
    record->timeout = nSeconds;
    record->options = dwOptions;
    record->pendingAddress = INADDR_NONE;
    record->pendingPort = 0;
}

/* Stores the caller's name as the accept gave it (asked of the provider only when the
 * accept gave none; a name the provider cannot give is left). The socket's own name is asked
 * of the provider when it is asked for (InetGetLocalAddress). */
static void StoreCallerName(SOCKET hSocket, SocketRecord *record, const SOCKADDR_STORAGE *lpCaller,
                            int cbCaller)
{
    if (cbCaller >= static_cast<int>(sizeof(sockaddr_in)) && lpCaller->ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(lpCaller);
        record->remoteAddress = v4->sin_addr.s_addr;
        record->remotePort = v4->sin_port;
    } else if (cbCaller >= static_cast<int>(sizeof(sockaddr_in6)) &&
               lpCaller->ss_family == AF_INET6) {
        /* A caller of a dual-stack listener: an IPv4 one comes v4-mapped and is kept as
         * IPv4, an IPv6 one makes the handle an IPv6 handle. */
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(lpCaller);
        const BYTE *bytes = reinterpret_cast<const BYTE *>(&v6->sin6_addr);
        record->remotePort = v6->sin6_port;
        if (IsV4MappedAddress(bytes)) {
            CopyMemory(&record->remoteAddress, bytes + 12, 4);
        } else {
            record->family = AF_INET6;
            record->remoteAddress = INADDR_NONE;
            CopyMemory(record->remoteAddress6, bytes, 16);
            record->remoteScope = v6->sin6_scope_id;
        }
    } else {
        StoreSocketName(hSocket, record, TRUE);
    }
}

/* Secures a freshly accepted handle as the server side: binds the credentials, acquires
 * the server credentials and runs the handshake, or with INET_OPTION_EVENT_HANDSHAKE starts
 * it, to run by the handle's events. FALSE with the error recorded. */
static BOOL SecureAcceptedSocket(SOCKET hSocket, DWORD dwOptions,
                                 LPSECURITYCREDENTIALSA lpCredentials, HWND hEventWnd,
                                 UINT uEventMsg)
{
    if (!BindSocketCredentials(hSocket, lpCredentials))
        return FALSE;
    LPCSTR store = lpCredentials ? lpCredentials->lpszCertStore : nullptr;
    LPCSTR name = lpCredentials ? lpCredentials->lpszCertName : nullptr;
    if (!AcquireServerCredentials(hSocket, store, name))
        return FALSE;
    if (!(dwOptions & INET_OPTION_EVENT_HANDSHAKE))
        return ServerHandshake(hSocket);
    if (!StartEventHandshake(hSocket, hEventWnd, uEventMsg))
        return FALSE;
    if (hEventWnd)
        DispatchSocketEvent(hSocket, INET_EVENT_CONNECT, 0);
    return TRUE;
}

/* Gives the new handle the caller's window, announces the connection on it and, when the
 * handshake brought application data along, the data too. FALSE with the error recorded. */
static BOOL StartAcceptedEvents(SOCKET hSocket, HWND hEventWnd, UINT uEventMsg)
{
    if (!StartHandleEvents(hSocket, hEventWnd, uEventMsg))
        return FALSE;
    DispatchSocketEvent(hSocket, INET_EVENT_CONNECT, 0);
    SocketRecord *record = FindSocketRecord(hSocket, FALSE);
    if (record && record->secure && record->secure->undecryptedCount > 0)
        PostSocketEvent(hSocket, INET_EVENT_READ, 0);
    return TRUE;
}

/* Takes the next connection off the listener (waiting for one on a synchronous listener)
 * and makes the accepting thread's handle for it: secured when the options ask, with the
 * caller's window when one is given. The handle, or INVALID_SOCKET with the error recorded;
 * a connection taken but not handed out is closed. */
static SOCKET AcceptCaller(SOCKET hSocket, SocketRecord *listener, UINT nSeconds, DWORD dwOptions,
                           LPSECURITYCREDENTIALSA lpCredentials, HWND hEventWnd, UINT uEventMsg)
{
    HWND listenerWindow = listener->events.notifyWindow;
    if (!listenerWindow && !(listener = WaitForCaller(hSocket, listener, nSeconds)))
        return INVALID_SOCKET;

    SOCKADDR_STORAGE caller = {};
    int callerLength = sizeof(caller);
    SOCKET hAccepted = SockAccept(hSocket, reinterpret_cast<sockaddr *>(&caller), &callerLength);
    int error = hAccepted == INVALID_SOCKET ? SockGetLastError() : 0;
    ResetPendingCaller(listener);
    if (hAccepted == INVALID_SOCKET) {
        SetLastLibraryError(error ? static_cast<DWORD>(error) : WSAEINVAL);
        return INVALID_SOCKET;
    }

    SocketRecord *record = RegisterSocketRecord(hAccepted);
    if (!record) {
        SockCloseSocket(hAccepted);
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return INVALID_SOCKET;
    }
    FillAcceptedRecord(record, nSeconds, dwOptions);

    /* The new socket inherited the listener's notification; it starts out blocking, or is
     * not handed out at all. A clear-text handle given a window of its own has that
     * notification replaced by its own at once. */
    BOOL secure = (dwOptions & INET_OPTION_SECURE) != 0;
    if (listenerWindow && (secure || !hEventWnd)) {
        u_long blocking = 0;
        if (SockAsyncSelect(hAccepted, listenerWindow, 0, 0) == SOCKET_ERROR ||
            SockIoctl(hAccepted, FIONBIO, &blocking) == SOCKET_ERROR) {
            SetErrorFromProvider();
            ReleaseSocketRecord(hAccepted);
            return INVALID_SOCKET;
        }
    }
    StoreCallerName(hAccepted, record, &caller, callerLength);
    /* The protocols the listener accepts are the new handle's, for a handshake now or later. */
    if (!CopyApplicationProtocols(hAccepted, listener)) {
        ReleaseSocketRecord(hAccepted);
        return INVALID_SOCKET;
    }

    if (secure &&
        !SecureAcceptedSocket(hAccepted, dwOptions, lpCredentials, hEventWnd, uEventMsg)) {
        ReleaseSocketRecord(hAccepted);
        return INVALID_SOCKET;
    }
    /* A handshake by events has given the handle its events already. */
    BOOL started = secure && (dwOptions & INET_OPTION_EVENT_HANDSHAKE);
    if (hEventWnd && !started && !StartAcceptedEvents(hAccepted, hEventWnd, uEventMsg)) {
        ReleaseSocketRecord(hAccepted);
        return INVALID_SOCKET;
    }
    return hAccepted;
}

extern "C" SOCKET WINAPI InetAsyncAcceptExA(SOCKET hSocket, UINT nTimeout, DWORD dwOptions,
                                            LPSECURITYCREDENTIALSA lpCredentials, HWND hEventWnd,
                                            UINT uEventMsg)
{
    /* Any thread may accept on a listener; the new handle is the accepting thread's. */
    SocketRecord *listener = FindSocketRecord(hSocket, FALSE);
    if (!listener)
        return INVALID_SOCKET;
    /* Waiting on a handle that does not listen would change another thread's handle. */
    if (!HasRecordFlag(listener, RECORD_LISTENING)) {
        SetLastLibraryError(LN_ERROR_INVALID_HANDLE);
        return INVALID_SOCKET;
    }
    if (BlockingCallRunning(listener))
        return INVALID_SOCKET;
    if ((dwOptions & INET_OPTION_SECURE) && !LoadSecurityProvider())
        return INVALID_SOCKET;
    return AcceptCaller(hSocket, listener, TimeoutSeconds(nTimeout), dwOptions, lpCredentials,
                        hEventWnd, uEventMsg);
}

extern "C" SOCKET WINAPI InetAsyncAcceptExW(SOCKET hSocket, UINT nTimeout, DWORD dwOptions,
                                            LPSECURITYCREDENTIALSW lpCredentials, HWND hEventWnd,
                                            UINT uEventMsg)
{
    LPSECURITYCREDENTIALSA ansi = nullptr;
    if (!CredentialsToAnsi(lpCredentials, &ansi))
        return INVALID_SOCKET;
    SOCKET result = InetAsyncAcceptExA(hSocket, nTimeout, dwOptions, ansi, hEventWnd, uEventMsg);
    LibFree(ansi);
    return result;
}

extern "C" SOCKET WINAPI InetAcceptExA(SOCKET hSocket, UINT nTimeout, DWORD dwOptions,
                                       LPSECURITYCREDENTIALSA lpCredentials)
{
    return InetAsyncAcceptExA(hSocket, nTimeout, dwOptions, lpCredentials, nullptr, 0);
}

extern "C" SOCKET WINAPI InetAcceptExW(SOCKET hSocket, UINT nTimeout, DWORD dwOptions,
                                       LPSECURITYCREDENTIALSW lpCredentials)
{
    return InetAsyncAcceptExW(hSocket, nTimeout, dwOptions, lpCredentials, nullptr, 0);
}

extern "C" SOCKET WINAPI InetAsyncAccept(SOCKET hSocket, UINT nTimeout, HWND hEventWnd,
                                         UINT uEventMsg)
{
    return InetAsyncAcceptExA(hSocket, nTimeout, 0, nullptr, hEventWnd, uEventMsg);
}

extern "C" SOCKET WINAPI InetAccept(SOCKET hSocket, UINT nTimeout)
{
    return InetAsyncAcceptExA(hSocket, nTimeout, 0, nullptr, nullptr, 0);
}

/* Takes the next pending connection off the listener and resets it. TRUE when one was
 * taken; FALSE with the error recorded otherwise (nothing pending on a synchronous
 * listener, a blocking call running, the provider's refusal). */
static BOOL RejectPendingCaller(SOCKET hSocket, SocketRecord *listener)
{
    if (BlockingCallRunning(listener))
        return FALSE;
    if (!listener->events.notifyWindow && !CallerNoted(listener)) {
        const timeval now = {0, 0};
        int ready = SelectSocket(hSocket, SELECT_READ, &now, nullptr);
        if (ready == 0) {
            SetLastLibraryError(LN_ERROR_OPERATION_WOULD_BLOCK);
            return FALSE;
        }
        if (ready == SOCKET_ERROR) {
            SetErrorFromProvider();
            return FALSE;
        }
    }
    ResetPendingCaller(listener);
    SOCKET hCaller = SockAccept(hSocket, nullptr, nullptr);
    if (hCaller == INVALID_SOCKET) {
        SetErrorFromProvider();
        return FALSE;
    }
    /* A zero linger makes the close a reset, which is what the caller is meant to see. */
    LINGER linger = {1, 0};
    SockSetSockOpt(hCaller, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&linger),
                   sizeof(linger));
    SockCloseSocketDirect(hCaller);
    return TRUE;
}

extern "C" BOOL WINAPI InetReject(SOCKET hSocket)
{
    SocketRecord *listener = FindSocketRecord(hSocket, TRUE);
    if (!listener)
        return FALSE;
    return RejectPendingCaller(hSocket, listener);
}

int CALLBACK RecordPendingCaller(LPWSABUF lpCallerId, LPWSABUF lpCallerData, LPQOS lpSQOS,
                                 LPQOS lpGQOS, LPWSABUF lpCalleeId, LPWSABUF lpCalleeData, GROUP *g,
                                 DWORD_PTR dwCallbackData)
{
    SocketRecord *listener = reinterpret_cast<SocketRecord *>(dwCallbackData);
    if (lpCallerId && listener) {
        ResetPendingCaller(listener);
        /* Only a whole IPv4 socket address is taken from the provider's buffer. */
        const sockaddr_in *caller = reinterpret_cast<const sockaddr_in *>(lpCallerId->buf);
        if (caller && lpCallerId->len >= sizeof(sockaddr_in) && caller->sin_family == AF_INET) {
            listener->pendingAddress = caller->sin_addr.s_addr;
            listener->pendingPort = caller->sin_port;
        }
    }
    /* The connection stays queued for a later accept or reject. */
    return CF_DEFER;
}
