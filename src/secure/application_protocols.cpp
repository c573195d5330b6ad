/*
 * application_protocols.cpp - application-layer protocol negotiation (ALPN): the list a handle
 * offers (a client) or accepts (a server, or a listener for the handles it accepts), kept in
 * the form the security provider takes with the first handshake call, and the protocol the
 * handshake agreed on, asked of the provider afterwards.
 */
#include "secure/secure.h"

/* The list's wire form inside SEC_APPLICATION_PROTOCOLS: the size of what follows, the kind
 * (ALPN), the list's size, then each name as a length byte and its bytes. */
#define APPLICATION_LIST_HEADER 10

DWORD EncodeApplicationProtocols(LPCSTR lpszList, LPBYTE lpOut, DWORD cbOut)
{
    if (!lpszList || cbOut < APPLICATION_LIST_HEADER + 2)
        return 0;
    DWORD used = APPLICATION_LIST_HEADER, count = 0;
    for (LPCSTR at = lpszList;;) {
        while (*at == ' ')
            at++;
        LPCSTR end = at;
        while (*end && *end != ',')
            end++;
        LPCSTR last = end;
        while (last > at && last[-1] == ' ')
            last--;
        DWORD length = static_cast<DWORD>(last - at);
        if (length == 0 || length > 255 || count == APPLICATION_PROTOCOLS_MAX ||
            used - APPLICATION_LIST_HEADER + 1 + length > APPLICATION_LIST_MAX ||
            used + 1 + length > cbOut)
            return 0;
        lpOut[used++] = static_cast<BYTE>(length);
        LibCopyBytes(lpOut + used, at, length);
        used += length;
        count++;
        if (!*end)
            break;
        at = end + 1;
    }
    DWORD listSize = used - APPLICATION_LIST_HEADER;
    DWORD following = used - 4, kind = SecApplicationProtocolNegotiationExt_ALPN;
    LibCopyBytes(lpOut, &following, 4);
    LibCopyBytes(lpOut + 4, &kind, 4);
    lpOut[8] = static_cast<BYTE>(listSize);
    lpOut[9] = static_cast<BYTE>(listSize >> 8);
    return used;
}

BOOL CopyApplicationProtocols(SOCKET hTarget, const SocketRecord *source)
{
    SocketRecord *target = FindSocketRecord(hTarget, FALSE);
    if (!target || !source || !source->applicationProtocols)
        return target != nullptr;
    auto *copy = static_cast<LPBYTE>(SocketAlloc(hTarget, source->applicationProtocolsSize));
    if (!copy) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return FALSE;
    }
    LibCopyBytes(copy, source->applicationProtocols, source->applicationProtocolsSize);
    target->applicationProtocols = copy;
    target->applicationProtocolsSize = source->applicationProtocolsSize;
    return TRUE;
}

extern "C" INT WINAPI InetSetApplicationProtocolsA(SOCKET hSocket, LPCSTR lpszProtocols)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    if (record->protocol != IPPROTO_TCP) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return INET_ERROR;
    }
    LPBYTE encoded = nullptr;
    DWORD size = 0;
    if (lpszProtocols && *lpszProtocols) {
        BYTE wire[APPLICATION_LIST_HEADER + APPLICATION_LIST_MAX];
        size = EncodeApplicationProtocols(lpszProtocols, wire, sizeof(wire));
        if (!size) {
            SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
            return INET_ERROR;
        }
        encoded = static_cast<LPBYTE>(SocketAlloc(hSocket, size));
        if (!encoded) {
            SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
            return INET_ERROR;
        }
        LibCopyBytes(encoded, wire, size);
    }
    if (record->applicationProtocols)
        SocketFree(hSocket, record->applicationProtocols);
    record->applicationProtocols = encoded;
    record->applicationProtocolsSize = size;
    return 0;
}

extern "C" INT WINAPI InetSetApplicationProtocolsW(SOCKET hSocket, LPCWSTR lpszProtocols)
{
    AnsiArg protocols(lpszProtocols);
    if (!protocols.ok())
        return INET_ERROR;
    return InetSetApplicationProtocolsA(hSocket, protocols.get());
}

/* The agreed protocol's name into lpszName (256 characters); FALSE with the error recorded
 * when the handle has no finished handshake to ask. An empty name: none agreed. */
static BOOL AgreedProtocol(SOCKET hSocket, LPSTR lpszName)
{
    lpszName[0] = 0;
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return FALSE;
    SecureState *secure = record->secure;
    if (!(record->options & INET_OPTION_SECURE) || !secure || !SecurityReady() ||
        !(secure->context.dwLower || secure->context.dwUpper)) {
        SetLastLibraryError(LN_ERROR_SECURITY_CONTEXT);
        return FALSE;
    }
    SecPkgContext_ApplicationProtocol agreed = {};
    secure->lastSecurityStatus = g_security.table.QueryContextAttributesA(
        &secure->context, SECPKG_ATTR_APPLICATION_PROTOCOL, &agreed);
    /* A provider that knows no ALPN has agreed on nothing. */
    if (secure->lastSecurityStatus != SEC_E_OK ||
        agreed.ProtoNegoStatus != SecApplicationProtocolNegotiationStatus_Success ||
        agreed.ProtoNegoExt != SecApplicationProtocolNegotiationExt_ALPN)
        return TRUE;
    LibCopyBytes(lpszName, agreed.ProtocolId, agreed.ProtocolIdSize);
    lpszName[agreed.ProtocolIdSize] = 0;
    return TRUE;
}

/* Both forms: the agreed name's length, stored through the form's copy when there is room. */
static INT CopyAgreedProtocol(SOCKET hSocket, LPVOID lpDest, INT cchDest, BOOL bWide)
{
    CHAR name[256];
    if (!AgreedProtocol(hSocket, name))
        return INET_ERROR;
    INT length = lstrlenA(name);
    if (!lpDest)
        return length;
    if (cchDest <= length) {
        SetLastLibraryError(LN_ERROR_BUFFER_TOO_SMALL);
        return INET_ERROR;
    }
    if (bWide)
        StoreWideResult(static_cast<LPWSTR>(lpDest), cchDest, name);
    else
        LibCopyBytes(lpDest, name, static_cast<SIZE_T>(length) + 1);
    return length;
}

extern "C" INT WINAPI InetGetApplicationProtocolA(SOCKET hSocket, LPSTR lpszProtocol,
                                                  INT cchProtocol)
{
    return CopyAgreedProtocol(hSocket, lpszProtocol, cchProtocol, FALSE);
}

extern "C" INT WINAPI InetGetApplicationProtocolW(SOCKET hSocket, LPWSTR lpszProtocol,
                                                  INT cchProtocol)
{
    return CopyAgreedProtocol(hSocket, lpszProtocol, cchProtocol, TRUE);
}
