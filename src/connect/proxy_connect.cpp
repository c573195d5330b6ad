/*
 * proxy_connect.cpp - a connection through a proxy, once the handle is connected to the
 * proxy: the exchange that has the proxy connect to the target (proxy_exchange.cpp), run
 * within what is left of the connect's time on a blocking handle, or by the handle's
 * notifications on an event-driven one, whose caller hears of the connect only once the
 * tunnel stands (or failed).
 *
 * A reply is looked at with MSG_PEEK and only the bytes the exchange takes are then
 * received: what the target sends right after the proxy's reply stays in the socket for
 * the application.
 */
#include "connect/connect.h"
#include "events/events.h"
#include "provider/socket_helpers.h"
#include "proxy/proxy.h"

/* Seconds left before the tick count dwDeadline, at least 1; 0 when it has passed. */
static UINT SecondsLeft(DWORD dwDeadline)
{
    LONG left = static_cast<LONG>(dwDeadline - GetTickCount());
    if (left <= 0)
        return 0;
    return static_cast<UINT>((left + 999) / 1000);
}

/* Waits for the conditions within the deadline; the record, or null with the error recorded
 * (LN_ERROR_OPERATION_TIMEOUT when the time is out, a cancel or an abort as in any wait). */
static SocketRecord *WaitWithin(SOCKET hSocket, SocketRecord *record, DWORD dwConditions,
                                DWORD dwDeadline)
{
    UINT seconds = SecondsLeft(dwDeadline);
    if (seconds == 0) {
        SetLastLibraryError(LN_ERROR_OPERATION_TIMEOUT);
        return nullptr;
    }
    return WaitOnSocket(hSocket, record, INET_STATUS_CONNECT, dwConditions | SELECT_FAILED,
                        seconds);
}

/* Sends the exchange's message whole, then wipes it (it may hold credentials). */
static SocketRecord *SendMessage(SOCKET hSocket, SocketRecord *record, ProxyExchange *x,
                                 DWORD dwDeadline)
{
    size_t sent = 0;
    while (record && sent < x->outLength) {
        int n = SockSend(hSocket, reinterpret_cast<const char *>(x->out) + sent,
                         static_cast<int>(x->outLength - sent), 0);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n == SOCKET_ERROR && SockGetLastError() == WSAEWOULDBLOCK) {
            record = WaitWithin(hSocket, record, SELECT_WRITE, dwDeadline);
        } else {
            SetErrorFromProvider();
            record = nullptr;
        }
    }
    SecureZeroMemory(x->out, sizeof(x->out));
    x->outLength = 0;
    return record;
}

/* Offers the exchange what the socket holds (looked at, not taken), then receives the bytes
 * it took and no more. 0, or the provider's error (WSAEWOULDBLOCK when nothing waits). */
static int TakeWaitingReply(SOCKET hSocket, ProxyExchange *x)
{
    BYTE reply[512];
    size_t room = ProxyReplyRoom(x);
    if (room > sizeof(reply))
        room = sizeof(reply);
    int error = 0;
    int n = SockRecv(hSocket, reinterpret_cast<char *>(reply), static_cast<int>(room), MSG_PEEK);
    if (n == SOCKET_ERROR) {
        error = SockGetLastError();
    } else {
        size_t taken = TakeProxyReply(x, reply, static_cast<size_t>(n));
        /* Peeked bytes are there: the receive takes exactly them. */
        if (taken && SockRecv(hSocket, reinterpret_cast<char *>(reply), static_cast<int>(taken),
                              0) != static_cast<int>(taken))
            error = SockGetLastError();
    }
    SecureZeroMemory(reply, sizeof(reply));
    return error;
}

SocketRecord *RunProxyExchange(SOCKET hSocket, SocketRecord *record, ProxyExchange *x,
                               DWORD dwDeadline)
{
    while (record && x->state == PROXY_EXCHANGE_RUNNING) {
        if (x->outLength && !(record = SendMessage(hSocket, record, x, dwDeadline)))
            break;
        if (!(record = WaitWithin(hSocket, record, SELECT_READ, dwDeadline)))
            break;
        int error = TakeWaitingReply(hSocket, x);
        if (error && error != WSAEWOULDBLOCK) {
            SetProviderError(error);
            record = nullptr;
        }
    }
    if (record && x->state == PROXY_EXCHANGE_FAILED) {
        SetLastLibraryError(ProxyFailureError(x));
        record = nullptr;
    }
    return record;
}

/* ---- By the handle's events ---------------------------------------------------------- */

/* An event-driven handle's exchange with its proxy. Running ones are listed, so that a
 * timer of the owner thread can end one that takes longer than the connect's time. */
struct ProxyTunnel {
    ProxyExchange *x;
    BOOL started;
    size_t sent; /* of the message in x->out */
    UINT seconds;
    UINT_PTR timer;
    SOCKET socket;
    DWORD serial;
    ProxyTunnel *next;
};

static ProxyTunnel *g_tunnels; /* under the library lock */

#define TUNNEL_RUNNING 0xFFFFFFFF

BOOL PrepareProxyTunnel(SOCKET hSocket, SocketRecord *record, ProxyExchange *x, UINT nSeconds)
{
    auto *tunnel = static_cast<ProxyTunnel *>(LibAlloc(sizeof(ProxyTunnel)));
    if (!tunnel) {
        ClearProxyExchange(x);
        LibFree(x);
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return FALSE;
    }
    tunnel->x = x;
    tunnel->seconds = nSeconds;
    tunnel->socket = hSocket;
    tunnel->serial = record->serial;
    record->proxyTunnel = tunnel;
    return TRUE;
}

VOID ReleaseProxyTunnel(SocketRecord *record)
{
    ProxyTunnel *tunnel = record->proxyTunnel;
    if (!tunnel)
        return;
    record->proxyTunnel = nullptr;
    {
        LibraryLock lock;
        for (ProxyTunnel **at = &g_tunnels; *at; at = &(*at)->next)
            if (*at == tunnel) {
                *at = tunnel->next;
                break;
            }
    }
    /* From another thread the timer cannot be stopped: it finds no tunnel, and stops. */
    if (tunnel->timer)
        KillTimer(nullptr, tunnel->timer);
    ClearProxyExchange(tunnel->x);
    LibFree(tunnel->x);
    LibFree(tunnel);
}

/* The tunnel ends: the connect ends with it, through the proxy or with the error. */
static VOID EndTunnel(SOCKET hSocket, SocketRecord *record, DWORD dwError)
{
    ReleaseProxyTunnel(record);
    FinishAsyncConnect(hSocket, record, dwError);
}

static VOID CALLBACK TunnelTimedOut(HWND, UINT, UINT_PTR idEvent, DWORD)
{
    KillTimer(nullptr, idEvent);
    SOCKET hSocket = INVALID_SOCKET;
    DWORD serial = 0;
    {
        LibraryLock lock;
        for (ProxyTunnel *t = g_tunnels; t; t = t->next)
            if (t->timer == idEvent) {
                t->timer = 0;
                hSocket = t->socket;
                serial = t->serial;
                break;
            }
    }
    SocketRecord *record = hSocket == INVALID_SOCKET ? nullptr : FindRecordAgain(hSocket, serial);
    if (record && record->proxyTunnel)
        EndTunnel(hSocket, record, LN_ERROR_OPERATION_TIMEOUT);
}

/* Goes on with the exchange as far as the socket allows without waiting: TUNNEL_RUNNING
 * while it waits for the proxy, 0 once the tunnel stands, else the error. */
static DWORD PumpTunnel(SOCKET hSocket, ProxyTunnel *tunnel)
{
    ProxyExchange *x = tunnel->x;
    DWORD result = TUNNEL_RUNNING;
    while (result == TUNNEL_RUNNING) {
        if (tunnel->sent < x->outLength) {
            int n = SockSend(hSocket, reinterpret_cast<const char *>(x->out) + tunnel->sent,
                             static_cast<int>(x->outLength - tunnel->sent), 0);
            if (n == SOCKET_ERROR) {
                int error = SockGetLastError();
                if (error != WSAEWOULDBLOCK)
                    result = LN_ERROR_BASE + static_cast<DWORD>(error);
                break; /* the write notification goes on */
            }
            tunnel->sent += static_cast<size_t>(n);
            if (tunnel->sent < x->outLength)
                continue;
            SecureZeroMemory(x->out, sizeof(x->out));
            x->outLength = 0;
            tunnel->sent = 0;
        }
        if (x->state == PROXY_EXCHANGE_DONE) {
            result = 0;
            break;
        }
        if (x->state == PROXY_EXCHANGE_FAILED) {
            result = ProxyFailureError(x);
            break;
        }
        int error = TakeWaitingReply(hSocket, x);
        if (error == WSAEWOULDBLOCK)
            break; /* the read notification goes on */
        if (error)
            result = LN_ERROR_BASE + static_cast<DWORD>(error);
    }
    return result;
}

BOOL StartProxyTunnel(SOCKET hSocket, SocketRecord *record, DWORD *lpdwError)
{
    ProxyTunnel *tunnel = record->proxyTunnel;
    if (!tunnel || tunnel->started)
        return FALSE;
    tunnel->started = TRUE;
    tunnel->timer = SetTimer(nullptr, 0, tunnel->seconds * 1000, TunnelTimedOut);
    if (!tunnel->timer) {
        *lpdwError = LN_ERROR_OUT_OF_MEMORY;
        ReleaseProxyTunnel(record);
        return FALSE;
    }
    {
        LibraryLock lock;
        tunnel->next = g_tunnels;
        g_tunnels = tunnel;
    }
    DWORD result = PumpTunnel(hSocket, tunnel);
    if (result != TUNNEL_RUNNING)
        EndTunnel(hSocket, record, result);
    return TRUE;
}

BOOL TakeTunnelNotification(SOCKET hSocket, SocketRecord *record, WORD wEvent, WORD wError)
{
    ProxyTunnel *tunnel = record->proxyTunnel;
    if (!tunnel || !tunnel->started)
        return FALSE;
    DWORD result = TUNNEL_RUNNING;
    if (wError && (wEvent == FD_CLOSE || wEvent == FD_READ || wEvent == FD_WRITE))
        result = LN_ERROR_BASE + wError;
    else if (wEvent == FD_READ || wEvent == FD_WRITE || wEvent == FD_CLOSE)
        result = PumpTunnel(hSocket, tunnel);
    /* A close that left nothing to read ends the exchange as the proxy's end. */
    if (result == TUNNEL_RUNNING && wEvent == FD_CLOSE && tunnel->x->outLength == 0)
        result = LN_ERROR_PROXY_PROTOCOL;
    if (result != TUNNEL_RUNNING)
        EndTunnel(hSocket, record, result);
    return TRUE;
}
