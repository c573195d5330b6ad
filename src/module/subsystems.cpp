/*
 * subsystems.cpp - the steps the subsystems above the core take when the core attaches,
 * detaches, shuts down for the last time and tears a released record down: the one place
 * that names them all, so that the core itself includes nothing from above it.
 */
#include "connect/connect.h"
#include "events/events.h"
#include "proxy/proxy.h"
#include "secure/secure.h"

static VOID AttachEvents(HINSTANCE hModule)
{
    RegisterEventWindowClass(hModule);
}

/* The handle's notification window and its own hidden window. */
static VOID ReleaseRecordEvents(SocketRecord *record)
{
    DetachRecordWindow(record);
    DestroyOwnWindow(record);
}

/* The events of a handle in an event-driven handshake go to the handshake; otherwise the
 * secure channel looks at them while records wait for room in the socket. */
static BOOL TakeSecureNotification(SOCKET hSocket, SocketRecord *record, WORD wEvent, WORD wError)
{
    if (HasRecordFlag(record, RECORD_HANDSHAKING))
        return TakeHandshakeNotification(hSocket, record, wEvent, wError);
    return TakeOutputNotification(hSocket, record, wEvent);
}

static VOID AttachSecurity(HINSTANCE)
{
    SetSecureNotificationHook(TakeSecureNotification);
}

/* A handshake's timer, the close-notify and the context of a secure handle, then its secure
 * state. */
static VOID ReleaseRecordSecurity(SocketRecord *record)
{
    EndRecordHandshake(record);
    if (record->options & INET_OPTION_SECURE)
        CloseSecureRecord(record);
    FreeSecureState(record);
}

/* What the secure channel keeps between handles: shared server credentials, clean
 * certificate verdicts. */
static VOID ForgetSecureCaches()
{
    ForgetSharedCredentials();
    ForgetCertificateVerdicts();
}

/* An event-driven connect's addresses still to try, and its exchange with a proxy. */
static VOID ReleaseRecordConnect(SocketRecord *record)
{
    ReleasePendingConnect(record);
    ReleaseProxyTunnel(record);
}

const SubsystemSteps kSubsystems[] = {
    {nullptr, nullptr, nullptr, ReleaseRecordConnect, nullptr, nullptr},
    {AttachProxies, DetachProxies, nullptr, nullptr, nullptr, ForgetThreadProxy},
    {AttachEvents, RestoreEventWindows, RestoreEventWindows, ReleaseRecordEvents, nullptr, nullptr},
    {AttachSecurity, UnloadSecurityProvider, nullptr, ReleaseRecordSecurity, ForgetSecureCaches,
     nullptr},
};
const UINT kSubsystemCount = sizeof(kSubsystems) / sizeof(kSubsystems[0]);
