# Compiles a PEM bundle of trusted root authorities into the program (`qv::net::k_ca_bundle`).
# TLS peers are verified against this bundle only, never the operating system's store.
set(QUORVANE_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of the root authorities the program trusts (default: Debian's Mozilla bundle)")
if(NOT EXISTS "${QUORVANE_CA_BUNDLE}")
    message(FATAL_ERROR "CA bundle ${QUORVANE_CA_BUNDLE} not found: install ca-certificates "
                        "(scripts/setup-deps.sh) or set QUORVANE_CA_BUNDLE")
endif()

# Call in the folder of the target that compiles the returned source.
function(quorvane_embed_ca_bundle out_var)
    set(_ca_output ${QUORVANE_GENERATED_DIR}/net/ca_bundle_data.cpp)
    add_custom_command(
        OUTPUT ${_ca_output}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${QUORVANE_CA_BUNDLE} -DOUTPUT=${_ca_output}
                -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
        DEPENDS ${QUORVANE_CA_BUNDLE} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
        COMMENT "Embedding the CA bundle ${QUORVANE_CA_BUNDLE}")
    set(${out_var} ${_ca_output} PARENT_SCOPE)
endfunction()
