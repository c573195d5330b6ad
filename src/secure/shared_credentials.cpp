/*
 * shared_credentials.cpp - platform credentials acquired once per side and configuration and
 * shared, counted, by every handle that connects or accepts with it.
 *
 * A server's credentials come from a certificate store (for a PFX file, an import of the
 * file) and the key it holds: the platform keeps memory for each import for the life of the
 * process, so acquiring them afresh for every accepted connection made a server grow with
 * every client. A client's are shared too: a platform that caches sessions resumes one only
 * for the credentials handle that made it. The configuration is the side and the credentials
 * record's protocols, options, store, certificate name and password (a connect without a
 * record has a configuration of its own); a handle that takes an entry holds a reference to
 * it until its context is given back. An entry nobody holds stays for the next handle, until
 * a new configuration needs its slot or the library's last start ends.
 */
#include "secure/secure.h"

#define SHARED_CREDENTIAL_SLOTS 8

struct SharedCredentials {
    LONG references; /* handles holding it; the table itself holds none */
    DWORD lastTaken; /* GetTickCount of the last take, to choose an entry to drop */
    BOOL server;
    DWORD protocol;
    DWORD options;
    LPSTR store; /* copies on the library heap; the password is compared, never shown */
    LPSTR name;
    LPSTR password;
    CredHandle handle;
};

static SharedCredentials *g_shared[SHARED_CREDENTIAL_SLOTS];

static BOOL SameText(LPCSTR a, LPCSTR b)
{
    return lstrcmpA(a ? a : "", b ? b : "") == 0;
}

/* The configuration of a handle without a credentials record. */
static const SECURITYCREDENTIALSA kNoRecord = {sizeof(SECURITYCREDENTIALSA)};

static BOOL SameConfiguration(const SharedCredentials *entry, const SECURITYCREDENTIALSA *c,
                              BOOL bServer)
{
    return entry->server == bServer && entry->protocol == c->dwProtocol &&
           entry->options == c->dwOptions && SameText(entry->store, c->lpszCertStore) &&
           SameText(entry->name, c->lpszCertName) && SameText(entry->password, c->lpszPassword);
}

static LPSTR CopyText(LPCSTR text)
{
    LPCSTR from = text ? text : "";
    LPSTR copy = static_cast<LPSTR>(LibAlloc(static_cast<SIZE_T>(lstrlenA(from)) + 1));
    if (copy)
        lstrcpyA(copy, from);
    return copy;
}

/* Frees an entry nobody holds, with its credentials handle when it owns one. Outside the
 * lock. */
static VOID FreeEntry(SharedCredentials *entry, BOOL bFreeHandle)
{
    if (bFreeHandle && g_security.state == SECURITY_READY)
        g_security.table.FreeCredentialsHandle(&entry->handle);
    if (entry->password)
        SecureZeroMemory(entry->password, static_cast<SIZE_T>(lstrlenA(entry->password)));
    LibFree(entry->store);
    LibFree(entry->name);
    LibFree(entry->password);
    LibFree(entry);
}

BOOL TakeSharedCredentials(SecureState *secure, BOOL bServer)
{
    const SECURITYCREDENTIALSA *c = secure->credentialsCopy ? secure->credentialsCopy : &kNoRecord;
    LibraryLock lock;
    for (SharedCredentials *entry : g_shared)
        if (entry && SameConfiguration(entry, c, bServer)) {
            entry->references++;
            entry->lastTaken = GetTickCount();
            secure->credentials = entry->handle;
            secure->sharedCredentials = entry;
            return TRUE;
        }
    return FALSE;
}

BOOL ShareCredentials(SecureState *secure, BOOL bServer)
{
    const SECURITYCREDENTIALSA *c = secure->credentialsCopy ? secure->credentialsCopy : &kNoRecord;
    if (secure->sharedCredentials)
        return TRUE;
    SharedCredentials *entry = static_cast<SharedCredentials *>(LibAlloc(sizeof(*entry)));
    if (!entry) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return FALSE;
    }
    entry->server = bServer;
    entry->protocol = c->dwProtocol;
    entry->options = c->dwOptions;
    entry->store = CopyText(c->lpszCertStore);
    entry->name = CopyText(c->lpszCertName);
    entry->password = CopyText(c->lpszPassword);
    if (!entry->store || !entry->name || !entry->password) {
        FreeEntry(entry, FALSE);
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return FALSE;
    }
    entry->handle = secure->credentials;
    entry->references = 1;
    entry->lastTaken = GetTickCount();
    SharedCredentials *dropped = nullptr;
    {
        LibraryLock lock;
        /* A free slot, else the one least lately taken that nobody holds. */
        int slot = -1;
        for (int i = 0; i < SHARED_CREDENTIAL_SLOTS && slot < 0; i++)
            if (!g_shared[i])
                slot = i;
        DWORD now = entry->lastTaken;
        BOOL full = slot < 0;
        for (int i = 0; full && i < SHARED_CREDENTIAL_SLOTS; i++)
            if (g_shared[i]->references == 0 &&
                (slot < 0 || now - g_shared[i]->lastTaken > now - g_shared[slot]->lastTaken))
                slot = i;
        if (slot >= 0) {
            dropped = g_shared[slot];
            g_shared[slot] = entry;
            secure->sharedCredentials = entry;
        }
    }
    if (dropped)
        FreeEntry(dropped, TRUE);
    /* Every slot is held: the handle keeps its credentials to itself. */
    if (!secure->sharedCredentials)
        FreeEntry(entry, FALSE);
    return TRUE;
}

VOID DropSharedCredentials(SecureState *secure)
{
    if (!secure->sharedCredentials)
        return;
    {
        LibraryLock lock;
        secure->sharedCredentials->references--;
    }
    secure->sharedCredentials = nullptr;
    ZeroMemory(&secure->credentials, sizeof(secure->credentials));
}

VOID ForgetSharedCredentials()
{
    SharedCredentials *entries[SHARED_CREDENTIAL_SLOTS] = {};
    {
        LibraryLock lock;
        /* An entry a handle still holds stays with it. */
        for (int i = 0; i < SHARED_CREDENTIAL_SLOTS; i++)
            if (g_shared[i] && g_shared[i]->references == 0) {
                entries[i] = g_shared[i];
                g_shared[i] = nullptr;
            }
    }
    for (SharedCredentials *entry : entries)
        if (entry)
            FreeEntry(entry, TRUE);
}
