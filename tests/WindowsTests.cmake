# The MinGW cross-build: the unit tests that need neither loopback servers (cpp-httplib), OpenSSL
# nor POSIX-only calls, run under Wine by scripts/test-windows.sh, and the fake game of the
# end-to-end run, with the program that holds a file as a virus scanner does.
add_executable(fake_game e2e/fake_game.cpp)
add_executable(hold_file e2e/hold_file.cpp)
target_link_options(hold_file PRIVATE -municode)

add_library(qv_test_support STATIC support/temp_dir.cpp support/log_capture.cpp
                                   support/grf_builder.cpp support/key_block.cpp
                                   support/system_texts.cpp support/fake_http_client.cpp)
target_include_directories(qv_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qv_test_support PUBLIC qv_net qv_platform qv_base GTest::gtest ZLIB::ZLIB)

function(qv_add_windows_tests name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} qv_test_support GTest::gtest_main)
endfunction()

qv_add_windows_tests(test_base
    SOURCES base/error_test.cpp base/log_test.cpp base/json_test.cpp base/shared_test.cpp
            base/hex_test.cpp base/base64_test.cpp base/text_test.cpp base/paths_test.cpp
    LIBRARIES qv_base)
qv_add_windows_tests(test_grf
    SOURCES grf/archive_test.cpp grf/patch_file_test.cpp grf/apply_test.cpp grf/diff_test.cpp
        grf/deflate_test.cpp grf/in_place_test.cpp
    LIBRARIES qv_grf)
qv_add_windows_tests(test_hashing
    SOURCES hashing/file_hash_test.cpp hashing/exe_hash_test.cpp hashing/file_hasher_test.cpp
            support/client_files.cpp
    LIBRARIES qv_hashing)
qv_add_windows_tests(test_net
    SOURCES net/http_test.cpp net/signature_test.cpp support/http_scenarios.cpp
            support/http_scenarios_remote.cpp support/gzip.cpp net/gzip_decoder_test.cpp net/rate_limit_test.cpp
    LIBRARIES qv_net)
qv_add_windows_tests(test_keys
    SOURCES keys/exe_patcher_test.cpp
    LIBRARIES qv_keys)
qv_add_windows_tests(test_protocol
    SOURCES protocol/manifest_test.cpp protocol/manifest_trust_test.cpp
            protocol/client_index_test.cpp support/client_files.cpp protocol/auth_test.cpp protocol/http_date_test.cpp
    LIBRARIES qv_protocol)
qv_add_windows_tests(test_update
    SOURCES update/downloader_test.cpp update/patch_run_test.cpp update/verifier_test.cpp
            update/progress_test.cpp update/repair_test.cpp support/client_files.cpp update/sources_test.cpp
            support/http_scenarios.cpp
            support/http_scenarios_remote.cpp
    LIBRARIES qv_update)
qv_add_windows_tests(test_frontend
    SOURCES frontend/command_line_test.cpp frontend/view_test.cpp frontend/redraw_pacing_test.cpp
            frontend/log_file_test.cpp
    LIBRARIES qv_frontend)
