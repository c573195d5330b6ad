/*
 * client_sessions.cpp - the sessions this module's client keeps, so that a connection to a
 * server it has met before (its name and port) resumes instead of running a full handshake.
 * The engine offers no other version than a resumed session's, so the key must tell servers
 * of one name apart. They live in the
 * client's credentials (handles of one configuration share them) and in memory only; a session
 * is handed to one new connection and leaves the cache then, since a TLS 1.3 ticket is for a
 * single use; that connection's own session takes its place.
 */
#include "corvtls.h"

#include <string.h>

static ClientSession *FindSession(TlsCredentials *c, const char *target)
{
    for (ClientSession &slot : c->sessions) {
        if (slot.held && lstrcmpiA(slot.target, target) == 0)
            return &slot;
    }
    return nullptr;
}

static void DropSession(ClientSession *slot)
{
    mbedtls_ssl_session_free(&slot->session);
    slot->held = FALSE;
    slot->target[0] = 0;
}

void ResumeClientSession(TlsCredentials *c, const char *target, mbedtls_ssl_context *ssl)
{
    ClientSession *slot = target && *target ? FindSession(c, target) : nullptr;
    if (!slot)
        return;
    /* A session the engine will not take (too old a format, another version) is dropped all
     * the same: the connection runs a full handshake and keeps its own. */
    mbedtls_ssl_set_session(ssl, &slot->session);
    DropSession(slot);
}

void KeepClientSession(TlsCredentials *c, const char *target, const mbedtls_ssl_context *ssl)
{
    if (!target || !*target || strlen(target) >= sizeof(c->sessions[0].target))
        return;
    ClientSession *slot = FindSession(c, target);
    if (!slot) {
        /* A free slot, or the one kept longest ago. */
        slot = &c->sessions[0];
        for (ClientSession &candidate : c->sessions) {
            if (!candidate.held) {
                slot = &candidate;
                break;
            }
            if (candidate.stamp - slot->stamp > 0x80000000u)
                slot = &candidate;
        }
    }
    if (slot->held)
        DropSession(slot);
    mbedtls_ssl_session_init(&slot->session);
    if (mbedtls_ssl_get_session(ssl, &slot->session) != 0) {
        mbedtls_ssl_session_free(&slot->session);
        return;
    }
    lstrcpyA(slot->target, target);
    slot->stamp = GetTickCount();
    slot->held = TRUE;
}

void ForgetClientSessions(TlsCredentials *c)
{
    for (ClientSession &slot : c->sessions) {
        if (slot.held)
            DropSession(&slot);
    }
}
