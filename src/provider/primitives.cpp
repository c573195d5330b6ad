/*
 * primitives.cpp - the only code that calls the sockets provider. Each primitive tests its
 * SocketApi entry, calls it, hands the result to the trace provider's hook when one is
 * bound, and returns the provider's result unchanged. Primitives record no error.
 */
#include "core/internal.h"
#include "provider/address_text.h"

/* Passes the provider's result and the call's arguments to a bound trace hook, which
 * returns the value to hand on; without a hook the result stands. */
template <typename R, typename... A> static R Traced(FARPROC hook, R result, A... args)
{
    if (!hook)
        return result;
    return reinterpret_cast<R(WINAPI *)(R, A...)>(hook)(result, args...);
}

#define TRACED_CALL(name, missing, ...)                                                    \
    do {                                                                                   \
        if (!g_socketApi.name)                                                             \
            return missing;                                                                \
        return Traced(g_traceHooks.TX_##name, g_socketApi.name(__VA_ARGS__), __VA_ARGS__); \
    } while (0)

SOCKET SockAccept(SOCKET s, struct sockaddr *addr, int *addrlen)
{
    TRACED_CALL(accept, INVALID_SOCKET, s, addr, addrlen);
}

int SockBind(SOCKET s, const struct sockaddr *name, int namelen)
{
    TRACED_CALL(bind, SOCKET_ERROR, s, name, namelen);
}

BOOL SockIsAbortiveClose(SOCKET s)
{
    LINGER linger = {};
    int length = sizeof(linger);
    return g_socketApi.getsockopt &&
           g_socketApi.getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char *>(&linger),
                                  &length) == 0 &&
           linger.l_onoff && linger.l_linger == 0;
}

int SockCloseSocket(SOCKET s)
{
    if (!g_socketApi.closesocket)
        return SOCKET_ERROR;
    /* Give the peer an orderly end of data before the handle goes, unless it listens, or
     * a zero linger time asks for the connection to be reset: an end of data sent first
     * would reach the peer before the reset and read as a graceful close. */
    if (g_socketApi.getsockopt) {
        int listening = 0, length = sizeof(listening);
        if (g_socketApi.getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN,
                                   reinterpret_cast<char *>(&listening), &length) == 0 &&
            listening == 0 && g_socketApi.shutdown && !SockIsAbortiveClose(s))
            g_socketApi.shutdown(s, SD_SEND);
    }
    return Traced(g_traceHooks.TX_closesocket, g_socketApi.closesocket(s), s);
}

int SockCloseSocketDirect(SOCKET s)
{
    TRACED_CALL(closesocket, SOCKET_ERROR, s);
}

int SockConnect(SOCKET s, const struct sockaddr *name, int namelen)
{
    TRACED_CALL(connect, SOCKET_ERROR, s, name, namelen);
}

int SockIoctl(SOCKET s, long cmd, u_long *argp)
{
    return g_socketApi.ioctlsocket ? g_socketApi.ioctlsocket(s, cmd, argp) : SOCKET_ERROR;
}

int SockGetPeerName(SOCKET s, struct sockaddr *name, int *namelen)
{
    TRACED_CALL(getpeername, SOCKET_ERROR, s, name, namelen);
}

int SockGetSockName(SOCKET s, struct sockaddr *name, int *namelen)
{
    TRACED_CALL(getsockname, SOCKET_ERROR, s, name, namelen);
}

int SockGetSockOpt(SOCKET s, int level, int optname, char *optval, int *optlen)
{
    TRACED_CALL(getsockopt, SOCKET_ERROR, s, level, optname, optval, optlen);
}

int SockSetSockOpt(SOCKET s, int level, int optname, const char *optval, int optlen)
{
    TRACED_CALL(setsockopt, SOCKET_ERROR, s, level, optname, optval, optlen);
}

int SockListen(SOCKET s, int backlog) { TRACED_CALL(listen, SOCKET_ERROR, s, backlog); }

int SockRecv(SOCKET s, char *buf, int len, int flags)
{
    TRACED_CALL(recv, SOCKET_ERROR, s, buf, len, flags);
}

int SockRecvFrom(SOCKET s, char *buf, int len, int flags, struct sockaddr *from, int *fromlen)
{
    TRACED_CALL(recvfrom, SOCKET_ERROR, s, buf, len, flags, from, fromlen);
}

int SockSend(SOCKET s, const char *buf, int len, int flags)
{
    TRACED_CALL(send, SOCKET_ERROR, s, buf, len, flags);
}

int SockSendTo(SOCKET s, const char *buf, int len, int flags, const struct sockaddr *to,
               int tolen)
{
    TRACED_CALL(sendto, SOCKET_ERROR, s, buf, len, flags, to, tolen);
}

int SockSelect(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
               const struct timeval *timeout)
{
    TRACED_CALL(select, SOCKET_ERROR, nfds, readfds, writefds, exceptfds, timeout);
}

int SockShutdown(SOCKET s, int how) { TRACED_CALL(shutdown, SOCKET_ERROR, s, how); }

SOCKET SockSocket(int af, int type, int protocol)
{
    TRACED_CALL(socket, INVALID_SOCKET, af, type, protocol);
}

struct hostent *SockGetHostByAddr(const char *addr, int len, int type)
{
    TRACED_CALL(gethostbyaddr, static_cast<struct hostent *>(nullptr), addr, len, type);
}

struct hostent *SockGetHostByName(const char *name)
{
    TRACED_CALL(gethostbyname, static_cast<struct hostent *>(nullptr), name);
}

int SockGetHostName(char *name, int namelen)
{
    TRACED_CALL(gethostname, SOCKET_ERROR, name, namelen);
}

struct servent *SockGetServByPort(int port, const char *proto)
{
    TRACED_CALL(getservbyport, static_cast<struct servent *>(nullptr), port, proto);
}

struct servent *SockGetServByName(const char *name, const char *proto)
{
    TRACED_CALL(getservbyname, static_cast<struct servent *>(nullptr), name, proto);
}

BOOL SockIsBlocking()
{
    if (!g_socketApi.WSAIsBlocking)
        return FALSE;
    FARPROC hook = g_traceHooks.TX_WSAIsBlocking;
    BOOL result = g_socketApi.WSAIsBlocking();
    return hook ? reinterpret_cast<BOOL(WINAPI *)(BOOL)>(hook)(result) : result;
}

int SockCancelBlockingCall()
{
    if (!g_socketApi.WSACancelBlockingCall)
        return SOCKET_ERROR;
    FARPROC hook = g_traceHooks.TX_WSACancelBlockingCall;
    int result = g_socketApi.WSACancelBlockingCall();
    return hook ? reinterpret_cast<int(WINAPI *)(int)>(hook)(result) : result;
}

int SockAsyncSelect(SOCKET s, HWND hWnd, u_int wMsg, long lEvent)
{
    TRACED_CALL(WSAAsyncSelect, SOCKET_ERROR, s, hWnd, wMsg, lEvent);
}

SOCKET SockWsaAccept(SOCKET s, struct sockaddr *addr, int *addrlen,
                     LPCONDITIONPROC lpfnCondition, DWORD_PTR dwCallbackData)
{
    if (!g_socketApi.WSAAccept)
        return INVALID_SOCKET;
    return g_socketApi.WSAAccept(s, addr, addrlen, lpfnCondition, dwCallbackData);
}

int SockGetLastError()
{
    return g_socketApi.WSAGetLastError ? g_socketApi.WSAGetLastError() : WSANOTINITIALISED;
}

u_long SockHtonl(u_long hostlong)
{
    if (g_socketApi.htonl)
        return g_socketApi.htonl(hostlong);
    return (hostlong >> 24) | ((hostlong >> 8) & 0xFF00) | ((hostlong << 8) & 0xFF0000) |
           (hostlong << 24);
}

u_short SockHtons(u_short hostshort)
{
    if (g_socketApi.htons)
        return g_socketApi.htons(hostshort);
    return static_cast<u_short>((hostshort >> 8) | (hostshort << 8));
}

u_short SockNtohs(u_short netshort)
{
    if (g_socketApi.ntohs)
        return g_socketApi.ntohs(netshort);
    return static_cast<u_short>((netshort >> 8) | (netshort << 8));
}

unsigned long SockInetAddr(const char *cp)
{
    unsigned int address;
    if (!ParseDottedAddress(cp, &address))
        return INADDR_NONE;
    return SockHtonl(address);
}

int SockFdIsSet(SOCKET s, const fd_set *set)
{
    for (u_int i = set->fd_count; i > 0; i--)
        if (set->fd_array[i - 1] == s)
            return 1;
    return 0;
}
