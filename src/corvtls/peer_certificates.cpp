/*
 * peer_certificates.cpp - a peer's certificates as the platform sees them: the chain it sent as
 * a CryptoAPI context (for either side's caller to read and check), and the server half's
 * check of a client's certificate, when the caller asked for mutual authentication
 * (ASC_REQ_MUTUAL_AUTH).
 *
 * The engine asks for a certificate and will not go on without one (an empty list of
 * authorities is sent, so that a client offers whatever it has); the chain the client sent
 * is judged by the platform, as the client half judges a server's: CryptoAPI builds it to a
 * root the machine trusts and applies the SSL policy for a client. A certificate that fails
 * ends the handshake with the engine's alert.
 */
#include "corvtls.h"

PCCERT_CONTEXT PeerCertificateContext(const mbedtls_x509_crt *leaf)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store)
        return nullptr;
    PCCERT_CONTEXT added = nullptr;
    for (const mbedtls_x509_crt *c = leaf; c && c->raw.p; c = c->next) {
        PCCERT_CONTEXT context = nullptr;
        if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, c->raw.p,
                                              static_cast<DWORD>(c->raw.len), CERT_STORE_ADD_ALWAYS,
                                              c == leaf ? &context : nullptr))
            break;
        if (c == leaf)
            added = context;
    }
    /* The leaf's context keeps its store open. */
    CertCloseStore(store, 0);
    return added;
}

/* Whether the platform finds the client's chain good for client authentication. */
static BOOL ClientChainTrusted(const mbedtls_x509_crt *leaf)
{
    PCCERT_CONTEXT certificate = PeerCertificateContext(leaf);
    BOOL trusted = FALSE;
    if (certificate) {
        LPSTR usage = const_cast<LPSTR>(szOID_PKIX_KP_CLIENT_AUTH);
        CERT_CHAIN_PARA chainPara = {};
        chainPara.cbSize = sizeof(chainPara);
        chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
        chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = &usage;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore,
                                    &chainPara, 0, nullptr, &chain)) {
            HTTPSPolicyCallbackData https = {};
            https.cbStruct = sizeof(https);
            https.dwAuthType = AUTHTYPE_CLIENT;
            CERT_CHAIN_POLICY_PARA policy = {};
            policy.cbSize = sizeof(policy);
            policy.pvExtraPolicyPara = &https;
            CERT_CHAIN_POLICY_STATUS status = {};
            status.cbSize = sizeof(status);
            trusted =
                CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
                status.dwError == 0 && chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
            CertFreeCertificateChain(chain);
        }
        CertFreeCertificateContext(certificate);
    }
    return trusted;
}

/* The engine's verification step, once per certificate of the chain: its own verdicts are
 * set aside (it knows no roots here), and the leaf gets the platform's. */
static int VerifyClientCertificate(void *, mbedtls_x509_crt *crt, int depth, uint32_t *flags)
{
    *flags = 0;
    if (depth == 0 && !ClientChainTrusted(crt))
        *flags = MBEDTLS_X509_BADCERT_NOT_TRUSTED;
    return 0;
}

void RequireClientCertificate(mbedtls_ssl_context *ssl, TlsCredentials *credentials)
{
    mbedtls_ssl_set_hs_authmode(ssl, MBEDTLS_SSL_VERIFY_REQUIRED);
    /* The engine wants roots to verify with before it asks; its own certificate stands in,
     * since the verdict is the platform's. */
    mbedtls_ssl_set_hs_ca_chain(ssl, &credentials->certificate, nullptr);
    mbedtls_ssl_set_verify(ssl, VerifyClientCertificate, nullptr);
}
