# Every dependency becomes one imported target; where it came from is listed in the summary.
find_package(Threads REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(nlohmann_json 3 CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
include(Blake3)

# libdeflate (2-3x zlib's speed for whole buffers), unless switched off for toolchains without it.
option(QUORVANE_USE_LIBDEFLATE "Use libdeflate for GRF entries (zlib alone when OFF)" ON)
if(QUORVANE_USE_LIBDEFLATE)
    find_package(libdeflate CONFIG QUIET)
    if(TARGET libdeflate::libdeflate_static)
        add_library(qv::libdeflate ALIAS libdeflate::libdeflate_static)
    elseif(TARGET libdeflate::libdeflate_shared)
        add_library(qv::libdeflate ALIAS libdeflate::libdeflate_shared)
    else()
        find_package(PkgConfig REQUIRED)
        pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
        add_library(qv::libdeflate ALIAS PkgConfig::LIBDEFLATE)
    endif()
endif()

if(QUORVANE_BUILD_TESTS)
    find_package(GTest CONFIG REQUIRED)
    # cpp-httplib for the in-process loopback servers of the tests (Debian builds it as a
    # library with OpenSSL support).
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
