/*
 * secure_channel.cpp - the secure channel's entry points used by the rest of the library.
 * The security provider is not bound on this build yet: asking for it fails cleanly.
 */
#include "core/internal.h"

BOOL LoadSecurityProvider()
{
    InetSetLastError(LN_ERROR_SECURITY_NOT_INITIALIZED);
    return FALSE;
}

VOID UnloadSecurityProvider() {}

VOID SendCloseNotify(SOCKET hSocket) {}

VOID ReleaseSecurityContext(SOCKET hSocket) {}
