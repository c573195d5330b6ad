/*
 * provider.h - the sockets provider layer: the table of the provider's entry points bound at
 * start-up, the trace hooks, start and release, and the primitives, the only functions that
 * call the provider. The table, the hooks and most primitives are made from the list of
 * provider calls (provider_calls.h).
 */
#ifndef CORVNET_PROVIDER_H
#define CORVNET_PROVIDER_H

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include "provider/byte_order.h"
#include "provider/provider_calls.h"

/* The provider's entry points, in the order of the list; null where the module lacks one. */
struct SocketApi {
#define X(entry, primitive, kind, result, params, ...) result(WINAPI *entry) params;
    LIBRARY_PROVIDER_CALLS(X)
#undef X
};
extern SocketApi g_socketApi;
extern PVOID volatile g_providerModule; /* HMODULE, null until the first successful load */
extern volatile LONG g_providerStartCount;

#define X(...) +1
constexpr int SOCKET_API_COUNT = 0 LIBRARY_PROVIDER_CALLS(X);
#undef X
static_assert(sizeof(SocketApi) == SOCKET_API_COUNT * sizeof(FARPROC), "one pointer per entry");

INT ProviderStart(LPCSTR lpszModuleName, WORD wVersion, LPWSADATA lpWSAData);
INT ProviderRelease();
BOOL SetBlockingHook(BOOL bEnable);
BOOL CALLBACK BlockingHookPump();

/* Trace hooks of the primitives, one for each entry: a hook takes the provider's result
 * followed by the primitive's arguments and returns the result to hand on. Bound by the
 * trace provider; all null until it is loaded. */
struct TraceHooks {
#define X(entry, ...) FARPROC TX_##entry;
    LIBRARY_PROVIDER_CALLS(X)
#undef X
};
static_assert(sizeof(TraceHooks) == SOCKET_API_COUNT * sizeof(FARPROC), "one hook per entry");
extern TraceHooks g_traceHooks;
VOID DisableTraceOnce();
/* A block of bytes (a hex dump with TRACE_HEXDUMP) for the trace provider; 0 without one. */
INT TraceWrite(DWORD dwFlags, LPCVOID lpBuffer, DWORD cbBuffer);
/* A formatted text line (at most 1024 bytes) for the trace provider, never as a hex dump. */
INT TracePrintf(DWORD dwFlags, LPCSTR lpszFormat, ...);

/* The primitives of the list, named in its second column, with the entry's own parameters
 * and result. They record no error. */
#define PROVIDER_DECLARE_PLAIN(primitive, result, params) result primitive params;
#define PROVIDER_DECLARE_OWN(primitive, result, params) result primitive params;
#define PROVIDER_DECLARE_NONE(primitive, result, params)
#define X(entry, primitive, kind, result, params, ...)                                             \
    PROVIDER_DECLARE_##kind(primitive, result, params)
LIBRARY_PROVIDER_CALLS(X)
#undef X
#undef PROVIDER_DECLARE_PLAIN
#undef PROVIDER_DECLARE_OWN
#undef PROVIDER_DECLARE_NONE

/* Gives the peer an orderly end of data (unless the socket listens or closing it resets the
 * connection), then closes the socket as SockCloseSocketDirect does. SockCloseSocketDirect
 * is for callers that have done that step themselves or want the connection reset. */
int SockCloseSocket(SOCKET s);
/* Whether the socket has a zero linger time, so that closing it resets the connection.
 * Asks the provider directly, without a trace hook. */
BOOL SockIsAbortiveClose(SOCKET s);
/* Membership of a socket set, standing in for the provider's __WSAFDIsSet. */
int SockFdIsSet(SOCKET s, const fd_set *set);

#endif
