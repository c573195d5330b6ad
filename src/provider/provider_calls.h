/*
 * provider_calls.h - the one list of the sockets provider's entry points the library binds.
 * The provider table, its names and count, the loader, the trace hooks and the primitives
 * are all made from it, and so are the test provider's forwarders and its export list.
 *
 * This file holds nothing but macros: the test provider's .def is made by running it
 * through the C preprocessor.
 *
 * One row per entry, in the order of the provider table:
 *
 *   X(entry, primitive, kind, result, params, args, missing, flags)
 *
 *   entry      the name the provider exports it under
 *   primitive  the library's function for it (_ when there is none)
 *   kind       PLAIN  the primitive is made from the row: it tests the entry, calls it and
 *                     hands the result to the trace hook;
 *              OWN    the primitive is declared from the row but written out by hand;
 *              NONE   bound with the rest, no primitive
 *   result     the entry's result type
 *   params     its parameter list; args, the same names as an argument list
 *   missing    what the primitive returns when the provider lacks the entry (for a byte
 *              order call, the value converted here); also what the test provider returns
 *              when it refuses a call
 *   flags      0, or CALL_UNTRACED and CALL_WS2_32_ONLY or'ed
 */
#ifndef CORVNET_PROVIDER_CALLS_H
#define CORVNET_PROVIDER_CALLS_H

/* The primitive hands its result to no trace hook. */
#define CALL_UNTRACED 0x1
/* Looked up in WS2_32 only, and only when the process has loaded it already (the NT
 * family's WSOCK32 does), never in the provider module itself. */
#define CALL_WS2_32_ONLY 0x2
/* Looked up in the provider module, and when that is WSOCK32 and lacks it, in the WS2_32 the
 * process has loaded already: a 1.1 provider of another name has none. */
#define CALL_WS2_32_TOO 0x4

/* For the TX_ entry points of a trace module, which take the result first: a row's params
 * (or args) after a leading comma, and nothing for a row without arguments. The args decide,
 * since "(void)" is not empty. */
#define CALL_STRIP(...) __VA_ARGS__
#define CALL_AFTER_I(p, ...) __VA_OPT__(, CALL_STRIP p)
#define CALL_AFTER(p, a) CALL_AFTER_I(p, CALL_STRIP a)

// clang-format off
#define PROVIDER_CALLS(X)                                                                          \
    X(accept, SockAccept, PLAIN, SOCKET,                                                           \
      (SOCKET s, struct sockaddr *addr, int *addrlen), (s, addr, addrlen),                         \
      INVALID_SOCKET, 0)                                                                           \
    X(bind, SockBind, PLAIN, int,                                                                  \
      (SOCKET s, const struct sockaddr *name, int namelen), (s, name, namelen),                    \
      SOCKET_ERROR, 0)                                                                             \
    /* SockCloseSocket, written out, adds an orderly shut-down before this one */                  \
    X(closesocket, SockCloseSocketDirect, PLAIN, int,                                              \
      (SOCKET s), (s),                                                                             \
      SOCKET_ERROR, 0)                                                                             \
    X(connect, SockConnect, PLAIN, int,                                                            \
      (SOCKET s, const struct sockaddr *name, int namelen), (s, name, namelen),                    \
      SOCKET_ERROR, 0)                                                                             \
    X(ioctlsocket, SockIoctl, PLAIN, int,                                                          \
      (SOCKET s, long cmd, u_long *argp), (s, cmd, argp),                                          \
      SOCKET_ERROR, CALL_UNTRACED)                                                                 \
    X(getpeername, SockGetPeerName, PLAIN, int,                                                    \
      (SOCKET s, struct sockaddr *name, int *namelen), (s, name, namelen),                         \
      SOCKET_ERROR, 0)                                                                             \
    X(getsockname, SockGetSockName, PLAIN, int,                                                    \
      (SOCKET s, struct sockaddr *name, int *namelen), (s, name, namelen),                         \
      SOCKET_ERROR, 0)                                                                             \
    X(getsockopt, SockGetSockOpt, PLAIN, int,                                                      \
      (SOCKET s, int level, int optname, char *optval, int *optlen),                               \
      (s, level, optname, optval, optlen),                                                         \
      SOCKET_ERROR, 0)                                                                             \
    X(htonl, SockHtonl, PLAIN, u_long,                                                             \
      (u_long hostlong), (hostlong),                                                               \
      ReverseBytes(hostlong), CALL_UNTRACED)                                                       \
    X(htons, SockHtons, PLAIN, u_short,                                                            \
      (u_short hostshort), (hostshort),                                                            \
      ReverseBytes(hostshort), CALL_UNTRACED)                                                      \
    /* SockInetAddr: address text to a network-order IPv4 address, INADDR_NONE when it is  */      \
    /* not one; it parses the text itself and never calls the provider                   */      \
    X(inet_addr, SockInetAddr, OWN, unsigned long,                                                 \
      (const char *cp), (cp),                                                                      \
      INADDR_NONE, CALL_UNTRACED)                                                                  \
    X(inet_ntoa, _, NONE, char *,                                                                  \
      (struct in_addr in), (in),                                                                   \
      nullptr, 0)                                                                                  \
    X(listen, SockListen, PLAIN, int,                                                              \
      (SOCKET s, int backlog), (s, backlog),                                                       \
      SOCKET_ERROR, 0)                                                                             \
    X(ntohl, _, NONE, u_long,                                                                      \
      (u_long netlong), (netlong),                                                                 \
      ReverseBytes(netlong), 0)                                                                    \
    X(ntohs, SockNtohs, PLAIN, u_short,                                                            \
      (u_short netshort), (netshort),                                                              \
      ReverseBytes(netshort), CALL_UNTRACED)                                                       \
    X(recv, SockRecv, PLAIN, int,                                                                  \
      (SOCKET s, char *buf, int len, int flags), (s, buf, len, flags),                             \
      SOCKET_ERROR, 0)                                                                             \
    X(recvfrom, SockRecvFrom, PLAIN, int,                                                          \
      (SOCKET s, char *buf, int len, int flags, struct sockaddr *from, int *fromlen),              \
      (s, buf, len, flags, from, fromlen),                                                         \
      SOCKET_ERROR, 0)                                                                             \
    X(select, SockSelect, PLAIN, int,                                                              \
      (int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,                             \
       const struct timeval *timeout),                                                             \
      (nfds, readfds, writefds, exceptfds, timeout),                                               \
      SOCKET_ERROR, 0)                                                                             \
    X(send, SockSend, PLAIN, int,                                                                  \
      (SOCKET s, const char *buf, int len, int flags), (s, buf, len, flags),                       \
      SOCKET_ERROR, 0)                                                                             \
    X(sendto, SockSendTo, PLAIN, int,                                                              \
      (SOCKET s, const char *buf, int len, int flags, const struct sockaddr *to, int tolen),       \
      (s, buf, len, flags, to, tolen),                                                             \
      SOCKET_ERROR, 0)                                                                             \
    X(setsockopt, SockSetSockOpt, PLAIN, int,                                                      \
      (SOCKET s, int level, int optname, const char *optval, int optlen),                          \
      (s, level, optname, optval, optlen),                                                         \
      SOCKET_ERROR, 0)                                                                             \
    X(shutdown, SockShutdown, PLAIN, int,                                                          \
      (SOCKET s, int how), (s, how),                                                               \
      SOCKET_ERROR, 0)                                                                             \
    X(socket, SockSocket, PLAIN, SOCKET,                                                           \
      (int af, int type, int protocol), (af, type, protocol),                                      \
      INVALID_SOCKET, 0)                                                                           \
    X(gethostbyaddr, SockGetHostByAddr, PLAIN, struct hostent *,                                   \
      (const char *addr, int len, int type), (addr, len, type),                                    \
      nullptr, 0)                                                                                  \
    X(gethostbyname, SockGetHostByName, PLAIN, struct hostent *,                                   \
      (const char *name), (name),                                                                  \
      nullptr, 0)                                                                                  \
    X(gethostname, SockGetHostName, PLAIN, int,                                                    \
      (char *name, int namelen), (name, namelen),                                                  \
      SOCKET_ERROR, 0)                                                                             \
    X(getservbyport, SockGetServByPort, PLAIN, struct servent *,                                   \
      (int port, const char *proto), (port, proto),                                                \
      nullptr, 0)                                                                                  \
    X(getservbyname, SockGetServByName, PLAIN, struct servent *,                                   \
      (const char *name, const char *proto), (name, proto),                                        \
      nullptr, 0)                                                                                  \
    X(getprotobynumber, _, NONE, struct protoent *,                                                \
      (int number), (number),                                                                      \
      nullptr, 0)                                                                                  \
    X(getprotobyname, _, NONE, struct protoent *,                                                  \
      (const char *name), (name),                                                                  \
      nullptr, 0)                                                                                  \
    /* ProviderStart reports a module without it as not ready */                                   \
    X(WSAStartup, _, NONE, int,                                                                    \
      (WORD wVersionRequested, LPWSADATA lpWSAData), (wVersionRequested, lpWSAData),               \
      WSASYSNOTREADY, 0)                                                                           \
    X(WSACleanup, _, NONE, int,                                                                    \
      (void), (),                                                                                  \
      SOCKET_ERROR, 0)                                                                             \
    X(WSASetLastError, _, NONE, void,                                                              \
      (int iError), (iError),                                                                      \
      void(), 0)                                                                                   \
    X(WSAGetLastError, SockGetLastError, PLAIN, int,                                               \
      (void), (),                                                                                  \
      WSANOTINITIALISED, CALL_UNTRACED)                                                            \
    X(WSAIsBlocking, SockIsBlocking, PLAIN, BOOL,                                                  \
      (void), (),                                                                                  \
      FALSE, 0)                                                                                    \
    X(WSAUnhookBlockingHook, _, NONE, int,                                                         \
      (void), (),                                                                                  \
      SOCKET_ERROR, 0)                                                                             \
    X(WSASetBlockingHook, _, NONE, FARPROC,                                                        \
      (FARPROC lpBlockFunc), (lpBlockFunc),                                                        \
      nullptr, 0)                                                                                  \
    X(WSACancelBlockingCall, SockCancelBlockingCall, PLAIN, int,                                   \
      (void), (),                                                                                  \
      SOCKET_ERROR, 0)                                                                             \
    X(WSAAsyncGetServByName, _, NONE, HANDLE,                                                      \
      (HWND hWnd, u_int wMsg, const char *name, const char *proto, char *buf, int buflen),         \
      (hWnd, wMsg, name, proto, buf, buflen),                                                      \
      nullptr, 0)                                                                                  \
    X(WSAAsyncGetServByPort, _, NONE, HANDLE,                                                      \
      (HWND hWnd, u_int wMsg, int port, const char *proto, char *buf, int buflen),                 \
      (hWnd, wMsg, port, proto, buf, buflen),                                                      \
      nullptr, 0)                                                                                  \
    X(WSAAsyncGetProtoByName, _, NONE, HANDLE,                                                     \
      (HWND hWnd, u_int wMsg, const char *name, char *buf, int buflen),                            \
      (hWnd, wMsg, name, buf, buflen),                                                             \
      nullptr, 0)                                                                                  \
    X(WSAAsyncGetProtoByNumber, _, NONE, HANDLE,                                                   \
      (HWND hWnd, u_int wMsg, int number, char *buf, int buflen),                                  \
      (hWnd, wMsg, number, buf, buflen),                                                           \
      nullptr, 0)                                                                                  \
    X(WSAAsyncGetHostByName, _, NONE, HANDLE,                                                      \
      (HWND hWnd, u_int wMsg, const char *name, char *buf, int buflen),                            \
      (hWnd, wMsg, name, buf, buflen),                                                             \
      nullptr, 0)                                                                                  \
    X(WSAAsyncGetHostByAddr, _, NONE, HANDLE,                                                      \
      (HWND hWnd, u_int wMsg, const char *addr, int len, int type, char *buf, int buflen),         \
      (hWnd, wMsg, addr, len, type, buf, buflen),                                                  \
      nullptr, 0)                                                                                  \
    X(WSACancelAsyncRequest, _, NONE, int,                                                         \
      (HANDLE hAsyncTaskHandle), (hAsyncTaskHandle),                                               \
      SOCKET_ERROR, 0)                                                                             \
    X(WSAAsyncSelect, SockAsyncSelect, PLAIN, int,                                                 \
      (SOCKET s, HWND hWnd, u_int wMsg, long lEvent), (s, hWnd, wMsg, lEvent),                     \
      SOCKET_ERROR, 0)                                                                             \
    X(WSAAccept, SockWsaAccept, PLAIN, SOCKET,                                                     \
      (SOCKET s, struct sockaddr *addr, int *addrlen, LPCONDITIONPROC lpfnCondition,               \
       DWORD_PTR dwCallbackData),                                                                  \
      (s, addr, addrlen, lpfnCondition, dwCallbackData),                                           \
      INVALID_SOCKET, CALL_UNTRACED | CALL_WS2_32_ONLY)                                          \
    /* a socket brought from another process becomes one of this process's provider     */      \
    X(WSADuplicateSocketA, SockWsaDuplicateSocket, PLAIN, int,                                     \
      (SOCKET s, DWORD dwProcessId, LPWSAPROTOCOL_INFOA lpProtocolInfo),                           \
      (s, dwProcessId, lpProtocolInfo),                                                            \
      SOCKET_ERROR, CALL_UNTRACED | CALL_WS2_32_ONLY)                                              \
    X(WSASocketA, SockWsaSocket, PLAIN, SOCKET,                                                    \
      (int af, int type, int protocol, LPWSAPROTOCOL_INFOA lpProtocolInfo, GROUP g,                \
       DWORD dwFlags),                                                                             \
      (af, type, protocol, lpProtocolInfo, g, dwFlags),                                            \
      INVALID_SOCKET, CALL_UNTRACED | CALL_WS2_32_ONLY)

/* The calls that serve either address family, bound after the list above: in the library's
 * table, not in the 1.1 test provider's (which therefore has none). */
#define FAMILY_CALLS(X)                                                                            \
    X(getaddrinfo, SockGetAddrInfo, PLAIN, int,                                                    \
      (PCSTR pNodeName, PCSTR pServiceName, const ADDRINFOA *pHints, PADDRINFOA *ppResult),        \
      (pNodeName, pServiceName, pHints, ppResult),                                                 \
      WSAEAFNOSUPPORT, CALL_WS2_32_TOO)                                                            \
    /* SockFreeAddrInfo, written out: a void result has nothing to hand a trace hook       */    \
    X(freeaddrinfo, SockFreeAddrInfo, OWN, void,                                                   \
      (PADDRINFOA pAddrInfo), (pAddrInfo),                                                         \
      void(), CALL_UNTRACED | CALL_WS2_32_TOO)                                                     \
    X(getnameinfo, SockGetNameInfo, PLAIN, int,                                                    \
      (const SOCKADDR *pSockaddr, socklen_t SockaddrLength, PCHAR pNodeBuffer,                     \
       DWORD NodeBufferSize, PCHAR pServiceBuffer, DWORD ServiceBufferSize, INT Flags),            \
      (pSockaddr, SockaddrLength, pNodeBuffer, NodeBufferSize, pServiceBuffer, ServiceBufferSize,  \
       Flags),                                                                                     \
      WSAEAFNOSUPPORT, CALL_WS2_32_TOO)

/* Every call the library binds. */
#define LIBRARY_PROVIDER_CALLS(X) PROVIDER_CALLS(X) FAMILY_CALLS(X)
// clang-format on

#endif
