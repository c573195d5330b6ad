/*
 * endpoint_queries.cpp - a handle's own and its peer's address as text, of either family:
 * what the 32-bit queries cannot answer for an IPv6 handle. The provider is asked each time.
 */
#include "connect/address_list.h"

/* The socket's name (its own, or with bPeer its peer's) as an address and a port (host
 * order); a v4-mapped IPv6 address is its IPv4 one. FALSE with the error recorded. */
static BOOL AskEndpoint(SOCKET hSocket, BOOL bPeer, EndpointAddress *lpAddress, UINT *lpnPort)
{
    SOCKADDR_STORAGE name = {};
    int length = sizeof(name);
    sockaddr *at = reinterpret_cast<sockaddr *>(&name);
    if ((bPeer ? SockGetPeerName(hSocket, at, &length) : SockGetSockName(hSocket, at, &length)) !=
        0) {
        SetErrorFromProvider();
        return FALSE;
    }
    ZeroMemory(lpAddress, sizeof(*lpAddress));
    if (name.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&name);
        lpAddress->family = ENDPOINT_FAMILY_IPV6;
        CopyMemory(lpAddress->bytes, &v6->sin6_addr, 16);
        lpAddress->scope = v6->sin6_scope_id;
        *lpnPort = SockNtohs(v6->sin6_port);
        UnmapIpv4Address(lpAddress);
        return TRUE;
    }
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&name);
    lpAddress->family = ENDPOINT_FAMILY_IPV4;
    CopyMemory(lpAddress->bytes, &v4->sin_addr, 4);
    *lpnPort = SockNtohs(v4->sin_port);
    return TRUE;
}

/* Both forms of both queries: the text into lpszText (cchText characters), the port in
 * *lpnPort when asked for (else the text holds it); the text's length, or INET_ERROR. */
static INT EndpointText(SOCKET hSocket, BOOL bPeer, LPSTR lpszText, INT cchText, LPUINT lpnPort)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    if (!lpszText || cchText <= 0) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return INET_ERROR;
    }
    if (bPeer && !HasRecordFlag(record, RECORD_CONNECTED)) {
        SetLastLibraryError(LN_ERROR_NOT_CONNECTED);
        return INET_ERROR;
    }
    EndpointAddress address;
    UINT port = 0;
    if (bPeer && record->protocol != IPPROTO_TCP) {
        /* A datagram handle's peer is its destination, or the last sender it read from. */
        ZeroMemory(&address, sizeof(address));
        if (record->family == AF_INET6 && record->remoteAddress == INADDR_NONE) {
            address.family = ENDPOINT_FAMILY_IPV6;
            CopyMemory(address.bytes, record->remoteAddress6, 16);
            address.scope = record->remoteScope;
        } else {
            address.family = ENDPOINT_FAMILY_IPV4;
            CopyMemory(address.bytes, &record->remoteAddress, 4);
        }
        port = SockNtohs(record->remotePort);
    } else if (!AskEndpoint(hSocket, bPeer, &address, &port)) {
        return INET_ERROR;
    }
    size_t length = FormatEndpointText(&address, port, lpnPort == nullptr, lpszText,
                                       static_cast<size_t>(cchText));
    if (length == 0) {
        SetLastLibraryError(LN_ERROR_BUFFER_TOO_SMALL);
        return INET_ERROR;
    }
    if (lpnPort)
        *lpnPort = port;
    return static_cast<INT>(length);
}

/* A W form: the A form's text, widened into the caller's buffer. */
static INT EndpointTextWide(SOCKET hSocket, BOOL bPeer, LPWSTR lpszText, INT cchText,
                            LPUINT lpnPort)
{
    CHAR text[80];
    INT length = EndpointText(hSocket, bPeer, text, sizeof(text), lpnPort);
    if (length == INET_ERROR)
        return INET_ERROR;
    if (!lpszText || cchText <= length) {
        SetLastLibraryError(LN_ERROR_BUFFER_TOO_SMALL);
        return INET_ERROR;
    }
    StoreWideResult(lpszText, cchText, text);
    return length;
}

extern "C" INT WINAPI InetGetLocalEndpointA(SOCKET hSocket, LPSTR lpszAddress, INT cchAddress,
                                            LPUINT lpnPort)
{
    return EndpointText(hSocket, FALSE, lpszAddress, cchAddress, lpnPort);
}

extern "C" INT WINAPI InetGetLocalEndpointW(SOCKET hSocket, LPWSTR lpszAddress, INT cchAddress,
                                            LPUINT lpnPort)
{
    return EndpointTextWide(hSocket, FALSE, lpszAddress, cchAddress, lpnPort);
}

extern "C" INT WINAPI InetGetPeerEndpointA(SOCKET hSocket, LPSTR lpszAddress, INT cchAddress,
                                           LPUINT lpnPort)
{
    return EndpointText(hSocket, TRUE, lpszAddress, cchAddress, lpnPort);
}

extern "C" INT WINAPI InetGetPeerEndpointW(SOCKET hSocket, LPWSTR lpszAddress, INT cchAddress,
                                           LPUINT lpnPort)
{
    return EndpointTextWide(hSocket, TRUE, lpszAddress, cchAddress, lpnPort);
}
