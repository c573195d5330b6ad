/*
 * module.cpp - the module's entry points: InitSecurityInterfaceA and the function table it
 * returns. Each call is routed by its handle: handles of this module go to its own halves, all
 * others to the platform's security module. Outbound credentials, and so client handshakes, are
 * the platform's unless the settings choose this module's client.
 */
#include "corvtls.h"

#include <corvnet.h>

#include <string.h>

#ifndef SEC_E_WRONG_CREDENTIAL_HANDLE
// Supplied for SDK headers that do not define this status.
#define SEC_E_WRONG_CREDENTIAL_HANDLE _HRESULT_TYPEDEF_(0x80090351)
#endif

// Defined in handles.cpp and not declared in corvtls.h; DllMain is its caller here.
void StartModuleState();

static PSecurityFunctionTableA g_platform; /* the platform's table, or nullptr when it has none */
static BOOL g_platformTried;
static SecurityFunctionTableA g_table;

/* The platform's security module is bound by name, once, on the first request for the table. */
static void LoadPlatform()
{
    TlsLock lock;
    if (g_platformTried)
        return;
    g_platformTried = TRUE;
    static const char *const names[] = {"security.dll", "secur32.dll"};
    for (const char *name : names) {
        HMODULE module = LoadLibraryA(name);
        if (!module)
            continue;
        auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_A>(
            GetProcAddress(module, "InitSecurityInterfaceA"));
        g_platform = init ? init() : nullptr;
        if (g_platform)
            return;
        FreeLibrary(module);
    }
}

/* The settings value that chooses the client half, and the text that names this module's. */
#define SECURITY_CLIENT_VALUE "SecurityClient"
#define OWN_CLIENT_NAME "corvtls"

static BOOL g_ownClient;

BOOL OwnClientChosen()
{
    return g_ownClient;
}

/* Read when a caller asks for the table, as it loads this module. */
static BOOL ReadClientSetting()
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, INET_SETTINGS_KEY, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return FALSE;
    char value[32] = {};
    DWORD type = 0, size = sizeof value - 1;
    LONG status = RegQueryValueExA(key, SECURITY_CLIENT_VALUE, nullptr, &type,
                                   reinterpret_cast<BYTE *>(value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_SZ && lstrcmpiA(value, OWN_CLIENT_NAME) == 0;
}

static bool IsSchannelPackage(const char *package)
{
    return package &&
           (lstrcmpiA(package, UNISP_NAME_A) == 0 || lstrcmpiA(package, SCHANNEL_NAME_A) == 0);
}

/* --- Credentials --------------------------------------------------------------------------- */
static SECURITY_STATUS SEC_ENTRY AcquireCredentials(LPSTR principal, LPSTR package,
                                                    ULONG credentialUse, PVOID logonId,
                                                    PVOID authData, SEC_GET_KEY_FN getKey,
                                                    PVOID getKeyArgument, PCredHandle credential,
                                                    PTimeStamp expiry)
{
    BOOL own = IsSchannelPackage(package) &&
               (credentialUse == SECPKG_CRED_INBOUND ||
                (credentialUse == SECPKG_CRED_OUTBOUND && OwnClientChosen()));
    if (!own) {
        if (!g_platform || !g_platform->AcquireCredentialsHandleA)
            return SEC_E_SECPKG_NOT_FOUND;
        return g_platform->AcquireCredentialsHandleA(principal, package, credentialUse, logonId,
                                                     authData, getKey, getKeyArgument, credential,
                                                     expiry);
    }
    if (!credential)
        return SEC_E_INVALID_HANDLE;
    TlsCredentials *record = nullptr;
    SECURITY_STATUS status = CreateTlsCredentials(static_cast<const SCHANNEL_CRED *>(authData),
                                                  credentialUse == SECPKG_CRED_OUTBOUND, &record);
    if (status != SEC_E_OK)
        return status;
    if (!AddOwnHandle(record, kCredentialsHandle, credential)) {
        ReleaseTlsCredentials(record);
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    if (expiry)
        expiry->QuadPart = 0x7FFFFFFFFFFFFFFFLL;
    return SEC_E_OK;
}

static SECURITY_STATUS SEC_ENTRY FreeCredentials(PCredHandle credential)
{
    if (!IsOwnHandle(credential))
        return g_platform ? g_platform->FreeCredentialHandle(credential) : SEC_E_INVALID_HANDLE;
    auto *record = static_cast<TlsCredentials *>(FindOwnHandle(credential, kCredentialsHandle));
    if (!record)
        return SEC_E_INVALID_HANDLE;
    RemoveOwnHandle(credential);
    ReleaseTlsCredentials(record);
    return SEC_E_OK;
}

/* --- Contexts ------------------------------------------------------------------------------ */
static TlsContext *OwnContext(PCtxtHandle context)
{
    return static_cast<TlsContext *>(FindOwnHandle(context, kContextHandle));
}

/* The handle of a context a first call made. A first call that failed outright leaves no
 * context; one that waits for the rest of a record keeps it, and the next call names it. */
static SECURITY_STATUS HandOutContext(TlsContext *record, SECURITY_STATUS status,
                                      PCtxtHandle newContext, PTimeStamp expiry)
{
    if (!record)
        return status;
    if (FAILED(status) && status != SEC_E_INCOMPLETE_MESSAGE) {
        DeleteTlsContext(record);
        return status;
    }
    if (!AddOwnHandle(record, kContextHandle, newContext)) {
        DeleteTlsContext(record);
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    if (expiry)
        expiry->QuadPart = 0x7FFFFFFFFFFFFFFFLL;
    return status;
}

static SECURITY_STATUS SEC_ENTRY InitializeContext(PCredHandle credential, PCtxtHandle context,
                                                   SEC_CHAR *target, ULONG contextReq,
                                                   ULONG reserved1, ULONG dataRep,
                                                   PSecBufferDesc input, ULONG reserved2,
                                                   PCtxtHandle newContext, PSecBufferDesc output,
                                                   ULONG *contextAttr, PTimeStamp expiry)
{
    if (IsOwnHandle(context)) {
        /* A client's handshake goes on; on a server context this call only produces the
         * shutdown alert. */
        TlsContext *record = OwnContext(context);
        if (!record)
            return SEC_E_INVALID_HANDLE;
        if (newContext && newContext != context)
            *newContext = *context;
        if (IsClientContext(record))
            return InitializeClientContext(nullptr, &record, nullptr, input, contextReq, output,
                                           contextAttr);
        return ContinueTlsContext(record, input, contextReq, output, contextAttr);
    }
    if (IsOwnHandle(credential)) {
        auto *credentials =
            static_cast<TlsCredentials *>(FindOwnHandle(credential, kCredentialsHandle));
        if (!credentials || context)
            return SEC_E_INVALID_HANDLE;
        /* Server credentials cannot start a client handshake. */
        if (!credentials->client)
            return SEC_E_WRONG_CREDENTIAL_HANDLE;
        if (!newContext)
            return SEC_E_INVALID_HANDLE;
        TlsContext *record = nullptr;
        SECURITY_STATUS status = InitializeClientContext(credentials, &record, target, input,
                                                         contextReq, output, contextAttr);
        return HandOutContext(record, status, newContext, expiry);
    }
    if (!g_platform)
        return SEC_E_SECPKG_NOT_FOUND;
    /* The server's name and port are this module's to use: the platform is given the rest. */
    SecBuffer kept[4];
    SecBufferDesc forwarded = {SECBUFFER_VERSION, 0, kept};
    if (input && input->pBuffers && input->cBuffers <= 4) {
        for (ULONG i = 0; i < input->cBuffers; i++) {
            if (input->pBuffers[i].BufferType != SECBUFFER_TARGET_HOST)
                kept[forwarded.cBuffers++] = input->pBuffers[i];
        }
        if (forwarded.cBuffers < input->cBuffers)
            input = forwarded.cBuffers ? &forwarded : nullptr;
    }
    return g_platform->InitializeSecurityContextA(credential, context, target, contextReq,
                                                  reserved1, dataRep, input, reserved2, newContext,
                                                  output, contextAttr, expiry);
}

static SECURITY_STATUS SEC_ENTRY AcceptContext(PCredHandle credential, PCtxtHandle context,
                                               PSecBufferDesc input, ULONG contextReq,
                                               ULONG dataRep, PCtxtHandle newContext,
                                               PSecBufferDesc output, ULONG *contextAttr,
                                               PTimeStamp expiry)
{
    if (IsOwnHandle(context)) {
        TlsContext *record = OwnContext(context);
        if (!record)
            return SEC_E_INVALID_HANDLE;
        if (newContext && newContext != context)
            *newContext = *context;
        return AcceptServerContext(nullptr, &record, input, contextReq, output, contextAttr);
    }
    if (!IsOwnHandle(credential)) {
        if (!g_platform)
            return SEC_E_SECPKG_NOT_FOUND;
        return g_platform->AcceptSecurityContext(credential, context, input, contextReq, dataRep,
                                                 newContext, output, contextAttr, expiry);
    }
    auto *credentials =
        static_cast<TlsCredentials *>(FindOwnHandle(credential, kCredentialsHandle));
    if (!credentials || context)
        return SEC_E_INVALID_HANDLE;
    if (credentials->client)
        return SEC_E_WRONG_CREDENTIAL_HANDLE;
    if (!newContext || !input)
        return SEC_E_INVALID_TOKEN;
    TlsContext *record = nullptr;
    SECURITY_STATUS status =
        AcceptServerContext(credentials, &record, input, contextReq, output, contextAttr);
    return HandOutContext(record, status, newContext, expiry);
}

static SECURITY_STATUS SEC_ENTRY DeleteContext(PCtxtHandle context)
{
    if (!IsOwnHandle(context))
        return g_platform ? g_platform->DeleteSecurityContext(context) : SEC_E_INVALID_HANDLE;
    TlsContext *record = OwnContext(context);
    if (!record)
        return SEC_E_INVALID_HANDLE;
    RemoveOwnHandle(context);
    DeleteTlsContext(record);
    return SEC_E_OK;
}

static SECURITY_STATUS SEC_ENTRY ApplyControl(PCtxtHandle context, PSecBufferDesc input)
{
    if (!IsOwnHandle(context))
        return g_platform ? g_platform->ApplyControlToken(context, input) : SEC_E_INVALID_HANDLE;
    TlsContext *record = OwnContext(context);
    return record ? ApplyTlsControlToken(record, input) : SEC_E_INVALID_HANDLE;
}

static SECURITY_STATUS SEC_ENTRY QueryContext(PCtxtHandle context, ULONG attribute, void *buffer)
{
    if (!IsOwnHandle(context))
        return g_platform ? g_platform->QueryContextAttributesA(context, attribute, buffer)
                          : SEC_E_INVALID_HANDLE;
    TlsContext *record = OwnContext(context);
    return record ? QueryTlsContext(record, attribute, buffer) : SEC_E_INVALID_HANDLE;
}

static SECURITY_STATUS SEC_ENTRY FreeBuffer(void *buffer)
{
    if (FreeOwnContextBuffer(buffer))
        return SEC_E_OK;
    return g_platform ? g_platform->FreeContextBuffer(buffer) : SEC_E_INVALID_HANDLE;
}

static SECURITY_STATUS SEC_ENTRY Encrypt(PCtxtHandle context, ULONG qop, PSecBufferDesc message,
                                         ULONG sequence)
{
    if (!IsOwnHandle(context))
        return g_platform ? g_platform->EncryptMessage(context, qop, message, sequence)
                          : SEC_E_INVALID_HANDLE;
    TlsContext *record = OwnContext(context);
    return record ? EncryptTlsMessage(record, message) : SEC_E_INVALID_HANDLE;
}

static SECURITY_STATUS SEC_ENTRY Decrypt(PCtxtHandle context, PSecBufferDesc message,
                                         ULONG sequence, ULONG *qop)
{
    if (!IsOwnHandle(context))
        return g_platform ? g_platform->DecryptMessage(context, message, sequence, qop)
                          : SEC_E_INVALID_HANDLE;
    TlsContext *record = OwnContext(context);
    if (!record)
        return SEC_E_INVALID_HANDLE;
    if (qop)
        *qop = 0;
    return DecryptTlsMessage(record, message);
}

/* --- The platform's other entries, kept away from this module's handles ------------------
 * Each takes one handle first (h): one of this module's, or a platform without the entry,
 * answers SEC_E_UNSUPPORTED_FUNCTION; any other goes to the platform unchanged. The entry's
 * name in the table, its parameters and the arguments passed on. */
#define PLATFORM_ONLY_ENTRIES(X)                                                                   \
    X(QueryCredentialsAttributesA, (PCredHandle h, ULONG attribute, void *buffer),                 \
      (h, attribute, buffer))                                                                      \
    X(CompleteAuthToken, (PCtxtHandle h, PSecBufferDesc token), (h, token))                        \
    X(ImpersonateSecurityContext, (PCtxtHandle h), (h))                                            \
    X(RevertSecurityContext, (PCtxtHandle h), (h))                                                 \
    X(MakeSignature, (PCtxtHandle h, ULONG qop, PSecBufferDesc message, ULONG sequence),           \
      (h, qop, message, sequence))                                                                 \
    X(VerifySignature, (PCtxtHandle h, PSecBufferDesc message, ULONG sequence, ULONG * qop),       \
      (h, message, sequence, qop))                                                                 \
    X(ExportSecurityContext, (PCtxtHandle h, ULONG flags, PSecBuffer packed, void **token),        \
      (h, flags, packed, token))                                                                   \
    X(AddCredentialsA,                                                                             \
      (PCredHandle h, SEC_CHAR * principal, SEC_CHAR * package, ULONG credentialUse,               \
       void *authData, SEC_GET_KEY_FN getKey, void *getKeyArgument, PTimeStamp expiry),            \
      (h, principal, package, credentialUse, authData, getKey, getKeyArgument, expiry))            \
    X(QuerySecurityContextToken, (PCtxtHandle h, HANDLE * token), (h, token))                      \
    X(SetContextAttributesA, (PCtxtHandle h, ULONG attribute, void *buffer, ULONG size),           \
      (h, attribute, buffer, size))                                                                \
    X(SetCredentialsAttributesA, (PCredHandle h, ULONG attribute, void *buffer, ULONG size),       \
      (h, attribute, buffer, size))

#define X(entry, params, args)                                                                     \
    static SECURITY_STATUS SEC_ENTRY PlatformOnly_##entry params                                   \
    {                                                                                              \
        if (IsOwnHandle(h) || !g_platform || !g_platform->entry)                                   \
            return SEC_E_UNSUPPORTED_FUNCTION;                                                     \
        return g_platform->entry args;                                                             \
    }
PLATFORM_ONLY_ENTRIES(X)
#undef X

static void BuildTable()
{
    SecurityFunctionTableA &t = g_table;
    t.dwVersion = SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION_4;
    /* Entries that take no handle are the platform's own. */
    if (g_platform) {
        t.EnumerateSecurityPackagesA = g_platform->EnumerateSecurityPackagesA;
        t.QuerySecurityPackageInfoA = g_platform->QuerySecurityPackageInfoA;
        t.ImportSecurityContextA = g_platform->ImportSecurityContextA;
    }
    /* The entries that serve this module's handles. */
    t.AcquireCredentialsHandleA = AcquireCredentials;
    t.FreeCredentialHandle = FreeCredentials;
    t.InitializeSecurityContextA = InitializeContext;
    t.AcceptSecurityContext = AcceptContext;
    t.DeleteSecurityContext = DeleteContext;
    t.ApplyControlToken = ApplyControl;
    t.QueryContextAttributesA = QueryContext;
    t.FreeContextBuffer = FreeBuffer;
    t.EncryptMessage = Encrypt;
    t.DecryptMessage = Decrypt;
#define X(entry, params, args) t.entry = PlatformOnly_##entry;
    PLATFORM_ONLY_ENTRIES(X)
#undef X
}

extern "C" PSecurityFunctionTableA WINAPI InitSecurityInterfaceA(void)
{
    LoadPlatform();
    BOOL ownClient = ReadClientSetting();
    TlsLock lock;
    g_ownClient = ownClient;
    if (!g_table.dwVersion)
        BuildTable();
    return &g_table;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        // The module keeps nothing per thread, so it can do without the thread notifications.
        DisableThreadLibraryCalls(instance);
        // Creates the locks and the heap before any export can run; InitSecurityInterfaceA enters
        // one of those locks straight away.
        StartModuleState();
    }
    return TRUE;
}
