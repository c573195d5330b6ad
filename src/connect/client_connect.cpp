/*
 * client_connect.cpp - opens client handles: TCP connections, UDP and raw handles.
 *
 * One sequence serves the eight exports. A TCP handle without event window connects
 * synchronously (non-blocking connect, then select within the handle's timeout while the
 * blocking hook pumps the thread's messages); with a window the call returns on
 * would-block and the window procedure completes it. UDP and raw handles are bound and
 * only remember their default destination.
 *
 * A name may give several addresses, of either family. A TCP connect without window races
 * them: the first, then the next each time 250 ms pass without an answer (or at once when
 * one fails), the first to connect wins and becomes the handle, the others are closed. A
 * TCP connect with a window tries them in turn on the one socket the caller is given, and
 * has a name that only the resolver knows looked up off the caller's thread
 * (async_connect.cpp). UDP and raw handles take the first address.
 */
#include "connect/address_list.h"
#include "connect/connect.h"
#include "connect/connection_race.h"
#include "events/events.h"
#include "provider/socket_helpers.h"
#include "proxy/proxy.h"
#include "secure/secure.h"

#define LOWEST_EVENT_MESSAGE 0x400
#define DEFAULT_CONNECT_WAIT 60

/* What the caller asked for, after the argument checks. */
struct ConnectRequest {
    LPCSTR host;
    ConnectAddresses addresses; /* what the host names, in the order they are tried */
    UINT port;                  /* host order */
    INT protocol;
    UINT timeout; /* seconds */
    DWORD options;
    DWORD localAddress; /* network order */
    UINT localPort;     /* host order; only the low 16 bits count */
    LPSECURITYCREDENTIALSA credentials;
    HWND eventWindow;
    UINT eventMessage;
};

/* Checks the arguments that need no socket, in the order that decides which error an
 * application sees first; loads the secure channel when asked for. FALSE with the error
 * recorded. */
static BOOL CheckConnectArguments(ConnectRequest *request)
{
    if (!request->host || !request->host[0]) {
        SetLastLibraryError(LN_ERROR_INVALID_HOSTNAME);
        return FALSE;
    }
    if (request->eventWindow &&
        (!IsWindow(request->eventWindow) || request->eventMessage < LOWEST_EVENT_MESSAGE)) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((request->options & INET_OPTION_SECURE) && !LoadSecurityProvider())
        return FALSE;
    if (request->protocol == 0)
        request->protocol = INET_PROTOCOL_TCP;
    if ((request->protocol == INET_PROTOCOL_TCP && request->port == 0) || request->port > 65535) {
        SetLastLibraryError(LN_ERROR_INVALID_SERVICE_PORT);
        return FALSE;
    }
    request->timeout = TimeoutSeconds(request->timeout);
    return TRUE;
}

/* Turns the host text into the addresses to try (ResolveConnectAddresses). A local IPv4
 * address to bind to keeps the IPv4 ones; raw handles are IPv4 only. An event-driven TCP
 * connect leaves a name for the resolver to a look-up off the caller's thread when it can
 * (*lpbLater TRUE, no addresses yet). FALSE with the error recorded. */
static BOOL ResolveRemoteHost(ConnectRequest *request, BOOL *lpbLater)
{
    ConnectAddresses &addresses = request->addresses;
    *lpbLater = FALSE;
    INT found = ResolveAddressesHere(request->host, request->protocol, &addresses);
    if (found == ADDRESSES_FAILED)
        return FALSE;
    if (found == ADDRESSES_NEED_RESOLVER) {
        if (request->eventWindow && request->protocol == INET_PROTOCOL_TCP &&
            g_library.initCount > 0 && NameLookupsRunElsewhere()) {
            *lpbLater = TRUE;
            return TRUE;
        }
        DWORD error = ResolveAddressesByResolver(request->host, request->protocol, &addresses);
        if (error) {
            SetLastLibraryError(error);
            return FALSE;
        }
    }
    if (request->localAddress != 0 || request->protocol == INET_PROTOCOL_RAW) {
        int kept = 0;
        for (int i = 0; i < addresses.count; i++)
            if (addresses.list[i].family == ENDPOINT_FAMILY_IPV4)
                addresses.list[kept++] = addresses.list[i];
        addresses.count = kept;
        if (kept == 0) {
            SetLastLibraryError(LN_ERROR_ADDRESS_FAMILY);
            return FALSE;
        }
    }
    return TRUE;
}

/* The socket an event-driven connect tries its addresses on: of their one family, or open to
 * both (IPv6 with IPv4 v4-mapped) for addresses of both or not known yet, unless the provider
 * has no IPv6 or a local IPv4 address is to be bound. */
static INT InTurnSocketFamily(const ConnectRequest *request, BOOL bLookUpLater)
{
    if (!bLookUpLater) {
        const ConnectAddresses &addresses = request->addresses;
        for (int i = 1; i < addresses.count; i++)
            if (addresses.list[i].family != addresses.list[0].family)
                return AF_INET6;
        return EndpointFamily(&addresses.list[0]);
    }
    return g_socketApi.getaddrinfo && request->localAddress == 0 ? AF_INET6 : AF_INET;
}

/* Lets an IPv6 socket reach IPv4 addresses too. FALSE with the provider's error recorded. */
static BOOL OpenToBothFamilies(SOCKET hSocket)
{
    DWORD v6Only = 0;
    if (SockSetSockOpt(hSocket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&v6Only),
                       sizeof(v6Only)) == SOCKET_ERROR) {
        SetErrorFromProvider();
        return FALSE;
    }
    return TRUE;
}

/* Binds the handle's credentials and acquires the client's platform credentials (a zero
 * record stands in for a missing one). FALSE with the error recorded. */
static BOOL PrepareClientSecurity(SOCKET hSocket, LPSECURITYCREDENTIALSA lpCredentials)
{
    SECURITYCREDENTIALSA none = {};
    none.dwSize = sizeof(none);
    LPSECURITYCREDENTIALSA credentials = lpCredentials ? lpCredentials : &none;
    if (!BindSocketCredentials(hSocket, credentials))
        return FALSE;
    return AcquireClientCredentials(hSocket, credentials->lpszCertStore, credentials->lpszCertName);
}

/* Binds the socket locally when the protocol or the caller needs it: UDP and raw handles
 * always (to an ephemeral port when none is given), TCP only when asked. FALSE with the
 * provider's error recorded. */
static BOOL BindLocalAddress(SOCKET hSocket, const ConnectRequest *request, INT nFamily)
{
    if (request->protocol == INET_PROTOCOL_TCP && request->localAddress == 0 &&
        request->localPort == 0)
        return TRUE;
    if (!BindLocalEndpoint(hSocket, nFamily, request->localAddress, request->localPort)) {
        SetErrorFromProvider();
        return FALSE;
    }
    return TRUE;
}

static BOOL SetBlockingMode(SOCKET hSocket, BOOL bBlocking)
{
    u_long nonBlocking = bBlocking ? 0 : 1;
    if (SockIoctl(hSocket, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
        SetErrorFromProvider();
        return FALSE;
    }
    return TRUE;
}

/* Ends the connect wait on the record; when the connect failed (bFailed) the handle is
 * released too, unless messages dispatched during the wait released it already (its number
 * may then belong to a new handle, with another record). Keeps the error. */
static void EndConnectWait(SOCKET hSocket, SocketRecord *record, BOOL bFailed)
{
    DWORD error = GetLastLibraryError();
    BOOL released = HasRecordFlag(record, RECORD_RELEASED);
    EndSocketWait(record);
    if (bFailed && !released)
        ReleaseSocketRecord(hSocket);
    SetLastLibraryError(error);
}

/* Waits for a connect in progress to complete, within the handle's timeout (60 seconds
 * for 0). Marks the handle blocking with the connect status while it waits. Returns the
 * record when connected; null with the error recorded (LN_ERROR_INVALID_HANDLE when the
 * handle was released during the wait), the handle released. */
static SocketRecord *WaitForConnection(SOCKET hSocket, SocketRecord *record)
{
    UINT wait = record->timeout ? record->timeout : DEFAULT_CONNECT_WAIT;
    if (!BeginSocketWait(record, INET_STATUS_CONNECT)) {
        ReleaseSocketRecord(hSocket);
        return nullptr;
    }

    timeval limit = {static_cast<long>(wait), 0};
    int result = SelectSocket(hSocket, SELECT_WRITE | SELECT_FAILED, &limit, nullptr);

    /* Messages dispatched during the wait may have released the handle. */
    if (HasRecordFlag(record, RECORD_RELEASED)) {
        EndSocketWait(record);
        SetLastLibraryError(LN_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (result > 0 && (result & SELECT_FAILED)) {
        int error = 0, length = sizeof(error);
        if (SockGetSockOpt(hSocket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error),
                           &length) == SOCKET_ERROR ||
            error == 0)
            error = WSAECONNREFUSED;
        SetProviderError(error);
        EndConnectWait(hSocket, record, TRUE);
        return nullptr;
    }
    if (result > 0) {
        EndConnectWait(hSocket, record, FALSE);
        return record;
    }
    if (result == 0)
        SetLastLibraryError(LN_ERROR_OPERATION_TIMEOUT);
    else
        SetErrorFromProvider();
    EndConnectWait(hSocket, record, TRUE);
    return nullptr;
}

/* Runs the client handshake and the server-certificate check on a connected handle. A
 * certificate that fails validation (and that the credentials do not accept) ends the
 * connection as any other failure does: the handle is released. */
static BOOL SecureNewConnection(SOCKET hSocket)
{
    if (!StartClientHandshake(hSocket) || !VerifyServerCertificate(hSocket)) {
        ReleaseSocketRecord(hSocket);
        return FALSE;
    }
    return TRUE;
}

/* Applies the option bits a connect applies for its protocol, one at a time; failures
 * do not fail the connect. Reuse-address and unknown bits stay stored only. */
static void ApplyConnectOptions(SOCKET hSocket, SocketRecord *record, INT nProtocol,
                                DWORD dwOptions)
{
    static const DWORD kTcpOptions[] = {INET_OPTION_DONTROUTE, INET_OPTION_KEEPALIVE,
                                        INET_OPTION_NODELAY, INET_OPTION_INLINE};
    static const DWORD kDatagramOptions[] = {INET_OPTION_BROADCAST, INET_OPTION_DONTROUTE};
    const DWORD *options = nProtocol == INET_PROTOCOL_TCP ? kTcpOptions : kDatagramOptions;
    UINT count = nProtocol == INET_PROTOCOL_TCP ? 4 : 2;
    DWORD saved = GetLastLibraryError();
    for (UINT i = 0; i < count; i++)
        if (dwOptions & options[i])
            ApplySocketOption(hSocket, record, options[i], TRUE);
    SetLastLibraryError(saved);
}

/* What the proxy is told of the target: its address when the host is a literal, or for a
 * SOCKS5 proxy without remote names resolved here (the first address); else its name
 * (FALSE). -1 with the error recorded when the name does not resolve. */
static INT ProxyTargetAddress(LPCSTR lpszHost, INT nKind, EndpointAddress *lpAddress)
{
    ZeroMemory(lpAddress, sizeof(*lpAddress));
    if (ParseIpv6Text(lpszHost, lpAddress->bytes, &lpAddress->scope)) {
        lpAddress->family = ENDPOINT_FAMILY_IPV6;
        UnmapIpv4Address(lpAddress);
        return TRUE;
    }
    DWORD v4 = SockInetAddr(lpszHost);
    if (v4 != INADDR_NONE) {
        lpAddress->family = ENDPOINT_FAMILY_IPV4;
        CopyMemory(lpAddress->bytes, &v4, 4);
        return TRUE;
    }
    if (nKind != PROXY_SOCKS5)
        return FALSE;
    ConnectAddresses addresses;
    if (!ResolveConnectAddresses(lpszHost, INET_PROTOCOL_TCP, &addresses))
        return -1;
    *lpAddress = addresses.list[0];
    return TRUE;
}

static SOCKET OpenClientHandle(ConnectRequest *request);

/* A TCP connect through the proxy: a connect to the proxy as to any host (direct, without
 * security), the exchange that has the proxy connect to the target within what is left of
 * the timeout, then the handshake with the target when the connect is secure: the server
 * name and the certificate checked are the target's. The proxy's copy is wiped. */
static SOCKET OpenProxiedHandle(ConnectRequest *request, ProxySpec *lpProxy)
{
    DWORD started = GetTickCount();
    EndpointAddress target;
    INT byAddress = ProxyTargetAddress(request->host, lpProxy->kind, &target);
    ProxyExchange *x = nullptr;
    if (byAddress >= 0 && !(x = static_cast<ProxyExchange *>(LibAlloc(sizeof(ProxyExchange)))))
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
    if (x && !StartProxyExchange(x, lpProxy, request->host, byAddress ? &target : nullptr,
                                 request->port)) {
        SetLastLibraryError(ProxyFailureError(x));
        LibFree(x);
        x = nullptr;
    }
    ConnectRequest toProxy = *request;
    toProxy.host = lpProxy->host;
    toProxy.port = lpProxy->port;
    toProxy.options = (request->options & ~(INET_OPTION_SECURE | INET_OPTION_EVENT_HANDSHAKE)) |
                      INET_OPTION_DIRECT;
    toProxy.credentials = nullptr;
    SOCKET hSocket = x ? OpenClientHandle(&toProxy) : INVALID_SOCKET;
    WipeProxySpec(lpProxy);
    if (hSocket == INVALID_SOCKET) {
        if (x)
            ClearProxyExchange(x);
        LibFree(x);
        return INVALID_SOCKET;
    }
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    DWORD serial = record ? record->serial : 0;
    UINT seconds = request->timeout ? request->timeout : DEFAULT_CONNECT_WAIT;
    if (record) {
        lstrcpynA(record->remoteHost, request->host, sizeof(record->remoteHost));
        record->tunnelPort = SockHtons(static_cast<u_short>(request->port));
    }
    if (record && request->eventWindow) {
        /* The connect's notifications run the exchange, and its end reports. */
        record->options = request->options;
        if ((request->options & INET_OPTION_SECURE) &&
            !PrepareClientSecurity(hSocket, request->credentials)) {
            ClearProxyExchange(x);
            LibFree(x);
            ReleaseSocketRecord(hSocket);
            return INVALID_SOCKET;
        }
        if (!PrepareProxyTunnel(hSocket, record, x, seconds)) {
            ReleaseSocketRecord(hSocket);
            return INVALID_SOCKET;
        }
        return hSocket;
    }
    if (record)
        record = RunProxyExchange(hSocket, record, x, started + seconds * 1000);
    ClearProxyExchange(x);
    LibFree(x);
    if (record) {
        record->options = request->options;
        if (!(request->options & INET_OPTION_SECURE))
            return hSocket;
        if (!PrepareClientSecurity(hSocket, request->credentials)) {
            ReleaseSocketRecord(hSocket);
            return INVALID_SOCKET;
        }
        return SecureNewConnection(hSocket) ? hSocket : INVALID_SOCKET; /* released on failure */
    }
    /* An abort ends the exchange as it ends a connect's own wait. */
    DWORD error = GetLastLibraryError();
    if (error == LN_ERROR_CONNECTION_ABORTED)
        error = LN_ERROR_OPERATION_CANCELED;
    if (FindRecordAgain(hSocket, serial))
        ReleaseSocketRecord(hSocket);
    SetLastLibraryError(error);
    return INVALID_SOCKET;
}

/* The connect sequence behind every form: returns the new handle, or INVALID_SOCKET with
 * the error recorded and no handle left behind. A success leaves the last error as it
 * was (a tolerated certificate failure included). */
static SOCKET OpenClientHandle(ConnectRequest *request)
{
    BOOL lookUpLater = FALSE;
    if (!CheckConnectArguments(request))
        return INVALID_SOCKET;
    ProxySpec proxy;
    BOOL named = FALSE;
    if (ChooseConnectProxy(request->host, request->port, request->options, &proxy, &named)) {
        if (request->protocol == INET_PROTOCOL_TCP)
            return OpenProxiedHandle(request, &proxy);
        WipeProxySpec(&proxy);
        /* A datagram would go around the proxy the application named: it is refused. The
         * user's web proxy never took datagrams, which go direct as they always did. */
        if (named) {
            SetLastLibraryError(LN_ERROR_PROXY_DATAGRAMS);
            return INVALID_SOCKET;
        }
    }
    if (!ResolveRemoteHost(request, &lookUpLater))
        return INVALID_SOCKET;
    BOOL tcp = request->protocol == INET_PROTOCOL_TCP;
    /* Several addresses and no window: the race makes the socket, connected. */
    BOOL race = tcp && !request->eventWindow && request->addresses.count > 1;
    /* With a window, the addresses are tried in turn on one socket (async_connect.cpp). */
    BOOL inTurn = tcp && request->eventWindow && (lookUpLater || request->addresses.count > 1);
    INT family = inTurn ? InTurnSocketFamily(request, lookUpLater)
                        : EndpointFamily(&request->addresses.list[0]);
    int chosen = 0;
    SOCKET hSocket;
    if (race) {
        hSocket = RaceConnections(&request->addresses, request->port,
                                  request->timeout ? request->timeout : DEFAULT_CONNECT_WAIT,
                                  request->localAddress, request->localPort, &chosen);
        if (hSocket == INVALID_SOCKET)
            return INVALID_SOCKET;
        if (!RegisterSocketRecord(hSocket)) {
            SockCloseSocketDirect(hSocket);
            return INVALID_SOCKET;
        }
    } else {
        hSocket = CreateSocketRecordOfFamily(request->protocol, family);
    }
    if (hSocket == INVALID_SOCKET)
        return INVALID_SOCKET;
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INVALID_SOCKET;

    const EndpointAddress *address = &request->addresses.list[chosen];
    if (!lookUpLater)
        RecordRemoteEndpoint(record, address, request->port);
    record->options = request->options;
    record->timeout = request->timeout;
    lstrcpynA(record->remoteHost, request->host, sizeof(record->remoteHost));

    /* A new socket is in blocking mode with no notification: without a window there is
     * nothing to switch off. */
    if (((request->options & INET_OPTION_SECURE) &&
         !PrepareClientSecurity(hSocket, request->credentials)) ||
        (inTurn && family == AF_INET6 && !OpenToBothFamilies(hSocket)) ||
        (!race && !BindLocalAddress(hSocket, request, family)) ||
        (request->eventWindow &&
         !StartHandleEvents(hSocket, request->eventWindow, request->eventMessage)) ||
        (tcp && !request->eventWindow && !race && !SetBlockingMode(hSocket, FALSE))) {
        ReleaseSocketRecord(hSocket);
        return INVALID_SOCKET;
    }

    if (tcp)
        SetRecordFlag(record, RECORD_OUTBOUND);
    if (inTurn) {
        if (!StartAsyncConnect(hSocket, record, lookUpLater ? nullptr : &request->addresses,
                               request->host, request->port, family)) {
            ReleaseSocketRecord(hSocket);
            return INVALID_SOCKET;
        }
        ApplyConnectOptions(hSocket, record, request->protocol, request->options);
        return hSocket;
    }
    if (tcp && !race) {
        SOCKADDR_STORAGE remote;
        INT length = MakeEndpointSocketAddress(address, record->remotePort, &remote);
        if (SockConnect(hSocket, reinterpret_cast<sockaddr *>(&remote), length) == SOCKET_ERROR) {
            if (SockGetLastError() != WSAEWOULDBLOCK) {
                SetErrorFromProvider();
                ReleaseSocketRecord(hSocket);
                return INVALID_SOCKET;
            }
            if (request->eventWindow) {
                /* The window procedure completes the connection; the options are applied
                 * now, since nothing later would apply them. */
                ApplyConnectOptions(hSocket, record, request->protocol, request->options);
                return hSocket;
            }
            record = WaitForConnection(hSocket, record);
            if (!record)
                return INVALID_SOCKET;
        }
    }

    SetRecordFlag(record, RECORD_CONNECTED);
    if (tcp && !request->eventWindow) {
        if (!SetBlockingMode(hSocket, TRUE)) {
            ReleaseSocketRecord(hSocket);
            return INVALID_SOCKET;
        }
        if (record->options & INET_OPTION_SECURE) {
            /* The handshake waits too: look the record up again after it. */
            if (!SecureNewConnection(hSocket) || !(record = FindSocketRecord(hSocket, TRUE)))
                return INVALID_SOCKET;
        }
    }

    /* The local name is asked of the provider when it is asked for (InetGetLocalAddress). */
    ApplyConnectOptions(hSocket, record, request->protocol, request->options);
    return hSocket;
}

extern "C" SOCKET WINAPI InetAsyncConnectExA(LPCSTR lpszRemoteHost, UINT nRemotePort, INT nProtocol,
                                             UINT nTimeout, DWORD dwOptions, DWORD dwLocalAddress,
                                             UINT nLocalPort, LPSECURITYCREDENTIALSA lpCredentials,
                                             HWND hEventWnd, UINT uEventMsg)
{
    ConnectRequest request = {};
    request.host = lpszRemoteHost;
    request.port = nRemotePort;
    request.protocol = nProtocol;
    request.timeout = nTimeout;
    request.options = dwOptions;
    request.localAddress = dwLocalAddress;
    request.localPort = nLocalPort;
    request.credentials = lpCredentials;
    request.eventWindow = hEventWnd;
    request.eventMessage = uEventMsg;
    return OpenClientHandle(&request);
}

extern "C" SOCKET WINAPI InetAsyncConnectExW(LPCWSTR lpszRemoteHost, UINT nRemotePort,
                                             INT nProtocol, UINT nTimeout, DWORD dwOptions,
                                             DWORD dwLocalAddress, UINT nLocalPort,
                                             LPSECURITYCREDENTIALSW lpCredentials, HWND hEventWnd,
                                             UINT uEventMsg)
{
    LPSECURITYCREDENTIALSA credentials = nullptr;
    if (!CredentialsToAnsi(lpCredentials, &credentials))
        return INVALID_SOCKET;
    AnsiArg host(lpszRemoteHost);
    SOCKET hSocket = INVALID_SOCKET;
    if (host.ok())
        hSocket =
            InetAsyncConnectExA(host.get(), nRemotePort, nProtocol, nTimeout, dwOptions,
                                dwLocalAddress, nLocalPort, credentials, hEventWnd, uEventMsg);
    LibFree(credentials);
    return hSocket;
}

extern "C" SOCKET WINAPI InetConnectA(LPCSTR lpszRemoteHost, UINT nRemotePort, INT nProtocol,
                                      UINT nTimeout)
{
    return InetAsyncConnectExA(lpszRemoteHost, nRemotePort, nProtocol, nTimeout, 0, 0, 0, nullptr,
                               nullptr, 0);
}

extern "C" SOCKET WINAPI InetConnectW(LPCWSTR lpszRemoteHost, UINT nRemotePort, INT nProtocol,
                                      UINT nTimeout)
{
    return InetAsyncConnectExW(lpszRemoteHost, nRemotePort, nProtocol, nTimeout, 0, 0, 0, nullptr,
                               nullptr, 0);
}

extern "C" SOCKET WINAPI InetConnectExA(LPCSTR lpszRemoteHost, UINT nRemotePort, INT nProtocol,
                                        UINT nTimeout, DWORD dwOptions, DWORD dwLocalAddress,
                                        UINT nLocalPort, LPSECURITYCREDENTIALSA lpCredentials)
{
    return InetAsyncConnectExA(lpszRemoteHost, nRemotePort, nProtocol, nTimeout, dwOptions,
                               dwLocalAddress, nLocalPort, lpCredentials, nullptr, 0);
}

extern "C" SOCKET WINAPI InetConnectExW(LPCWSTR lpszRemoteHost, UINT nRemotePort, INT nProtocol,
                                        UINT nTimeout, DWORD dwOptions, DWORD dwLocalAddress,
                                        UINT nLocalPort, LPSECURITYCREDENTIALSW lpCredentials)
{
    return InetAsyncConnectExW(lpszRemoteHost, nRemotePort, nProtocol, nTimeout, dwOptions,
                               dwLocalAddress, nLocalPort, lpCredentials, nullptr, 0);
}

extern "C" SOCKET WINAPI InetAsyncConnectA(LPCSTR lpszRemoteHost, UINT nRemotePort, INT nProtocol,
                                           UINT nTimeout, HWND hEventWnd, UINT uEventMsg)
{
    return InetAsyncConnectExA(lpszRemoteHost, nRemotePort, nProtocol, nTimeout, 0, 0, 0, nullptr,
                               hEventWnd, uEventMsg);
}

extern "C" SOCKET WINAPI InetAsyncConnectW(LPCWSTR lpszRemoteHost, UINT nRemotePort, INT nProtocol,
                                           UINT nTimeout, HWND hEventWnd, UINT uEventMsg)
{
    return InetAsyncConnectExW(lpszRemoteHost, nRemotePort, nProtocol, nTimeout, 0, 0, 0, nullptr,
                               hEventWnd, uEventMsg);
}
