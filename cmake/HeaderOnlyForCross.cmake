# For the MinGW cross-build: fmt, nlohmann/json and CLI11 in their header-only forms from the
# build machine's Debian packages, and GoogleTest built from Debian's sources. Only the headers of
# these libraries are exposed, never the rest of /usr/include. (Debian's cpp-httplib is a compiled
# library, so this build has no development server and no loopback test servers.)
set(_staging ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${_staging})
foreach(_dir fmt nlohmann CLI)
    if(NOT EXISTS ${_staging}/${_dir})
        file(CREATE_LINK /usr/include/${_dir} ${_staging}/${_dir} SYMBOLIC)
    endif()
endforeach()

add_library(qv_cross_fmt INTERFACE)
target_include_directories(qv_cross_fmt SYSTEM INTERFACE ${_staging})
target_compile_definitions(qv_cross_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS qv_cross_fmt)
add_library(qv_cross_json INTERFACE)
target_include_directories(qv_cross_json SYSTEM INTERFACE ${_staging})
add_library(nlohmann_json::nlohmann_json ALIAS qv_cross_json)
add_library(CLI11::CLI11 ALIAS qv_cross_json)

if(QUORVANE_BUILD_TESTS)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    # Defines GTest::gtest, GTest::gtest_main and GTest::gmock.
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
