# The PEM bundle of trusted root authorities compiled into the program (`qv::net::k_ca_bundle`).
# TLS peers are verified against this bundle only, never the operating system's store.
set(QUORVANE_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of the root authorities the program trusts (default: Debian's Mozilla bundle)")
if(NOT EXISTS "${QUORVANE_CA_BUNDLE}")
    message(FATAL_ERROR "CA bundle ${QUORVANE_CA_BUNDLE} not found: install ca-certificates "
                        "(scripts/setup-deps.sh) or set QUORVANE_CA_BUNDLE")
endif()
