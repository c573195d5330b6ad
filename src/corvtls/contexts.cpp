/*
 * contexts.cpp - contexts of either side: one mbedTLS connection each, fed through memory in
 * the token-in/token-out manner of the security interface. The engine reads only whole records,
 * so a call that finds an incomplete record leaves every byte of it to the caller's next call.
 */
#include "corvtls.h"

#include <string.h>

#ifndef CALG_ECDH_EPHEM
#define CALG_ECDH_EPHEM 0xAE06
#endif
#ifndef SEC_E_INVALID_PARAMETER
#define SEC_E_INVALID_PARAMETER _HRESULT_TYPEDEF_(0x8009035D)
#endif

constexpr size_t kMaxPlaintext = 16384;

/* Most protocols an application-protocol list may offer, and the bytes of their names. */
#define ALPN_MAX_PROTOCOLS 8
#define ALPN_MAX_BYTES 256

struct TlsContext {
    TlsCredentials *credentials;
    BOOL client;
    char target[256];     /* a client's target name */
    char sessionKey[264]; /* what its kept session is found by: the name and the port */
    mbedtls_ssl_context ssl;
    /* With an application-protocol list the context runs on a copy of the credentials'
     * configuration that names it: the engine takes the list from the configuration only.
     * The copy shares everything else with the original (never freed by itself). */
    mbedtls_ssl_config alpnConfig;
    const char *alpnList[ALPN_MAX_PROTOCOLS + 1];
    char alpnNames[ALPN_MAX_BYTES + ALPN_MAX_PROTOCOLS];
    /* The input of the current call: the engine may take whole records from it, at most
     * recordsLeft of them (-1 for any number). */
    const BYTE *input;
    size_t inputSize, inputUsed, recordEnd, missing;
    int recordsLeft;
    /* What the engine wrote during the current call. */
    BYTE *output;
    size_t outputSize, outputCapacity;
    BOOL outputFailed;
    BYTE *plaintext; /* kMaxPlaintext bytes */
    /* What the engine answered a record with (the no_renegotiation warning to a client's
     * new hello): it must reach the peer before any later record, so DecryptMessage reports
     * SEC_I_RENEGOTIATE and the caller's next AcceptSecurityContext hands it out. */
    BYTE *answer;
    size_t answerSize;
    BOOL handshakeDone, shutdownRequested, closeSent, peerClosed;
    SECURITY_STATUS failure; /* once the connection has failed, every later call reports it */
};

static int BioRecv(void *p, unsigned char *buffer, size_t length)
{
    auto *c = static_cast<TlsContext *>(p);
    if (c->inputUsed == c->recordEnd) {
        if (c->recordsLeft == 0)
            return MBEDTLS_ERR_SSL_WANT_READ;
        size_t available = c->inputSize - c->inputUsed;
        size_t need = RecordSizeAt(c->input + c->inputUsed, available);
        if (available < need) {
            c->missing = need - available;
            return MBEDTLS_ERR_SSL_WANT_READ;
        }
        c->recordEnd = c->inputUsed + need;
        if (c->recordsLeft > 0)
            c->recordsLeft--;
    }
    size_t n = c->recordEnd - c->inputUsed;
    if (n > length)
        n = length;
    memcpy(buffer, c->input + c->inputUsed, n);
    c->inputUsed += n;
    return static_cast<int>(n);
}

static int BioSend(void *p, const unsigned char *buffer, size_t length)
{
    auto *c = static_cast<TlsContext *>(p);
    if (c->outputSize + length > c->outputCapacity) {
        size_t capacity = c->outputCapacity ? c->outputCapacity : 4096;
        while (capacity < c->outputSize + length)
            capacity *= 2;
        auto *grown = static_cast<BYTE *>(ModuleRealloc(c->output, capacity));
        if (!grown) {
            c->outputFailed = TRUE;
            return MBEDTLS_ERR_SSL_ALLOC_FAILED;
        }
        c->output = grown;
        c->outputCapacity = capacity;
    }
    memcpy(c->output + c->outputSize, buffer, length);
    c->outputSize += length;
    return static_cast<int>(length);
}

static void BeginCall(TlsContext *c, const void *input, size_t size, int records)
{
    c->input = static_cast<const BYTE *>(input);
    c->inputSize = input ? size : 0;
    c->inputUsed = c->recordEnd = c->missing = 0;
    c->recordsLeft = records;
    c->outputSize = 0;
    c->outputFailed = FALSE;
}

static PSecBuffer FindBuffer(PSecBufferDesc desc, ULONG type)
{
    if (!desc || !desc->pBuffers)
        return nullptr;
    for (ULONG i = 0; i < desc->cBuffers; i++) {
        if ((desc->pBuffers[i].BufferType & ~SECBUFFER_ATTRMASK) == type)
            return &desc->pBuffers[i];
    }
    return nullptr;
}

/* The bytes the engine wrote, as the caller's output token. */
static SECURITY_STATUS HandOutToken(TlsContext *c, PSecBufferDesc output, ULONG contextReq,
                                    BOOL *allocated)
{
    *allocated = FALSE;
    PSecBuffer token = FindBuffer(output, SECBUFFER_TOKEN);
    if (!token)
        return c->outputSize ? SEC_E_INVALID_TOKEN : SEC_E_OK;
    if (contextReq & ASC_REQ_ALLOCATE_MEMORY) {
        token->pvBuffer = nullptr;
        if (c->outputSize) {
            token->pvBuffer = AllocContextBuffer(c->outputSize);
            if (!token->pvBuffer)
                return SEC_E_INSUFFICIENT_MEMORY;
            memcpy(token->pvBuffer, c->output, c->outputSize);
            *allocated = TRUE;
        }
    } else {
        if (token->cbBuffer < c->outputSize)
            return SEC_E_BUFFER_TOO_SMALL;
        if (c->outputSize)
            memcpy(token->pvBuffer, c->output, c->outputSize);
    }
    token->cbBuffer = static_cast<ULONG>(c->outputSize);
    c->outputSize = 0;
    return SEC_E_OK;
}

static SECURITY_STATUS HandshakeStatus(int error)
{
    switch (error) {
    case MBEDTLS_ERR_SSL_HANDSHAKE_FAILURE:
    case MBEDTLS_ERR_SSL_BAD_PROTOCOL_VERSION: return SEC_E_ALGORITHM_MISMATCH;
    case MBEDTLS_ERR_SSL_INVALID_MAC: return SEC_E_DECRYPT_FAILURE;
    case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY: return SEC_E_CONTEXT_EXPIRED;
    case MBEDTLS_ERR_SSL_ALLOC_FAILED: return SEC_E_INSUFFICIENT_MEMORY;
    case MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE:
    case MBEDTLS_ERR_SSL_DECODE_ERROR:
    case MBEDTLS_ERR_SSL_INVALID_RECORD:
    case MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE:
    case MBEDTLS_ERR_SSL_ILLEGAL_PARAMETER:
    case MBEDTLS_ERR_SSL_UNSUPPORTED_EXTENSION: return SEC_E_ILLEGAL_MESSAGE;
    case MBEDTLS_ERR_SSL_NO_CLIENT_CERTIFICATE:
    case MBEDTLS_ERR_X509_CERT_VERIFY_FAILED: return SEC_E_CERT_UNKNOWN;
    default: return SEC_E_INTERNAL_ERROR;
    }
}

/* The attributes a call returns: what was asked and is given, never more (the two sides
 * number some of them differently). */
static ULONG ContextAttributes(const TlsContext *c, ULONG contextReq, BOOL allocated,
                               BOOL alertToken)
{
    if (c->client) {
        ULONG given = contextReq & (ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                    ISC_REQ_CONFIDENTIALITY | ISC_REQ_STREAM);
        if (allocated)
            given |= ISC_RET_ALLOCATED_MEMORY;
        if (alertToken)
            given |= ISC_RET_EXTENDED_ERROR;
        return given;
    }
    ULONG given = contextReq & (ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT |
                                ASC_REQ_CONFIDENTIALITY | ASC_REQ_STREAM);
    if (allocated)
        given |= ASC_RET_ALLOCATED_MEMORY;
    if (alertToken)
        given |= ASC_RET_EXTENDED_ERROR;
    return given;
}

/* The ALPN list of a SECBUFFER_APPLICATION_PROTOCOLS buffer (a list count, then lists of a
 * 32-bit kind and a 16-bit size before their names, each a length byte and its bytes) into the
 * context's own copy. FALSE when the buffer is malformed; no ALPN list leaves none. */
static BOOL TakeApplicationProtocols(TlsContext *c, PSecBufferDesc input)
{
    PSecBuffer buffer = nullptr;
    for (ULONG i = 0; input && input->pBuffers && i < input->cBuffers; i++) {
        if ((input->pBuffers[i].BufferType & ~SECBUFFER_ATTRMASK) ==
            SECBUFFER_APPLICATION_PROTOCOLS)
            buffer = &input->pBuffers[i];
    }
    if (!buffer)
        return TRUE;
    const BYTE *at = static_cast<const BYTE *>(buffer->pvBuffer);
    size_t left = buffer->cbBuffer;
    ULONG listsSize;
    if (!at || left < sizeof listsSize)
        return FALSE;
    memcpy(&listsSize, at, sizeof listsSize);
    at += sizeof listsSize;
    left -= sizeof listsSize;
    if (listsSize < left)
        left = listsSize;
    while (left >= 6) {
        DWORD kind;
        USHORT size;
        memcpy(&kind, at, 4);
        memcpy(&size, at + 4, 2);
        at += 6;
        left -= 6;
        if (size > left)
            return FALSE;
        if (kind == SecApplicationProtocolNegotiationExt_ALPN) {
            size_t count = 0, used = 0;
            for (size_t i = 0; i < size;) {
                size_t n = at[i++];
                if (n == 0 || n > size - i || count == ALPN_MAX_PROTOCOLS ||
                    used + n + 1 > sizeof c->alpnNames)
                    return FALSE;
                memcpy(c->alpnNames + used, at + i, n);
                c->alpnNames[used + n] = 0;
                c->alpnList[count++] = c->alpnNames + used;
                used += n + 1;
                i += n;
            }
            c->alpnList[count] = nullptr;
            if (count == 0)
                return TRUE;
            c->alpnConfig = c->credentials->config;
            return mbedtls_ssl_conf_alpn_protocols(&c->alpnConfig, c->alpnList) == 0;
        }
        at += size;
        left -= size;
    }
    return TRUE;
}

/* Whether the target names an address rather than a host: no server name is sent for it. */
static BOOL IsAddressText(const char *target)
{
    BOOL digitsAndDots = TRUE;
    for (const char *p = target; *p; p++) {
        if (*p == ':')
            return TRUE;
        if (*p != '.' && (*p < '0' || *p > '9'))
            digitsAndDots = FALSE;
    }
    return digitsAndDots;
}

/* A new context of the credentials' side; the status tells why none was made. */
static SECURITY_STATUS CreateTlsContext(TlsCredentials *credentials, ULONG contextReq,
                                        const char *target, PSecBufferDesc input,
                                        TlsContext **context)
{
    *context = nullptr;
    auto *c = static_cast<TlsContext *>(ModuleAlloc(sizeof(TlsContext)));
    if (!c)
        return SEC_E_INSUFFICIENT_MEMORY;
    c->credentials = credentials;
    c->client = credentials->client;
    if (target && lstrlenA(target) < static_cast<int>(sizeof c->target))
        lstrcpyA(c->target, target);
    /* The caller may name the server with its port, so that the sessions of two servers of
     * one name stay apart; the name alone serves otherwise. */
    PSecBuffer server = FindBuffer(input, SECBUFFER_TARGET_HOST);
    if (server && server->pvBuffer && server->cbBuffer < sizeof c->sessionKey)
        memcpy(c->sessionKey, server->pvBuffer, server->cbBuffer);
    else
        lstrcpyA(c->sessionKey, c->target);
    if (!TakeApplicationProtocols(c, input)) {
        ModuleFree(c);
        return SEC_E_INVALID_TOKEN;
    }
    c->plaintext = static_cast<BYTE *>(ModuleAlloc(kMaxPlaintext));
    mbedtls_ssl_init(&c->ssl);
    const mbedtls_ssl_config *config = c->alpnList[0] ? &c->alpnConfig : &credentials->config;
    BOOL ready = c->plaintext && mbedtls_ssl_setup(&c->ssl, config) == 0;
    if (ready && c->client) {
        /* The name goes out as the server's name, unless it is an address; a kept session of
         * the same target resumes. */
        ready = mbedtls_ssl_set_hostname(
                    &c->ssl, c->target[0] && !IsAddressText(c->target) ? c->target : nullptr) == 0;
        if (ready)
            ResumeClientSession(credentials, c->sessionKey, &c->ssl);
    }
    if (!ready) {
        mbedtls_ssl_free(&c->ssl);
        ModuleFree(c->plaintext);
        ModuleFree(c);
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    /* Asked for mutual authentication, the server asks for a certificate and takes only one
     * the platform finds good for a client. */
    if (!c->client && (contextReq & ASC_REQ_MUTUAL_AUTH))
        RequireClientCertificate(&c->ssl, credentials);
    mbedtls_ssl_set_bio(&c->ssl, c, BioSend, BioRecv, nullptr);
    mbedtls_ssl_set_user_data_p(&c->ssl, credentials);
    InterlockedIncrement(&credentials->references);
    *context = c;
    return SEC_E_OK;
}

BOOL IsClientContext(const TlsContext *c)
{
    return c->client;
}

/* One call of a handshake under way, either side: the engine takes what the input holds and
 * writes its answer into the output token. */
static SECURITY_STATUS HandshakeStep(TlsContext *c, PSecBufferDesc input, ULONG contextReq,
                                     PSecBufferDesc output, ULONG *contextAttr)
{
    if (c->failure != SEC_E_OK)
        return c->failure;
    PSecBuffer token = FindBuffer(input, SECBUFFER_TOKEN);
    BeginCall(c, token ? token->pvBuffer : nullptr, token ? token->cbBuffer : 0, -1);
    int result = mbedtls_ssl_handshake(&c->ssl);
    SECURITY_STATUS status;
    if (result == 0) {
        c->handshakeDone = TRUE;
        status = SEC_E_OK;
        /* A TLS 1.2 session is complete now; a TLS 1.3 ticket comes later, with the data. */
        if (c->client && mbedtls_ssl_get_version_number(&c->ssl) != MBEDTLS_SSL_VERSION_TLS1_3)
            KeepClientSession(c->credentials, c->sessionKey, &c->ssl);
    } else if (result == MBEDTLS_ERR_SSL_WANT_READ) {
        status = c->inputUsed == 0 && c->outputSize == 0 && token ? SEC_E_INCOMPLETE_MESSAGE
                                                                  : SEC_I_CONTINUE_NEEDED;
    } else {
        /* A client that sent no certificate is told why (the engine ends without a word). */
        if (result == MBEDTLS_ERR_SSL_NO_CLIENT_CERTIFICATE)
            mbedtls_ssl_send_alert_message(&c->ssl, MBEDTLS_SSL_ALERT_LEVEL_FATAL,
                                           mbedtls_ssl_get_version_number(&c->ssl) ==
                                                   MBEDTLS_SSL_VERSION_TLS1_3
                                               ? MBEDTLS_SSL_ALERT_MSG_CERT_REQUIRED
                                               : MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE);
        status = c->outputFailed ? SEC_E_INSUFFICIENT_MEMORY : HandshakeStatus(result);
        c->failure = status;
    }

    /* The second input buffer tells what was not used: the rest of an incomplete record
     * still to come, or bytes beyond the handshake. */
    PSecBuffer second = token && input->cBuffers > 1 ? &input->pBuffers[1] : nullptr;
    if (second && second == token)
        second = nullptr;
    if (second && status == SEC_E_INCOMPLETE_MESSAGE) {
        second->BufferType = SECBUFFER_MISSING;
        second->cbBuffer = static_cast<ULONG>(c->missing);
    } else if (second && c->inputUsed < c->inputSize && status != SEC_E_INCOMPLETE_MESSAGE) {
        second->BufferType = SECBUFFER_EXTRA;
        second->cbBuffer = static_cast<ULONG>(c->inputSize - c->inputUsed);
    }

    BOOL alertToken = FAILED(status) && status != SEC_E_INCOMPLETE_MESSAGE && c->outputSize;
    BOOL allocated = FALSE;
    SECURITY_STATUS handed = HandOutToken(c, output, contextReq, &allocated);
    if (handed != SEC_E_OK && !FAILED(status))
        status = handed;
    if (contextAttr)
        *contextAttr = ContextAttributes(c, contextReq, allocated, alertToken);
    return status;
}

SECURITY_STATUS AcceptServerContext(TlsCredentials *credentials, TlsContext **context,
                                    PSecBufferDesc input, ULONG contextReq, PSecBufferDesc output,
                                    ULONG *contextAttr)
{
    TlsLock lock;
    TlsContext *c = *context;
    if (c && (c->shutdownRequested || c->handshakeDone))
        return ContinueTlsContext(c, input, contextReq, output, contextAttr);
    if (!FindBuffer(input, SECBUFFER_TOKEN))
        return SEC_E_INVALID_TOKEN;
    if (!c) {
        SECURITY_STATUS made = CreateTlsContext(credentials, contextReq, nullptr, input, &c);
        if (!c)
            return made;
        *context = c;
    }
    return HandshakeStep(c, input, contextReq, output, contextAttr);
}

SECURITY_STATUS InitializeClientContext(TlsCredentials *credentials, TlsContext **context,
                                        const char *target, PSecBufferDesc input, ULONG contextReq,
                                        PSecBufferDesc output, ULONG *contextAttr)
{
    TlsLock lock;
    TlsContext *c = *context;
    if (c && (c->shutdownRequested || c->handshakeDone))
        return ContinueTlsContext(c, input, contextReq, output, contextAttr);
    if (!c) {
        SECURITY_STATUS made = CreateTlsContext(credentials, contextReq, target, input, &c);
        if (!c)
            return made;
        *context = c;
        /* The first call sends the hello; input it came with is only the protocol list. */
        return HandshakeStep(c, nullptr, contextReq, output, contextAttr);
    }
    if (!FindBuffer(input, SECBUFFER_TOKEN))
        return SEC_E_INVALID_TOKEN;
    return HandshakeStep(c, input, contextReq, output, contextAttr);
}

/* Makes an answer kept by DecryptMessage the output of the current call. */
static BOOL TakeAnswer(TlsContext *c)
{
    if (!c->answer)
        return TRUE;
    BOOL taken = BioSend(c, c->answer, c->answerSize) >= 0;
    ModuleFree(c->answer);
    c->answer = nullptr;
    c->answerSize = 0;
    return taken;
}

SECURITY_STATUS ContinueTlsContext(TlsContext *c, PSecBufferDesc input, ULONG contextReq,
                                   PSecBufferDesc output, ULONG *contextAttr)
{
    TlsLock lock;
    BOOL allocated = FALSE;
    BeginCall(c, nullptr, 0, 0);
    if (!TakeAnswer(c))
        return SEC_E_INSUFFICIENT_MEMORY;
    /* A finished context reads nothing: whatever came with the call is the caller's again. */
    PSecBuffer token = FindBuffer(input, SECBUFFER_TOKEN);
    if (token && token->cbBuffer && input->cBuffers > 1) {
        input->pBuffers[1].BufferType = SECBUFFER_EXTRA;
        input->pBuffers[1].cbBuffer = token->cbBuffer;
    }
    if (c->shutdownRequested) {
        c->shutdownRequested = FALSE;
        /* Before the handshake is over there is no protected alert to send. */
        if (c->handshakeDone && !c->closeSent && c->failure == SEC_E_OK) {
            if (mbedtls_ssl_close_notify(&c->ssl) != 0)
                return SEC_E_INTERNAL_ERROR;
        }
        c->closeSent = TRUE;
    } else if (!c->handshakeDone) {
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
    /* A finished context asked again has nothing more to send than an answer it kept
     * (renegotiation is refused). */
    SECURITY_STATUS status = HandOutToken(c, output, contextReq, &allocated);
    if (contextAttr)
        *contextAttr = ContextAttributes(c, contextReq, allocated, FALSE);
    return status;
}

/* Header and trailer sizes of the records the connection writes now. */
static BOOL StreamSizes(TlsContext *c, SecPkgContext_StreamSizes *sizes)
{
    const SuiteInfo *suite = FindSuite(mbedtls_ssl_get_ciphersuite_id_from_ssl(&c->ssl));
    int expansion = mbedtls_ssl_get_record_expansion(&c->ssl);
    int payload = mbedtls_ssl_get_max_out_record_payload(&c->ssl);
    if (!c->handshakeDone || !suite || expansion < 0 || payload <= 0)
        return FALSE;
    sizes->cbHeader = static_cast<ULONG>(kRecordHeaderSize + suite->explicitNonce);
    sizes->cbTrailer = static_cast<ULONG>(expansion) - sizes->cbHeader;
    sizes->cbMaximumMessage = static_cast<ULONG>(payload);
    sizes->cBuffers = 4;
    sizes->cbBlockSize = 1; /* AEAD records need no padding */
    return TRUE;
}

SECURITY_STATUS EncryptTlsMessage(TlsContext *c, PSecBufferDesc message)
{
    TlsLock lock;
    if (c->failure != SEC_E_OK)
        return c->failure;
    if (!c->handshakeDone || c->closeSent)
        return SEC_E_CONTEXT_EXPIRED;
    /* The kept answer goes first (SEC_I_RENEGOTIATE asked for the call that sends it). */
    if (c->answer)
        return SEC_E_OUT_OF_SEQUENCE;
    PSecBuffer header = FindBuffer(message, SECBUFFER_STREAM_HEADER);
    PSecBuffer data = FindBuffer(message, SECBUFFER_DATA);
    PSecBuffer trailer = FindBuffer(message, SECBUFFER_STREAM_TRAILER);
    SecPkgContext_StreamSizes sizes;
    if (!header || !data || !trailer || (data->cbBuffer && !data->pvBuffer) ||
        !StreamSizes(c, &sizes))
        return SEC_E_INVALID_TOKEN;
    if (data->cbBuffer > sizes.cbMaximumMessage)
        return SEC_E_INVALID_PARAMETER;
    if (header->cbBuffer < sizes.cbHeader || trailer->cbBuffer < sizes.cbTrailer)
        return SEC_E_BUFFER_TOO_SMALL;

    BeginCall(c, nullptr, 0, 0);
    int written =
        mbedtls_ssl_write(&c->ssl, static_cast<const BYTE *>(data->pvBuffer), data->cbBuffer);
    size_t length = data->cbBuffer;
    if (written < 0 || static_cast<size_t>(written) != length ||
        c->outputSize < sizes.cbHeader + length ||
        c->outputSize - sizes.cbHeader - length > trailer->cbBuffer) {
        c->failure = SEC_E_ENCRYPT_FAILURE;
        return SEC_E_ENCRYPT_FAILURE;
    }
    memcpy(header->pvBuffer, c->output, sizes.cbHeader);
    header->cbBuffer = sizes.cbHeader;
    if (length)
        memcpy(data->pvBuffer, c->output + sizes.cbHeader, length);
    size_t tail = c->outputSize - sizes.cbHeader - length;
    memcpy(trailer->pvBuffer, c->output + sizes.cbHeader + length, tail);
    trailer->cbBuffer = static_cast<ULONG>(tail);
    c->outputSize = 0;
    return SEC_E_OK;
}

SECURITY_STATUS DecryptTlsMessage(TlsContext *c, PSecBufferDesc message)
{
    TlsLock lock;
    if (c->peerClosed)
        return SEC_I_CONTEXT_EXPIRED;
    if (c->failure != SEC_E_OK)
        return c->failure;
    if (!c->handshakeDone)
        return SEC_E_CONTEXT_EXPIRED;
    PSecBuffer data = FindBuffer(message, SECBUFFER_DATA);
    /* The record's parts come back in the data buffer and the empty ones after it. */
    PSecBuffer empty[3] = {};
    ULONG emptyCount = 0;
    for (ULONG i = 0; message && i < message->cBuffers && emptyCount < 3; i++) {
        if (message->pBuffers[i].BufferType == SECBUFFER_EMPTY)
            empty[emptyCount++] = &message->pBuffers[i];
    }
    if (!data || !data->pvBuffer || emptyCount < 3)
        return SEC_E_INVALID_TOKEN;
    auto *bytes = static_cast<BYTE *>(data->pvBuffer);
    size_t size = data->cbBuffer;
    size_t need = RecordSizeAt(bytes, size);
    if (size < need) {
        empty[0]->BufferType = SECBUFFER_MISSING;
        empty[0]->cbBuffer = static_cast<ULONG>(need - size);
        return SEC_E_INCOMPLETE_MESSAGE;
    }

    BeginCall(c, bytes, size, 1);
    int result = mbedtls_ssl_read(&c->ssl, c->plaintext, kMaxPlaintext);
    /* A client keeps each TLS 1.3 ticket it is given (a record may hold more than one). */
    while (result == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) {
        KeepClientSession(c->credentials, c->sessionKey, &c->ssl);
        result = mbedtls_ssl_read(&c->ssl, c->plaintext, kMaxPlaintext);
    }
    /* An answer of the engine's (its record numbered already) is kept for the next call. */
    SECURITY_STATUS answered = SEC_E_OK;
    if (c->outputSize && !c->answer) {
        c->answer = static_cast<BYTE *>(ModuleAlloc(c->outputSize));
        if (!c->answer) {
            c->failure = SEC_E_INSUFFICIENT_MEMORY;
            return c->failure;
        }
        memcpy(c->answer, c->output, c->outputSize);
        c->answerSize = c->outputSize;
        answered = SEC_I_RENEGOTIATE;
    }
    c->outputSize = 0;
    if (result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
        c->peerClosed = TRUE;
        return SEC_I_CONTEXT_EXPIRED;
    }
    if (result == MBEDTLS_ERR_SSL_WANT_READ && c->inputUsed == 0)
        return SEC_E_INCOMPLETE_MESSAGE;
    if (result < 0 && result != MBEDTLS_ERR_SSL_WANT_READ) {
        c->failure = result == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE ? SEC_E_ILLEGAL_MESSAGE
                                                                   : SEC_E_DECRYPT_FAILURE;
        return c->failure;
    }
    /* One record was used; it may have carried no application data. */
    size_t plain = result > 0 ? static_cast<size_t>(result) : 0;
    size_t record = c->inputUsed;
    SecPkgContext_StreamSizes sizes;
    size_t headerSize = StreamSizes(c, &sizes) ? sizes.cbHeader : kRecordHeaderSize;
    if (headerSize + plain > record)
        headerSize = record - plain;
    memcpy(bytes + headerSize, c->plaintext, plain);
    SecureZeroMemory(c->plaintext, plain);
    data->BufferType = SECBUFFER_STREAM_HEADER;
    data->cbBuffer = static_cast<ULONG>(headerSize);
    empty[0]->BufferType = SECBUFFER_DATA;
    empty[0]->pvBuffer = bytes + headerSize;
    empty[0]->cbBuffer = static_cast<ULONG>(plain);
    empty[1]->BufferType = SECBUFFER_STREAM_TRAILER;
    empty[1]->pvBuffer = bytes + headerSize + plain;
    empty[1]->cbBuffer = static_cast<ULONG>(record - headerSize - plain);
    if (size > record) {
        empty[2]->BufferType = SECBUFFER_EXTRA;
        empty[2]->pvBuffer = bytes + record;
        empty[2]->cbBuffer = static_cast<ULONG>(size - record);
    }
    return answered;
}

SECURITY_STATUS ApplyTlsControlToken(TlsContext *c, PSecBufferDesc input)
{
    PSecBuffer token = FindBuffer(input, SECBUFFER_TOKEN);
    if (!token || token->cbBuffer < sizeof(DWORD) || !token->pvBuffer)
        return SEC_E_INVALID_TOKEN;
    DWORD kind;
    memcpy(&kind, token->pvBuffer, sizeof kind);
    if (kind != SCHANNEL_SHUTDOWN)
        return SEC_E_UNSUPPORTED_FUNCTION;
    TlsLock lock;
    c->shutdownRequested = TRUE;
    return SEC_E_OK;
}

SECURITY_STATUS QueryTlsContext(TlsContext *c, ULONG attribute, void *buffer)
{
    if (!buffer)
        return SEC_E_INVALID_PARAMETER;
    TlsLock lock;
    switch (attribute) {
    case SECPKG_ATTR_STREAM_SIZES: {
        SecPkgContext_StreamSizes sizes;
        if (!StreamSizes(c, &sizes))
            return SEC_E_INVALID_HANDLE;
        memcpy(buffer, &sizes, sizeof sizes);
        return SEC_E_OK;
    }
    case SECPKG_ATTR_CONNECTION_INFO: {
        const SuiteInfo *suite = FindSuite(mbedtls_ssl_get_ciphersuite_id_from_ssl(&c->ssl));
        if (!c->handshakeDone || !suite)
            return SEC_E_INVALID_HANDLE;
        SecPkgContext_ConnectionInfo info = {};
        BOOL tls13 = mbedtls_ssl_get_version_number(&c->ssl) == MBEDTLS_SSL_VERSION_TLS1_3;
        if (c->client)
            info.dwProtocol = tls13 ? SP_PROT_TLS1_3_CLIENT : SP_PROT_TLS1_2_CLIENT;
        else
            info.dwProtocol = tls13 ? SP_PROT_TLS1_3_SERVER : SP_PROT_TLS1_2_SERVER;
        info.aiCipher = suite->cipher;
        info.dwCipherStrength = suite->cipherStrength;
        info.aiHash = suite->hash;
        info.dwHashStrength = suite->hashStrength;
        info.aiExch = CALG_ECDH_EPHEM;
        info.dwExchStrength = 0; /* the engine does not tell which group was agreed */
        memcpy(buffer, &info, sizeof info);
        return SEC_E_OK;
    }
    case SECPKG_ATTR_CIPHER_INFO: {
        const SuiteInfo *suite = FindSuite(mbedtls_ssl_get_ciphersuite_id_from_ssl(&c->ssl));
        const char *name = mbedtls_ssl_get_ciphersuite(&c->ssl);
        if (!c->handshakeDone || !suite || !name)
            return SEC_E_INVALID_HANDLE;
        SecPkgContext_CipherInfo info = {};
        info.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
        info.dwProtocol =
            mbedtls_ssl_get_version_number(&c->ssl) == MBEDTLS_SSL_VERSION_TLS1_3 ? 0x0304 : 0x0303;
        info.dwCipherSuite = info.dwBaseCipherSuite = static_cast<DWORD>(suite->id);
        /* The engine's name with the registry's underscores: TLS_ECDHE_RSA_WITH_... */
        for (size_t i = 0; name[i] && i < SZ_ALG_MAX_SIZE - 1; i++)
            info.szCipherSuite[i] = name[i] == '-' ? L'_' : static_cast<WCHAR>(name[i]);
        lstrcpyW(info.szCipher, suite->cipher ? L"AES" : L"CHACHA20_POLY1305");
        info.dwCipherLen = suite->cipherStrength;
        info.dwCipherBlockLen = 1;
        lstrcpyW(info.szHash, suite->hash == CALG_SHA_384 ? L"SHA384" : L"SHA256");
        info.dwHashLen = suite->hashStrength;
        lstrcpyW(info.szExchange, L"ECDHE");
        lstrcpyW(info.szCertificate, L"RSA");
        memcpy(buffer, &info, sizeof info);
        return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
        const mbedtls_x509_crt *peer =
            c->handshakeDone ? mbedtls_ssl_get_peer_cert(&c->ssl) : nullptr;
        if (!peer)
            return SEC_E_NO_CREDENTIALS;
        /* With the chain the peer sent, for the caller's own check of it. */
        PCCERT_CONTEXT certificate = PeerCertificateContext(peer);
        if (!certificate)
            return SEC_E_INSUFFICIENT_MEMORY;
        *static_cast<PCCERT_CONTEXT *>(buffer) = certificate;
        return SEC_E_OK;
    }
    case SECPKG_ATTR_APPLICATION_PROTOCOL: {
        if (!c->handshakeDone)
            return SEC_E_INVALID_HANDLE;
        SecPkgContext_ApplicationProtocol protocol = {};
        const char *agreed = mbedtls_ssl_get_alpn_protocol(&c->ssl);
        if (agreed) {
            protocol.ProtoNegoStatus = SecApplicationProtocolNegotiationStatus_Success;
            protocol.ProtoNegoExt = SecApplicationProtocolNegotiationExt_ALPN;
            protocol.ProtocolIdSize = static_cast<unsigned char>(lstrlenA(agreed));
            memcpy(protocol.ProtocolId, agreed, protocol.ProtocolIdSize);
        }
        memcpy(buffer, &protocol, sizeof protocol);
        return SEC_E_OK;
    }
    default: return SEC_E_UNSUPPORTED_FUNCTION;
    }
}

void DeleteTlsContext(TlsContext *c)
{
    if (!c)
        return;
    {
        TlsLock lock;
        mbedtls_ssl_free(&c->ssl);
    }
    ReleaseTlsCredentials(c->credentials);
    if (c->output) {
        SecureZeroMemory(c->output, c->outputCapacity);
        ModuleFree(c->output);
    }
    ModuleFree(c->plaintext);
    ModuleFree(c->answer);
    ModuleFree(c);
}
