/*
 * secure_channel.cpp - the secure channel's entry points as the rest of the library calls
 * them. The security provider is not bound on this build yet: every step fails cleanly
 * with LN_ERROR_SECURITY_NOT_INITIALIZED, so a connect, accept, read or write that reaches
 * one reports that error and leaves no half-secured handle behind.
 */
#include "secure/secure.h"

static BOOL SecurityUnavailable()
{
    SetLastLibraryError(LN_ERROR_SECURITY_NOT_INITIALIZED);
    return FALSE;
}

VOID SendCloseNotify(SOCKET hSocket) {}

VOID ReleaseSecurityContext(SOCKET hSocket) {}

BOOL BindSocketCredentials(SOCKET hSocket, LPSECURITYCREDENTIALSA lpCredentials)
{
    return SecurityUnavailable();
}

BOOL AcquireClientCredentials(SOCKET hSocket, LPCSTR lpszCertStore, LPCSTR lpszCertName)
{
    return SecurityUnavailable();
}

BOOL AcquireServerCredentials(SOCKET hSocket, LPCSTR lpszCertStore, LPCSTR lpszCertName)
{
    return SecurityUnavailable();
}

BOOL StartClientHandshake(SOCKET hSocket)
{
    return SecurityUnavailable();
}

BOOL ServerHandshake(SOCKET hSocket)
{
    return SecurityUnavailable();
}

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

INT SecureRead(SOCKET hSocket, LPVOID lpBuffer, INT cbBuffer)
{
    SecurityUnavailable();
    return INET_ERROR;
}

INT SecureWrite(SOCKET hSocket, LPCVOID lpBuffer, INT cbBuffer)
{
    SecurityUnavailable();
    return INET_ERROR;
}
