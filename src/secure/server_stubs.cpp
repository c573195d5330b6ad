/*
 * server_stubs.cpp - the server side of the secure channel. Not built on this platform yet:
 * both steps fail cleanly, so a secure accept that gets this far releases its handle.
 */
#include "core/internal.h"

BOOL AcquireServerCredentials(SOCKET hSocket, LPCSTR lpszCertStore, LPCSTR lpszCertName)
{
    if (!FindSocketRecord(hSocket, TRUE))
        return FALSE;
    InetSetLastError(LN_ERROR_SECURITY_NOT_INITIALIZED);
    return FALSE;
}

BOOL ServerHandshake(SOCKET hSocket)
{
    if (!FindSocketRecord(hSocket, TRUE))
        return FALSE;
    InetSetLastError(LN_ERROR_SECURITY_NOT_INITIALIZED);
    return FALSE;
}
