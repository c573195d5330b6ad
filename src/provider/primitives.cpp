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

/* The arguments of a row after a leading comma, or nothing when there are none. */
#define AFTER_RESULT(...) __VA_OPT__(, ) __VA_ARGS__

// clang-format off
/* The PLAIN rows of the list: missing entry, provider call, trace hook unless untraced. */
#define PRIMITIVE_PLAIN(entry, primitive, result, params, args, missing, flags)                   \
    result primitive params                                                                        \
    {                                                                                              \
        if (!g_socketApi.entry)                                                                    \
            return missing;                                                                        \
        if constexpr (((flags) & CALL_UNTRACED) != 0)                                              \
            return g_socketApi.entry args;                                                         \
        else                                                                                       \
            return Traced(g_traceHooks.TX_##entry, g_socketApi.entry args AFTER_RESULT args);      \
    }
#define PRIMITIVE_OWN(...)
#define PRIMITIVE_NONE(...)
#define X(entry, primitive, kind, result, params, args, missing, flags)                            \
    PRIMITIVE_##kind(entry, primitive, result, params, args, missing, flags)
LIBRARY_PROVIDER_CALLS(X)
#undef X
// clang-format on

void SockFreeAddrInfo(PADDRINFOA pAddrInfo)
{
    if (g_socketApi.freeaddrinfo && pAddrInfo)
        g_socketApi.freeaddrinfo(pAddrInfo);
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
    return SockCloseSocketDirect(s);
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
