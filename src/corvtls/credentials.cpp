/*
 * credentials.cpp - credentials of either side: the certificate from the CryptoAPI context the
 * caller chose (a client may have none), its private key (a copy when the key may be exported,
 * CryptoAPI signing otherwise) and the mbedTLS configuration every context made with them
 * shares.
 */
#include "corvtls.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>
#include <psa/crypto.h>
#include <string.h>

#ifndef CALG_ECDH_EPHEM
#define CALG_ECDH_EPHEM 0xAE06
#endif

/* TLS 1.3 suites first: mbedTLS picks the first it shares with the client for each version. */
const SuiteInfo kSuites[] = {
    {MBEDTLS_TLS1_3_AES_256_GCM_SHA384, TRUE, CALG_AES_256, 256, CALG_SHA_384, 384, 0},
    {MBEDTLS_TLS1_3_AES_128_GCM_SHA256, TRUE, CALG_AES_128, 128, CALG_SHA_256, 256, 0},
    {MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256, TRUE, 0, 256, CALG_SHA_256, 256, 0},
    {MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, FALSE, CALG_AES_256, 256, CALG_SHA_384, 384, 8},
    {MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, FALSE, CALG_AES_128, 128, CALG_SHA_256, 256, 8},
    {MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, FALSE, 0, 256, CALG_SHA_256, 256, 0},
};
const size_t kSuiteCount = sizeof(kSuites) / sizeof(kSuites[0]);

const SuiteInfo *FindSuite(int id)
{
    for (const SuiteInfo &suite : kSuites) {
        if (suite.id == id)
            return &suite;
    }
    return nullptr;
}

/* --- The engine ---------------------------------------------------------------------------- */
static mbedtls_entropy_context g_entropy;
static mbedtls_ctr_drbg_context g_drbg;
static int g_engineState; /* 0 not started, 1 running, -1 failed */

BOOL StartTlsEngine()
{
    if (g_engineState == 0) {
        static const unsigned char personal[] = "corvtls server";
        mbedtls_entropy_init(&g_entropy);
        mbedtls_ctr_drbg_init(&g_drbg);
        bool ok = psa_crypto_init() == PSA_SUCCESS &&
                  mbedtls_ctr_drbg_seed(&g_drbg, mbedtls_entropy_func, &g_entropy, personal,
                                        sizeof personal - 1) == 0;
        g_engineState = ok ? 1 : -1;
    }
    return g_engineState == 1;
}

int TlsRandom(void *, unsigned char *output, size_t length)
{
    return mbedtls_ctr_drbg_random(&g_drbg, output, length);
}

/* --- Protocol versions --------------------------------------------------------------------- */
BOOL ProtocolVersionRange(DWORD enabledProtocols, BOOL client, BOOL keyCanSignPss,
                          mbedtls_ssl_protocol_version *minVersion,
                          mbedtls_ssl_protocol_version *maxVersion)
{
    /* A server serves TLS 1.0 and 1.1 by TLS 1.2, the oldest version this module speaks:
     * callers that name "TLS" by its first version still get a connection. A client offers
     * only what the caller named, so one that names older versions alone gets none. */
    DWORD twelve = client ? SP_PROT_TLS1_2_CLIENT
                          : SP_PROT_TLS1_0_SERVER | SP_PROT_TLS1_1_SERVER | SP_PROT_TLS1_2_SERVER;
    DWORD newest = client ? SP_PROT_TLS1_3_CLIENT : SP_PROT_TLS1_3_SERVER;
    BOOL want12, want13;
    if (enabledProtocols == 0) {
        want12 = TRUE;
        want13 = keyCanSignPss;
    } else {
        want12 = (enabledProtocols & twelve) != 0;
        /* TLS 1.3 signs with RSA-PSS, which a key held by CryptoAPI cannot do. */
        want13 = keyCanSignPss && (enabledProtocols & newest) != 0;
    }
    if (!want12 && !want13)
        return FALSE;
    *minVersion = want12 ? MBEDTLS_SSL_VERSION_TLS1_2 : MBEDTLS_SSL_VERSION_TLS1_3;
    *maxVersion = want13 ? MBEDTLS_SSL_VERSION_TLS1_3 : MBEDTLS_SSL_VERSION_TLS1_2;
    return TRUE;
}

/* --- The private key ----------------------------------------------------------------------- */
static void ReverseBytes(BYTE *data, size_t size)
{
    for (size_t i = 0, j = size; i + 1 < j; i++, j--) {
        BYTE t = data[i];
        data[i] = data[j - 1];
        data[j - 1] = t;
    }
}

/* A little-endian field of the key blob as the big-endian number mbedTLS reads. */
static const BYTE *BigEndianCopy(const BYTE *source, size_t size, BYTE *target)
{
    memcpy(target, source, size);
    ReverseBytes(target, size);
    return source + size;
}

/* A copy of the key inside mbedTLS, when CryptoAPI lets it out. A PRIVATEKEYBLOB holds the
 * modulus, both primes, both exponents, the coefficient and the private exponent, little-endian;
 * only the modulus, the primes and the public exponent are taken, the rest is worked out again
 * (the private exponent that Wine's import of a PFX puts there belongs to the primes for some
 * keys only). */
static BOOL ExportRsaKey(HCRYPTPROV provider, DWORD keySpec, mbedtls_pk_context *pk)
{
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(provider, keySpec, &key))
        return FALSE;
    DWORD size = 0;
    BYTE *blob = nullptr;
    BOOL exported = CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size) &&
                    (blob = static_cast<BYTE *>(ModuleAlloc(size))) != nullptr &&
                    CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob, &size);
    CryptDestroyKey(key);
    BOOL ok = FALSE;
    const size_t headerSize = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
    if (exported && size >= headerSize) {
        const auto *rsaKey = reinterpret_cast<const RSAPUBKEY *>(blob + sizeof(BLOBHEADER));
        size_t n = rsaKey->bitlen / 8, h = rsaKey->bitlen / 16;
        BYTE *numbers = static_cast<BYTE *>(ModuleAlloc(n + 2 * h));
        if (rsaKey->magic == 0x32415352 && rsaKey->bitlen % 16 == 0 && numbers &&
            size >= headerSize + 2 * n + 5 * h) {
            BYTE *modulus = numbers, *p = modulus + n, *q = p + h;
            const BYTE *at = blob + headerSize;
            at = BigEndianCopy(at, n, modulus);
            at = BigEndianCopy(at, h, p);
            BigEndianCopy(at, h, q);
            BYTE exponent[4] = {BYTE(rsaKey->pubexp >> 24), BYTE(rsaKey->pubexp >> 16),
                                BYTE(rsaKey->pubexp >> 8), BYTE(rsaKey->pubexp)};
            ok = mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) == 0 &&
                 mbedtls_rsa_import_raw(mbedtls_pk_rsa(*pk), modulus, n, p, h, q, h, nullptr, 0,
                                        exponent, sizeof exponent) == 0 &&
                 mbedtls_rsa_complete(mbedtls_pk_rsa(*pk)) == 0;
            SecureZeroMemory(numbers, n + 2 * h);
        }
        ModuleFree(numbers);
    }
    if (blob) {
        SecureZeroMemory(blob, size);
        ModuleFree(blob);
    }
    return ok;
}

/* PKCS #1 v1.5 signatures made by CryptoAPI: it takes the hash value as given and returns the
 * signature least significant byte first. */
static int CryptoApiSign(void *context, mbedtls_f_rng_t *, void *, mbedtls_md_type_t md,
                         unsigned int hashSize, const unsigned char *hash, unsigned char *signature)
{
    const auto *key = static_cast<const CryptoApiKey *>(context);
    ALG_ID algorithm = 0;
    HCRYPTPROV provider = key->sha2;
    switch (md) {
    case MBEDTLS_MD_SHA1: algorithm = CALG_SHA1; break;
    case MBEDTLS_MD_SHA256: algorithm = CALG_SHA_256; break;
    case MBEDTLS_MD_SHA384: algorithm = CALG_SHA_384; break;
    case MBEDTLS_MD_SHA512: algorithm = CALG_SHA_512; break;
    default: return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    }
    if (algorithm == CALG_SHA1 && !provider)
        provider = key->legacy;
    if (!provider)
        return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    HCRYPTHASH hashObject = 0;
    DWORD size = static_cast<DWORD>(key->modulusSize);
    BOOL ok = CryptCreateHash(provider, algorithm, 0, 0, &hashObject) &&
              CryptSetHashParam(hashObject, HP_HASHVAL, hash, 0) &&
              CryptSignHashA(hashObject, key->keySpec, nullptr, 0, signature, &size);
    if (hashObject)
        CryptDestroyHash(hashObject);
    (void)hashSize;
    if (!ok || size != key->modulusSize)
        return MBEDTLS_ERR_RSA_PRIVATE_FAILED;
    ReverseBytes(signature, size);
    return 0;
}

/* RSA key exchange is not offered, so nothing is ever decrypted with the key. */
static int CryptoApiDecrypt(void *, size_t *, const unsigned char *, unsigned char *, size_t)
{
    return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
}

static size_t CryptoApiKeySize(void *context)
{
    return static_cast<const CryptoApiKey *>(context)->modulusSize;
}

/* The container of the certificate's key opened again with the AES provider, which signs
 * SHA-2 hashes (the handle the certificate gives may offer SHA-1 only). */
static HCRYPTPROV OpenSha2Provider(PCCERT_CONTEXT certificate, HCRYPTPROV legacy)
{
    char container[512];
    DWORD size = sizeof container;
    if (!CryptGetProvParam(legacy, PP_CONTAINER, reinterpret_cast<BYTE *>(container), &size, 0))
        return 0;
    DWORD flags = CRYPT_SILENT;
    DWORD infoSize = 0;
    if (CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                          &infoSize)) {
        auto *info = static_cast<CRYPT_KEY_PROV_INFO *>(ModuleAlloc(infoSize));
        if (info && CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, info,
                                                      &infoSize))
            flags |= info->dwFlags & CRYPT_MACHINE_KEYSET;
        ModuleFree(info);
    }
    HCRYPTPROV sha2 = 0;
    if (!CryptAcquireContextA(&sha2, container, nullptr, PROV_RSA_AES, flags))
        return 0;
    return sha2;
}

static void CloseCryptoApiKey(CryptoApiKey *key)
{
    if (key->sha2)
        CryptReleaseContext(key->sha2, 0);
    if (key->legacy)
        CryptReleaseContext(key->legacy, 0);
    key->sha2 = key->legacy = 0;
}

/* Whether the key makes a signature the certificate's public key verifies. */
static BOOL KeySigns(TlsCredentials *c, mbedtls_pk_context *key)
{
    unsigned char hash[32];
    unsigned char signature[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
    size_t size = 0;
    mbedtls_sha256(c->certificate.raw.p, c->certificate.raw.len, hash, 0);
    return mbedtls_pk_sign(key, MBEDTLS_MD_SHA256, hash, sizeof hash, signature, sizeof signature,
                           &size, TlsRandom, nullptr) == 0 &&
           mbedtls_pk_verify(&c->certificate.pk, MBEDTLS_MD_SHA256, hash, sizeof hash, signature,
                             size) == 0;
}

/* The certificate's private key, as an mbedTLS key. The status tells why there is none. */
static SECURITY_STATUS LoadPrivateKey(PCCERT_CONTEXT certificate, TlsCredentials *c)
{
    HCRYPTPROV provider = 0;
    DWORD keySpec = 0;
    BOOL release = FALSE;
    /* A key imported without persisting it is found only as the context's own (cached)
     * handle; one named by the certificate's provider info is opened and cached the same way. */
    if (!CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_CACHE_FLAG, nullptr,
                                           &provider, &keySpec, &release))
        return SEC_E_NO_CREDENTIALS;
    /* Some providers report a key spec of the newer key store for a CryptoAPI container. */
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE)
        keySpec = AT_KEYEXCHANGE;
    BOOL exported = ExportRsaKey(provider, keySpec, &c->key);
    if (!exported) {
        mbedtls_pk_free(&c->key);
        mbedtls_pk_init(&c->key);
    }
    /* CryptoAPI signs too: everything for a key it will not give out, and for one it did the
     * PKCS #1 v1.5 signatures of TLS 1.2, as it always signed them (a TLS 1.3 handshake,
     * signed by the engine, costs the server about twice a TLS 1.2 one here). A handle the
     * certificate keeps for itself is duplicated by reference counting. */
    CryptoApiKey &key = c->cryptoKey;
    BOOL held = release || CryptContextAddRef(provider, nullptr, 0);
    if (held) {
        key.legacy = provider;
        key.keySpec = keySpec;
        key.sha2 = OpenSha2Provider(certificate, provider);
        key.modulusSize = mbedtls_pk_get_len(&c->certificate.pk);
        mbedtls_pk_context *signer = exported ? &c->cryptoApiKey : &c->key;
        if (mbedtls_pk_setup_rsa_alt(signer, &key, CryptoApiDecrypt, CryptoApiSign,
                                     CryptoApiKeySize) != 0) {
            CloseCryptoApiKey(&key);
            held = FALSE;
        }
    }
    if (exported) {
        c->cryptoApiSigns = held && KeySigns(c, &c->cryptoApiKey);
        return SEC_E_OK;
    }
    if (!held)
        return SEC_E_NO_CREDENTIALS;
    c->keyInCryptoApi = TRUE;
    return SEC_E_OK;
}

/* Keys of different imports may share one container, so the key found must be shown to be
 * the certificate's: a signature it makes has to verify with the certificate's public key. */
static BOOL KeyMatchesCertificate(TlsCredentials *c)
{
    return KeySigns(c, &c->key);
}

/* The TLS 1.2 handshakes of a key the engine holds sign through CryptoAPI when it can; TLS 1.3
 * needs the engine's own RSA-PSS. */
static int PickSigningKey(mbedtls_ssl_context *ssl)
{
    auto *c = static_cast<TlsCredentials *>(mbedtls_ssl_get_user_data_p(ssl));
    if (c && c->cryptoApiSigns && mbedtls_ssl_get_version_number(ssl) != MBEDTLS_SSL_VERSION_TLS1_3)
        return mbedtls_ssl_set_hs_own_cert(ssl, &c->certificate, &c->cryptoApiKey);
    return 0;
}

/* How long a ticket is good for; its key is replaced as often, the one before it still
 * taking tickets back. */
#define TICKET_LIFETIME_SECONDS 3600

/* What both sides set alike: versions, suites, the signatures a CryptoAPI key can make. */
static BOOL ConfigureCommon(TlsCredentials *c, int endpoint)
{
    mbedtls_ssl_config *config = &c->config;
    if (mbedtls_ssl_config_defaults(config, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0)
        return FALSE;
    mbedtls_ssl_conf_rng(config, TlsRandom, nullptr);
    mbedtls_ssl_conf_min_tls_version(config, c->minVersion);
    mbedtls_ssl_conf_max_tls_version(config, c->maxVersion);
    size_t count = 0;
    for (const SuiteInfo &suite : kSuites) {
        BOOL tls13Allowed = c->maxVersion == MBEDTLS_SSL_VERSION_TLS1_3;
        BOOL tls12Allowed = c->minVersion == MBEDTLS_SSL_VERSION_TLS1_2;
        if (suite.tls13 ? tls13Allowed : tls12Allowed)
            c->suites[count++] = suite.id;
    }
    c->suites[count] = 0;
    mbedtls_ssl_conf_ciphersuites(config, c->suites);
    if (c->keyInCryptoApi) {
        /* CryptoAPI makes PKCS #1 v1.5 signatures only. */
        const uint16_t pkcs1[] = {MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA512,
                                  MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA384,
                                  MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA256, MBEDTLS_TLS1_3_SIG_NONE};
        memcpy(c->signatureAlgorithms, pkcs1, sizeof pkcs1);
        mbedtls_ssl_conf_sig_algs(config, c->signatureAlgorithms);
    }
    mbedtls_ssl_conf_renegotiation(config, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
    return TRUE;
}

static BOOL ConfigureServer(TlsCredentials *c)
{
    mbedtls_ssl_config *config = &c->config;
    if (!ConfigureCommon(c, MBEDTLS_SSL_IS_SERVER))
        return FALSE;
    /* A request for a client's certificate names no authorities: a client offers what it
     * has, and the platform judges it. */
    mbedtls_ssl_conf_cert_req_ca_list(config, MBEDTLS_SSL_CERT_REQ_CA_LIST_DISABLED);
    /* A client comes back with a ticket and resumes its session (TLS 1.2 and 1.3). */
    if (mbedtls_ssl_ticket_setup(&c->tickets, TlsRandom, nullptr, MBEDTLS_CIPHER_AES_256_GCM,
                                 TICKET_LIFETIME_SECONDS) != 0)
        return FALSE;
    mbedtls_ssl_conf_session_tickets_cb(config, mbedtls_ssl_ticket_write, mbedtls_ssl_ticket_parse,
                                        &c->tickets);
    mbedtls_ssl_conf_cert_cb(config, PickSigningKey);
    return mbedtls_ssl_conf_own_cert(config, &c->certificate, &c->key) == 0;
}

static BOOL ConfigureClient(TlsCredentials *c)
{
    mbedtls_ssl_config *config = &c->config;
    if (!ConfigureCommon(c, MBEDTLS_SSL_IS_CLIENT))
        return FALSE;
    /* The caller judges the server's certificate once the handshake is over (the library
     * does, through the platform); the engine knows no roots here. */
    mbedtls_ssl_conf_authmode(config, MBEDTLS_SSL_VERIFY_NONE);
    /* PKCS #1 v1.5 named before RSA-PSS: the engine verifies no RSA-PSS signature in TLS 1.2,
     * and a server that speaks only 1.2 picks the first of the client's it can make; a TLS 1.3
     * server passes over PKCS #1, which that version does not allow. */
    if (!c->keyInCryptoApi) {
        const uint16_t order[] = {
            MBEDTLS_TLS1_3_SIG_ECDSA_SECP256R1_SHA256, MBEDTLS_TLS1_3_SIG_ECDSA_SECP384R1_SHA384,
            MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA256,       MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA384,
            MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA512,       MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA256,
            MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA384,    MBEDTLS_TLS1_3_SIG_NONE};
        static_assert(sizeof order <= sizeof c->signatureAlgorithms, "the list fits");
        memcpy(c->signatureAlgorithms, order, sizeof order);
        mbedtls_ssl_conf_sig_algs(config, c->signatureAlgorithms);
    }
    /* Tickets of either version are asked for and kept; a TLS 1.3 one arrives after the
     * handshake and is reported by the read that meets it. */
    mbedtls_ssl_conf_session_tickets(config, MBEDTLS_SSL_SESSION_TICKETS_ENABLED);
    mbedtls_ssl_conf_tls13_enable_signal_new_session_tickets(
        config, MBEDTLS_SSL_TLS1_3_SIGNAL_NEW_SESSION_TICKETS_ENABLED);
    /* A client certificate is presented when the server asks; a key CryptoAPI keeps signs
     * through it (TLS 1.2 only, as for a server). */
    return !c->hasCertificate || mbedtls_ssl_conf_own_cert(config, &c->certificate, &c->key) == 0;
}

static void FreeTlsCredentials(TlsCredentials *c);

SECURITY_STATUS CreateTlsCredentials(const SCHANNEL_CRED *schannelCred, BOOL client,
                                     TlsCredentials **credentials)
{
    *credentials = nullptr;
    if (!schannelCred || schannelCred->dwVersion != SCHANNEL_CRED_VERSION)
        return SEC_E_UNKNOWN_CREDENTIALS;
    BOOL named = schannelCred->cCreds >= 1 && schannelCred->paCred && schannelCred->paCred[0];
    if (!client && !named)
        return SEC_E_NO_CREDENTIALS;
    /* This client never judges a server's certificate itself: credentials that leave the
     * check to it are refused rather than given a connection nobody checked. */
    if (client && !(schannelCred->dwFlags & SCH_CRED_MANUAL_CRED_VALIDATION))
        return SEC_E_UNSUPPORTED_FUNCTION;
    PCCERT_CONTEXT certificate = named ? schannelCred->paCred[0] : nullptr;

    TlsLock lock;
    if (!StartTlsEngine())
        return SEC_E_INTERNAL_ERROR;
    auto *c = static_cast<TlsCredentials *>(ModuleAlloc(sizeof(TlsCredentials)));
    if (!c)
        return SEC_E_INSUFFICIENT_MEMORY;
    c->references = 1;
    c->client = client;
    c->hasCertificate = certificate != nullptr;
    mbedtls_x509_crt_init(&c->certificate);
    mbedtls_pk_init(&c->key);
    mbedtls_pk_init(&c->cryptoApiKey);
    mbedtls_ssl_config_init(&c->config);
    mbedtls_ssl_ticket_init(&c->tickets);
    SECURITY_STATUS status = SEC_E_OK;
    if (certificate) {
        if (mbedtls_x509_crt_parse_der(&c->certificate, certificate->pbCertEncoded,
                                       certificate->cbCertEncoded) != 0 ||
            !mbedtls_pk_can_do(&c->certificate.pk, MBEDTLS_PK_RSA))
            status = SEC_E_CERT_UNKNOWN;
        if (status == SEC_E_OK)
            status = LoadPrivateKey(certificate, c);
        if (status == SEC_E_OK && !KeyMatchesCertificate(c))
            status = SEC_E_NO_CREDENTIALS;
    }
    if (status == SEC_E_OK &&
        !ProtocolVersionRange(schannelCred->grbitEnabledProtocols, client, !c->keyInCryptoApi,
                              &c->minVersion, &c->maxVersion))
        status = SEC_E_ALGORITHM_MISMATCH;
    if (status == SEC_E_OK && !(client ? ConfigureClient(c) : ConfigureServer(c)))
        status = SEC_E_INTERNAL_ERROR;
    if (status != SEC_E_OK) {
        FreeTlsCredentials(c);
        return status;
    }
    *credentials = c;
    return SEC_E_OK;
}

static void FreeTlsCredentials(TlsCredentials *c)
{
    TlsLock lock;
    ForgetClientSessions(c);
    mbedtls_ssl_config_free(&c->config);
    mbedtls_ssl_ticket_free(&c->tickets);
    mbedtls_pk_free(&c->key);
    mbedtls_pk_free(&c->cryptoApiKey);
    mbedtls_x509_crt_free(&c->certificate);
    CloseCryptoApiKey(&c->cryptoKey);
    ModuleFree(c);
}

void ReleaseTlsCredentials(TlsCredentials *c)
{
    if (c && InterlockedDecrement(&c->references) <= 0)
        FreeTlsCredentials(c);
}
