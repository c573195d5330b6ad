// mbedTLS as the build makes it from Debian's source package: static libraries for this
// toolchain, run under Wine. Its own self tests pass for the modules a TLS server leans on,
// the options the secure channel relies on are compiled in, and a server configuration for
// TLS 1.2 and 1.3 sets up on a generator seeded from the platform's entropy.
#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/bignum.h>
#include <mbedtls/chachapoly.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/gcm.h>
#include <mbedtls/hmac_drbg.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>
#include <psa/crypto.h>
#include <gtest/gtest.h>
#include <string>

namespace {

struct SelfTest {
    const char *module;
    int (*run)(int verbose);
};
const SelfTest kSelfTests[] = {
    {"sha256", mbedtls_sha256_self_test},
    {"sha512", mbedtls_sha512_self_test},
    {"aes", mbedtls_aes_self_test},
    {"gcm", mbedtls_gcm_self_test},
    {"chachapoly", mbedtls_chachapoly_self_test},
    {"mpi", mbedtls_mpi_self_test},
    {"rsa", mbedtls_rsa_self_test},
    {"ecp", mbedtls_ecp_self_test},
    {"entropy", mbedtls_entropy_self_test},
    {"ctr_drbg", mbedtls_ctr_drbg_self_test},
    {"hmac_drbg", mbedtls_hmac_drbg_self_test},
    {"base64", mbedtls_base64_self_test},
};

// CTest lists each case with its parameter.
void PrintTo(const SelfTest &test, std::ostream *out)
{
    *out << test.module;
}

class MbedtlsSelfTest : public testing::TestWithParam<SelfTest> {};

// Verbose, so that a failing module's report reaches the test's output.
TEST_P(MbedtlsSelfTest, Passes)
{
    EXPECT_EQ(0, GetParam().run(1)) << GetParam().module;
}

INSTANTIATE_TEST_SUITE_P(Modules, MbedtlsSelfTest, testing::ValuesIn(kSelfTests),
                         [](const testing::TestParamInfo<SelfTest> &info) {
                             return std::string(info.param.module);
                         });

TEST(Mbedtls, LibraryIsTheVersionOfItsHeaders)
{
    EXPECT_EQ(unsigned(MBEDTLS_VERSION_NUMBER), mbedtls_version_get_number());
    char text[18] = {};
    mbedtls_version_get_string(text);
    EXPECT_STREQ(MBEDTLS_VERSION_STRING, text);
}

// Asked of the compiled library, not of its headers.
TEST(Mbedtls, CompiledWithWhatTheSecureChannelNeeds)
{
    for (const char *feature :
         {"MBEDTLS_PK_RSA_ALT_SUPPORT", "MBEDTLS_SSL_PROTO_TLS1_2", "MBEDTLS_SSL_PROTO_TLS1_3",
          "MBEDTLS_SSL_SRV_C", "MBEDTLS_SSL_CLI_C", "MBEDTLS_KEY_EXCHANGE_ECDHE_RSA_ENABLED",
          "MBEDTLS_GCM_C", "MBEDTLS_X509_CRT_PARSE_C", "MBEDTLS_PSA_CRYPTO_C"}) {
        EXPECT_EQ(0, mbedtls_version_check_feature(feature)) << feature;
    }
    EXPECT_NE(0, mbedtls_version_check_feature("MBEDTLS_NO_SUCH_OPTION"));
}

class MbedtlsServerConfig : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(PSA_SUCCESS, psa_crypto_init());
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ssl_config_init(&config);
        mbedtls_ssl_init(&ssl);
    }
    void TearDown() override
    {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&config);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        mbedtls_psa_crypto_free();
    }
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config config;
    mbedtls_ssl_context ssl;
};

TEST_F(MbedtlsServerConfig, SetsUpForTls12And13)
{
    static const unsigned char personal[] = "corvnet";
    ASSERT_EQ(0, mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, personal,
                                       sizeof personal - 1));
    ASSERT_EQ(0, mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_SERVER,
                                             MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT));
    mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &drbg);
    mbedtls_ssl_conf_min_tls_version(&config, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(&config, MBEDTLS_SSL_VERSION_TLS1_3);
    ASSERT_EQ(0, mbedtls_ssl_setup(&ssl, &config));
    // The suite a server offers with a key held by CryptoAPI is among the defaults.
    int ecdhe_rsa_gcm = mbedtls_ssl_get_ciphersuite_id("TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384");
    EXPECT_NE(0, ecdhe_rsa_gcm);
    bool offered = false;
    for (const int *id = mbedtls_ssl_list_ciphersuites(); *id; id++) {
        offered = offered || *id == ecdhe_rsa_gcm;
    }
    EXPECT_TRUE(offered);
}

} // namespace
