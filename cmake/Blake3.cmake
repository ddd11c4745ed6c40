# BLAKE3 as the target `qv::blake3`: a CMake package when one exists (vcpkg), otherwise the
# official C sources that Debian's librust-blake3-dev installs, with the x86-64 assembly
# kernels where the toolchain can build them and the portable C code elsewhere.
find_package(BLAKE3 CONFIG QUIET)
if(TARGET BLAKE3::blake3)
    add_library(qv::blake3 ALIAS BLAKE3::blake3)
    set(QUORVANE_BLAKE3_SOURCE "CMake package (${BLAKE3_DIR})")
    return()
endif()

file(GLOB _blake3_candidates LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
find_path(QUORVANE_BLAKE3_C_DIR blake3.h
    HINTS ${QUORVANE_BLAKE3_C_DIR} ${_blake3_candidates}
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
    DOC "Folder holding the official BLAKE3 C sources")
if(NOT QUORVANE_BLAKE3_C_DIR)
    message(FATAL_ERROR "BLAKE3 not found: install librust-blake3-dev (scripts/setup-deps.sh) "
                        "or set QUORVANE_BLAKE3_C_DIR to the c/ folder of the BLAKE3 sources.")
endif()

set(_b3 ${QUORVANE_BLAKE3_C_DIR})
set(_blake3_sources ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c)
set(_blake3_defs)
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _arch)
if(_arch MATCHES "^(x86_64|amd64)$" AND NOT MSVC)
    if(WIN32)
        set(_asm_suffix x86-64_windows_gnu.S)
    else()
        set(_asm_suffix x86-64_unix.S)
    endif()
    enable_language(ASM)
    foreach(_kernel sse2 sse41 avx2 avx512)
        list(APPEND _blake3_sources ${_b3}/blake3_${_kernel}_${_asm_suffix})
    endforeach()
    set(_blake3_kind "x86-64 assembly")
else()
    list(APPEND _blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
    if(_arch MATCHES "^(aarch64|arm64)$")
        list(APPEND _blake3_sources ${_b3}/blake3_neon.c)
        list(APPEND _blake3_defs BLAKE3_USE_NEON=1)
        set(_blake3_kind "NEON")
    else()
        set(_blake3_kind "portable C")
    endif()
endif()

add_library(qv_blake3 STATIC ${_blake3_sources})
target_include_directories(qv_blake3 SYSTEM PUBLIC ${_b3})
target_compile_definitions(qv_blake3 PRIVATE ${_blake3_defs})
set_target_properties(qv_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(qv::blake3 ALIAS qv_blake3)
set(QUORVANE_BLAKE3_SOURCE "C sources in ${_b3} (${_blake3_kind})")
