#pragma once

// Which servers a WinHTTP exchange trusts: the program's own root certificates, not the system's
// store, checked by a chain engine of their own.
#include "platform/unique_handle.hpp"

#include <string>
#include <string_view>
#include <windows.h>
// after windows.h, which they need
#include <wincrypt.h>
#include <winhttp.h>

namespace qv::net {

struct CertificateStoreTraits {
    using Handle = HCERTSTORE;
    static Handle invalid() { return nullptr; }
    static void close(Handle store) { ::CertCloseStore(store, 0); }
};
using RootStore = platform::UniqueHandle<CertificateStoreTraits>;

// The certificates of a PEM bundle as a certificate store; those that cannot be read are left
// out.
HCERTSTORE trusted_roots(std::string_view pem_bundle);

// Whether the server's certificate of `request` chains to one of `roots` and names `host`.
bool certificate_trusted(HINTERNET request, HCERTSTORE roots, const std::wstring& host);

} // namespace qv::net
