/*
 * secure_stubs.cpp - the secure steps of connect and of the secure option, until the
 * secure channel exists. Each fails cleanly with LN_ERROR_SECURITY_NOT_INITIALIZED, so a
 * caller that reaches one releases its handle and reports that error.
 */
#include "core/internal.h"

static BOOL SecurityUnavailable()
{
    InetSetLastError(LN_ERROR_SECURITY_NOT_INITIALIZED);
    return FALSE;
}

BOOL BindSocketCredentials(SOCKET hSocket, LPSECURITYCREDENTIALSA lpCredentials)
{
    return SecurityUnavailable();
}

BOOL AcquireClientCredentials(SOCKET hSocket, LPCSTR lpszCertStore, LPCSTR lpszCertName)
{
    return SecurityUnavailable();
}

BOOL StartClientHandshake(SOCKET hSocket) { return SecurityUnavailable(); }

BOOL VerifyServerCertificate(SOCKET hSocket) { return SecurityUnavailable(); }

INT EnableSocketSecurity(SOCKET hSocket, LPSECURITYCREDENTIALSA lpCredentials)
{
    SecurityUnavailable();
    return INET_ERROR;
}

INT DisableSocketSecurity(SOCKET hSocket)
{
    SecurityUnavailable();
    return INET_ERROR;
}
