# Every dependency becomes one imported target; where it came from is listed in the summary.
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
if(QUORVANE_MINGW_CROSS)
    # Debian has no MinGW builds of these: their header-only forms from the build machine.
    include(HeaderOnlyForCross)
else()
    find_package(fmt CONFIG REQUIRED)
    find_package(nlohmann_json 3 CONFIG REQUIRED)
    find_package(CLI11 CONFIG REQUIRED)
endif()
if(NOT WIN32)
    find_package(CURL REQUIRED)
    find_package(OpenSSL REQUIRED)
endif()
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

# libzstd: binary deltas of files. Debian has no MinGW build of it, so the Windows build has none
# and downloads files whole.
if(NOT QUORVANE_MINGW_CROSS)
    find_package(zstd CONFIG QUIET)
    if(TARGET zstd::libzstd_static)
        add_library(qv::zstd ALIAS zstd::libzstd_static)
    elseif(TARGET zstd::libzstd_shared)
        add_library(qv::zstd ALIAS zstd::libzstd_shared)
    else()
        find_package(PkgConfig REQUIRED)
        pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
        add_library(qv::zstd ALIAS PkgConfig::ZSTD)
    endif()
endif()

# The window's images: stb_image everywhere. The window's toolkit: GLFW, Dear ImGui with its GLFW
# and OpenGL 3 backends and OpenGL, except on Windows, whose window is made of Windows' own parts.
if(NOT DEFINED QUORVANE_BUILD_GUI OR QUORVANE_BUILD_GUI)
    add_library(qv_stb INTERFACE)
    if(QUORVANE_MINGW_CROSS)
        find_path(QUORVANE_STB_DIR stb_image.h PATHS /usr/include PATH_SUFFIXES stb
                  NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    else()
        find_path(QUORVANE_STB_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
    endif()
    if(QUORVANE_MINGW_CROSS)
        # Only stb's own folder of the build machine's headers, compiled here.
        set(_stb_staging ${CMAKE_BINARY_DIR}/cross-include-stb)
        file(MAKE_DIRECTORY ${_stb_staging})
        file(COPY ${QUORVANE_STB_DIR}/stb_image.h DESTINATION ${_stb_staging})
        target_include_directories(qv_stb SYSTEM INTERFACE ${_stb_staging})
        target_compile_definitions(qv_stb INTERFACE QUORVANE_STB_IMPLEMENTATION=1)
    else()
        # Debian's libstb holds the implementation; vcpkg's stb is headers only.
        find_library(QUORVANE_STB_LIBRARY stb)
        target_include_directories(qv_stb INTERFACE ${QUORVANE_STB_DIR})
        if(QUORVANE_STB_LIBRARY)
            target_link_libraries(qv_stb INTERFACE ${QUORVANE_STB_LIBRARY})
        else()
            target_compile_definitions(qv_stb INTERFACE QUORVANE_STB_IMPLEMENTATION=1)
        endif()
    endif()
    add_library(qv::stb ALIAS qv_stb)
endif()
if((NOT DEFINED QUORVANE_BUILD_GUI OR QUORVANE_BUILD_GUI) AND NOT WIN32)
    find_package(OpenGL REQUIRED)
    find_package(glfw3 CONFIG QUIET)
    find_package(imgui CONFIG QUIET)
    add_library(qv_gui_toolkit INTERFACE)
    if(TARGET imgui::imgui AND TARGET glfw)
        target_link_libraries(qv_gui_toolkit INTERFACE imgui::imgui glfw OpenGL::GL)
    else()
        find_package(PkgConfig REQUIRED)
        pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
        pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
        target_link_libraries(qv_gui_toolkit INTERFACE PkgConfig::IMGUI PkgConfig::GLFW OpenGL::GL)
    endif()
    add_library(qv::gui_toolkit ALIAS qv_gui_toolkit)
endif()

# Boost.Beast and Asio (header-only): the tool's HTTP service. Not offered to the MinGW
# cross-build, which builds the player's programs only.
if(NOT QUORVANE_MINGW_CROSS)
    find_package(Boost 1.74 CONFIG QUIET)
    if(TARGET Boost::headers)
        add_library(qv_beast INTERFACE)
        target_link_libraries(qv_beast INTERFACE Boost::headers OpenSSL::SSL OpenSSL::Crypto)
        # Beast speaks std::string_view, as the rest of the code does. Every compiler of ours has
        # C++20 coroutines; Boost 1.74 recognises them on GCC only (on Clang it looks for the
        # older <experimental/coroutine>).
        target_compile_definitions(qv_beast INTERFACE BOOST_BEAST_USE_STD_STRING_VIEW
                                                      BOOST_ASIO_NO_DEPRECATED
                                                      BOOST_ASIO_HAS_CO_AWAIT=1)
        add_library(qv::beast ALIAS qv_beast)
    endif()
endif()

# cpp-httplib: the tests' loopback servers. Debian builds it as a library with OpenSSL support;
# vcpkg ships it header-only.
if(QUORVANE_MINGW_CROSS)
    # set by HeaderOnlyForCross: plain HTTP only
elseif(QUORVANE_BUILD_TESTS)
find_package(httplib CONFIG QUIET)
add_library(qv_httplib INTERFACE)
if(TARGET httplib::httplib)
    target_link_libraries(qv_httplib INTERFACE httplib::httplib OpenSSL::SSL OpenSSL::Crypto)
    target_compile_definitions(qv_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    target_link_libraries(qv_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
endif()
add_library(qv::httplib ALIAS qv_httplib)
endif()

if(QUORVANE_BUILD_TESTS AND NOT QUORVANE_MINGW_CROSS)
    find_package(GTest CONFIG REQUIRED)
endif()
