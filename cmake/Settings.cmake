# The built-in settings. Each is a cache variable and can be overridden at run time by the
# environment variable of the same name.
set(QUORVANE_MANIFEST_URL "https://patch.quorvane.example/manifest.json"
    CACHE STRING "URL of the update manifest; several, separated by spaces or semicolons, are tried in order")
set(QUORVANE_AUTH_BASE_URL "https://auth.quorvane.example"
    CACHE STRING "Base URL of the authentication service (/verify is appended)")
set(QUORVANE_WEBSITE_URL "https://www.quorvane.example"
    CACHE STRING "Address the Website button opens")
set(QUORVANE_MANIFEST_PUBLIC_KEYS "" CACHE STRING
    "ECDSA P-256 public keys (base64 DER, comma-separated) that sign the manifest; none: unsigned")
set(QUORVANE_MANIFEST_SIGNATURES_REQUIRED 1 CACHE STRING
    "How many distinct keys of QUORVANE_MANIFEST_PUBLIC_KEYS must have signed the manifest")
if(NOT QUORVANE_MANIFEST_SIGNATURES_REQUIRED MATCHES "^[1-9][0-9]?$")
    message(FATAL_ERROR "QUORVANE_MANIFEST_SIGNATURES_REQUIRED (${QUORVANE_MANIFEST_SIGNATURES_REQUIRED}) "
                        "must be a count of keys from 1 to 99")
endif()
string(REPLACE "," ";" _qv_key_list "${QUORVANE_MANIFEST_PUBLIC_KEYS}")
list(REMOVE_ITEM _qv_key_list "")
list(REMOVE_DUPLICATES _qv_key_list)
list(LENGTH _qv_key_list _qv_key_list_count)
if(_qv_key_list_count GREATER 0 AND QUORVANE_MANIFEST_SIGNATURES_REQUIRED GREATER _qv_key_list_count)
    message(FATAL_ERROR "QUORVANE_MANIFEST_SIGNATURES_REQUIRED (${QUORVANE_MANIFEST_SIGNATURES_REQUIRED}) "
                        "asks for more signatures than QUORVANE_MANIFEST_PUBLIC_KEYS names keys "
                        "(${_qv_key_list_count}): no manifest could ever be accepted")
endif()
option(QUORVANE_HASH_CACHE
       "Remember file hashes between launches (patcher_hash_cache.txt); OFF: every launch hashes afresh"
       ON)
if(QUORVANE_HASH_CACHE)
    set(QUORVANE_HASH_CACHE_VALUE true)
else()
    set(QUORVANE_HASH_CACHE_VALUE false)
endif()
set(QUORVANE_PRODUCT_NAME "Quorvane Patcher" CACHE STRING
    "Product name: window title, message boxes and the executable's Properties")
set(QUORVANE_COMPANY_NAME "Quorvane" CACHE STRING "Publisher named in the executable's Properties")
set(QUORVANE_GAME_EXE "Quorvane.exe" CACHE STRING
    "File name of the game executable in the game folder, which the patcher starts")
set(QUORVANE_DATA_INI "data.ini" CACHE STRING
    "File name of the game's configuration in the game folder, which lists its GRF archives")
set(QUORVANE_INSTANCE_NAME "" CACHE STRING
    "Name of the lock that lets one patcher run at a time; empty: the product name's letters and digits")
foreach(_qv_name QUORVANE_GAME_EXE QUORVANE_DATA_INI)
    if(NOT ${_qv_name} MATCHES "^[^/\\:*?\"<>|]+$" OR ${_qv_name} MATCHES "^\\.+$"
       OR ${_qv_name} MATCHES "[. ]$")
        message(FATAL_ERROR "${_qv_name} (${${_qv_name}}) must be a file name in the game folder: "
                            "no folder, none of \\ / : * ? \" < > |, not ending in a dot or a blank")
    endif()
endforeach()
# Derived from the product name, so two products built from this code never block each other.
if(QUORVANE_INSTANCE_NAME STREQUAL "")
    string(REGEX REPLACE "[^A-Za-z0-9]" "" QUORVANE_INSTANCE_NAME_VALUE "${QUORVANE_PRODUCT_NAME}")
    set(QUORVANE_INSTANCE_ORIGIN "from the product name")
else()
    set(QUORVANE_INSTANCE_NAME_VALUE "${QUORVANE_INSTANCE_NAME}")
    set(QUORVANE_INSTANCE_ORIGIN "given")
endif()
if(NOT QUORVANE_INSTANCE_NAME_VALUE MATCHES "^[A-Za-z0-9._-]+$")
    message(FATAL_ERROR "The single-instance name (${QUORVANE_INSTANCE_NAME_VALUE}) must be letters, "
                        "digits, '.', '_' or '-': set QUORVANE_INSTANCE_NAME or a product name "
                        "with letters")
endif()
foreach(_qv_name QUORVANE_PRODUCT_NAME QUORVANE_COMPANY_NAME)
    if(${_qv_name} STREQUAL "" OR ${_qv_name} MATCHES "[\"\\]")
        message(FATAL_ERROR "${_qv_name} must be set, without \" or \\")
    endif()
endforeach()
set(QUORVANE_AUTH_SIGNING_KEY "" CACHE STRING
    "64 hexadecimal characters shared with the authentication service; generated when empty")

# A key generated once for the checkout, so that every build of it (Linux, Windows, sanitizers)
# carries the same one; copied beside the binaries so the operator finds it there too, and can
# give it to the authentication service. Git ignores the file.
set(_key_file ${CMAKE_SOURCE_DIR}/auth_signing_key.txt)
set(_key_copy ${CMAKE_BINARY_DIR}/bin/auth_signing_key.txt)
# A key an earlier build generated into its own tree is adopted as the checkout's.
if(NOT EXISTS ${_key_file} AND EXISTS ${_key_copy})
    file(COPY_FILE ${_key_copy} ${_key_file})
endif()

function(quorvane_random_hex_key out_var)
    if(EXISTS /dev/urandom)
        file(READ /dev/urandom _bytes LIMIT 32 HEX)
    else()
        execute_process(
            COMMAND powershell -NoProfile -Command
                "$b = New-Object byte[] 32; [Security.Cryptography.RandomNumberGenerator]::Create().GetBytes($b); -join ($b | ForEach-Object { $_.ToString('x2') })"
            OUTPUT_VARIABLE _bytes OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
        if(NOT _rc EQUAL 0)
            message(FATAL_ERROR "No random source to generate the signing key: "
                                "set QUORVANE_AUTH_SIGNING_KEY to 64 hexadecimal characters.")
        endif()
    endif()
    string(TOLOWER "${_bytes}" _bytes)
    set(${out_var} "${_bytes}" PARENT_SCOPE)
endfunction()

if(QUORVANE_AUTH_SIGNING_KEY STREQUAL "")
    if(EXISTS ${_key_file})
        file(READ ${_key_file} _signing_key)
        string(STRIP "${_signing_key}" _signing_key)
        set(QUORVANE_SIGNING_KEY_ORIGIN "generated earlier, ${_key_file}")
    else()
        quorvane_random_hex_key(_signing_key)
        file(WRITE ${_key_file} "${_signing_key}\n")
        file(CHMOD ${_key_file} PERMISSIONS OWNER_READ OWNER_WRITE)
        message(STATUS "No QUORVANE_AUTH_SIGNING_KEY given: generated a random signing key into "
                       "${_key_file}; give the same key to the authentication service.")
        set(QUORVANE_SIGNING_KEY_ORIGIN "generated now, ${_key_file}")
    endif()
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    file(COPY_FILE ${_key_file} ${_key_copy})
    file(CHMOD ${_key_copy} PERMISSIONS OWNER_READ OWNER_WRITE)
else()
    set(_signing_key "${QUORVANE_AUTH_SIGNING_KEY}")
    set(QUORVANE_SIGNING_KEY_ORIGIN "given at configure time")
endif()
if(NOT _signing_key MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "QUORVANE_AUTH_SIGNING_KEY must be 64 hexadecimal characters")
endif()
string(LENGTH "${_signing_key}" _key_length)
if(NOT _key_length EQUAL 64)
    message(FATAL_ERROR "QUORVANE_AUTH_SIGNING_KEY must be 64 hexadecimal characters")
endif()
set(QUORVANE_BUILTIN_SIGNING_KEY "${_signing_key}")

set(QUORVANE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/src/config/build_settings.hpp.in
               ${QUORVANE_GENERATED_DIR}/config/build_settings.hpp @ONLY)

# The window's images, its font and the program's icon: an operator's own folder with the same
# file names brands the patcher (README, "Branding").
set(QUORVANE_ASSETS_DIR "${CMAKE_SOURCE_DIR}/assets" CACHE PATH
    "Folder of the window's images (background, Play, Website, Exit and their Hover/Press looks), icon.png, icon.ico and DejaVuSans.ttf")
foreach(_qv_asset background Play PlayHover PlayPress Website WebsiteHover WebsitePress Exit
                  ExitHover ExitPress icon)
    if(NOT EXISTS "${QUORVANE_ASSETS_DIR}/${_qv_asset}.png")
        message(FATAL_ERROR "QUORVANE_ASSETS_DIR (${QUORVANE_ASSETS_DIR}) has no ${_qv_asset}.png: "
                            "copy assets/ and replace the images you want to change")
    endif()
endforeach()

