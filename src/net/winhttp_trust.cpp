/*
 * Turns PEM text into an in-memory certificate store and judges a server's certificate against
 * such a store. The HTTP client builds the store first, then its status callback asks for the
 * verdict once TLS is up and before the request goes out, and closes the request on false. A step
 * that fails during the check leaves the answer at false, so an error counts as distrust.
 */
#include "net/winhttp_trust.hpp"

#include <cstddef>
#include <vector>

namespace qv::net {

// The caller owns the returned store; RootStore closes it.
HCERTSTORE trusted_roots(std::string_view pem_bundle) {
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    // The search resumes one character past the last BEGIN marker, so text between blocks is
    // passed over and a bad block costs only itself.
    for (std::size_t at = pem_bundle.find(begin); at != std::string_view::npos;
         at = pem_bundle.find(begin, at + 1)) {
        std::size_t stop = pem_bundle.find(end, at);
        // A BEGIN without an END is a cut-off bundle: the certificates read before it are kept.
        if (stop == std::string_view::npos)
            break;
        // Both markers are included: with at = 100 and stop = 1200 the block is 1200 + 25 - 100 =
        // 1125 characters. The copy supplies the terminating null that the length of 0 below
        // relies on.
        std::string pem(pem_bundle.substr(at, stop + end.size() - at));
        DWORD size = 0;
        // Without an output buffer this call only reports the size needed.
        if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                    nullptr, nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size,
                                   nullptr, nullptr))
            ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                               CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
    return store;
}

bool certificate_trusted(HINTERNET request, HCERTSTORE roots, const std::wstring& host) {
    PCCERT_CONTEXT certificate = nullptr;
    DWORD size = sizeof(certificate);
    // On success the context belongs to this function, which frees it at the end.
    if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) ||
        certificate == nullptr)
        return false;
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The Windows 7 layout, which ends after hExclusiveTrustedPeople: every Windows since takes
    // it, while Wine refuses the longer Windows 8 one.
    config.cbSize =
        offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE);
    config.hExclusiveRoot = roots;
    HCERTCHAINENGINE engine = nullptr;
    bool trusted = false;
    if (::CertCreateCertificateChainEngine(&config, &engine)) {
        CERT_CHAIN_PARA parameters{};
        parameters.cbSize = sizeof(parameters);
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        // The certificate's own store holds the intermediates the server sent, which may be needed
        // to reach a root. The null time means now, and the flags of 0 ask for no revocation
        // check.
        if (::CertGetCertificateChain(engine, certificate, nullptr, certificate->hCertStore,
                                      &parameters, 0, nullptr, &chain)) {
            SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
            ssl.cbSize = sizeof(ssl);
            ssl.dwAuthType = AUTHTYPE_SERVER;
            ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
            CERT_CHAIN_POLICY_PARA policy{};
            policy.cbSize = sizeof(policy);
            policy.pvExtraPolicyPara = &ssl;
            // The policy call's return value only says that the check could be made; the verdict
            // is in dwError.
            CERT_CHAIN_POLICY_STATUS status{};
            status.cbSize = sizeof(status);
            // Both: the chain must end at one of `roots` (a partial chain is not enough, and
            // Wine's policy check alone lets one pass), and the name must match.
            trusted = chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR &&
                      ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy,
                                                         &status) &&
                      status.dwError == 0;
            ::CertFreeCertificateChain(chain);
        }
        ::CertFreeCertificateChainEngine(engine);
    }
    ::CertFreeCertificateContext(certificate);
    return trusted;
}

} // namespace qv::net
