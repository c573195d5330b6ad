/*
 * verdict_cache.cpp - clean certificate verdicts remembered for a short time, so that a
 * repeat connect to the same host skips building the chain (3 to 5 ms of a handshake).
 *
 * Only a verdict without any fault is kept: a certificate that chained to a trusted root,
 * named the host and was within its dates. Any other verdict is worked out afresh on every
 * check, so no fault, and no fault the credentials' opt-ins would accept, is ever answered
 * from here. An entry is found by the certificate's exact bytes and the host name (kept in
 * the slot itself, so that keeping one never allocates; a certificate or name too long for a
 * slot is not kept), lives
 * CERTIFICATE_VERDICT_SECONDS, and is used only while the certificate is still within its
 * dates. A change below the certificate stores' registry keys (of the user, of the machine,
 * and of their policies) drops every entry: a root added or taken away is seen before the next
 * check. Where those keys cannot be watched, nothing is kept.
 */
#include "secure/secure.h"
#include <string.h>

/* How long a clean verdict is kept, at most. */
#define CERTIFICATE_VERDICT_SECONDS 60
#define VERDICT_SLOTS 16
#define VERDICT_CERTIFICATE_LIMIT 4096 /* a leaf is 1 to 2 KiB */
#define VERDICT_HOST_LIMIT 256         /* a DNS name has at most 253 characters */
#define WATCHED_KEYS 4

struct CleanVerdict {
    DWORD taken; /* GetTickCount when the chain was built; 0: the slot is free */
    DWORD cbCertificate;
    WCHAR host[VERDICT_HOST_LIMIT];
    BYTE certificate[VERDICT_CERTIFICATE_LIMIT];
};

/* The slots and the registry watch, under the library lock. */
static CleanVerdict g_verdicts[VERDICT_SLOTS];
static HKEY g_watchedKeys[WATCHED_KEYS];
static HANDLE g_watchEvents[WATCHED_KEYS];
static BOOL g_watching;

/* Where the platform keeps the trusted roots it builds chains to: the subtrees watched. */
static const struct {
    HKEY root;
    LPCSTR path;
} kTrustKeys[WATCHED_KEYS] = {
    {HKEY_CURRENT_USER, "Software\\Microsoft\\SystemCertificates"},
    {HKEY_LOCAL_MACHINE, "Software\\Microsoft\\SystemCertificates"},
    {HKEY_CURRENT_USER, "Software\\Policies\\Microsoft\\SystemCertificates"},
    {HKEY_LOCAL_MACHINE, "Software\\Policies\\Microsoft\\SystemCertificates"},
};

static VOID FreeVerdict(CleanVerdict *verdict)
{
    verdict->taken = 0;
}

static VOID StopWatching()
{
    for (int i = 0; i < WATCHED_KEYS; i++) {
        if (g_watchedKeys[i])
            RegCloseKey(g_watchedKeys[i]);
        if (g_watchEvents[i])
            CloseHandle(g_watchEvents[i]);
        g_watchedKeys[i] = nullptr;
        g_watchEvents[i] = nullptr;
    }
    g_watching = FALSE;
}

/* Asks for the next change below a watched key; FALSE when it cannot be watched. */
static BOOL ArmWatch(int i)
{
    return RegNotifyChangeKeyValue(g_watchedKeys[i], TRUE,
                                   REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                   g_watchEvents[i], TRUE) == ERROR_SUCCESS;
}

/* Whether the key of the path exists (one that did not when the watch began is looked for
 * again at every check: it can only appear by a change). */
static BOOL KeyExists(int i)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(kTrustKeys[i].root, kTrustKeys[i].path, 0, KEY_NOTIFY, &key) != ERROR_SUCCESS)
        return FALSE;
    RegCloseKey(key);
    return TRUE;
}

/* Watches every key of the stores that exists; notes those that do not. */
static BOOL StartWatching()
{
    for (int i = 0; i < WATCHED_KEYS; i++) {
        LONG opened =
            RegOpenKeyExA(kTrustKeys[i].root, kTrustKeys[i].path, 0, KEY_NOTIFY, &g_watchedKeys[i]);
        if (opened == ERROR_FILE_NOT_FOUND) {
            g_watchedKeys[i] = nullptr;
            continue;
        }
        g_watchEvents[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (opened != ERROR_SUCCESS || !g_watchEvents[i] || !ArmWatch(i)) {
            if (opened != ERROR_SUCCESS)
                g_watchedKeys[i] = nullptr;
            StopWatching();
            return FALSE;
        }
    }
    g_watching = TRUE;
    return TRUE;
}

/* Whether nothing changed below the watched keys and no absent key appeared. Lock held. */
static BOOL NothingChanged()
{
    for (int i = 0; i < WATCHED_KEYS; i++) {
        if (g_watchedKeys[i] ? WaitForSingleObject(g_watchEvents[i], 0) != WAIT_TIMEOUT
                             : KeyExists(i))
            return FALSE;
    }
    return TRUE;
}

/* Whether the stores are as they were when the entries were taken; when they changed, every
 * entry is dropped and the watch ends (the next entry kept starts it afresh, on the keys as
 * they are then). Lock held. */
static BOOL StoresUnchanged()
{
    if (g_watching && NothingChanged())
        return TRUE;
    for (CleanVerdict &verdict : g_verdicts)
        FreeVerdict(&verdict);
    StopWatching();
    return FALSE;
}

/* Whether the certificate is within its dates now. */
static BOOL WithinDates(PCCERT_CONTEXT lpCertificate)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const CERT_INFO *info = lpCertificate->pCertInfo;
    return CompareFileTime(&now, &info->NotBefore) >= 0 &&
           CompareFileTime(&now, &info->NotAfter) <= 0;
}

static BOOL SameEntry(const CleanVerdict &verdict, PCCERT_CONTEXT lpCertificate, LPCWSTR lpszHost)
{
    return verdict.taken && verdict.cbCertificate == lpCertificate->cbCertEncoded &&
           memcmp(verdict.certificate, lpCertificate->pbCertEncoded,
                  lpCertificate->cbCertEncoded) == 0 &&
           lstrcmpiW(verdict.host, lpszHost) == 0;
}

BOOL RecallCleanVerdict(PCCERT_CONTEXT lpCertificate, LPCWSTR lpszHost)
{
    LibraryLock lock;
    if (!StoresUnchanged())
        return FALSE;
    DWORD now = GetTickCount();
    for (CleanVerdict &verdict : g_verdicts) {
        if (verdict.taken && now - verdict.taken >= CERTIFICATE_VERDICT_SECONDS * 1000)
            FreeVerdict(&verdict);
        if (SameEntry(verdict, lpCertificate, lpszHost))
            return WithinDates(lpCertificate);
    }
    return FALSE;
}

VOID RememberCleanVerdict(PCCERT_CONTEXT lpCertificate, LPCWSTR lpszHost)
{
    INT hostLength = lstrlenW(lpszHost);
    if (hostLength >= VERDICT_HOST_LIMIT ||
        lpCertificate->cbCertEncoded > VERDICT_CERTIFICATE_LIMIT)
        return;
    LibraryLock lock;
    if (!g_watching && !StartWatching())
        return;
    /* The same entry again, a free slot, or the oldest. */
    CleanVerdict *slot = &g_verdicts[0];
    DWORD now = GetTickCount();
    for (CleanVerdict &verdict : g_verdicts) {
        if (SameEntry(verdict, lpCertificate, lpszHost) || !verdict.taken) {
            slot = &verdict;
            break;
        }
        if (now - verdict.taken > now - slot->taken)
            slot = &verdict;
    }
    CopyMemory(slot->host, lpszHost, (hostLength + 1) * sizeof(WCHAR));
    CopyMemory(slot->certificate, lpCertificate->pbCertEncoded, lpCertificate->cbCertEncoded);
    slot->cbCertificate = lpCertificate->cbCertEncoded;
    slot->taken = now ? now : 1;
}

VOID ForgetCertificateVerdicts()
{
    LibraryLock lock;
    for (CleanVerdict &verdict : g_verdicts)
        FreeVerdict(&verdict);
    StopWatching();
}
