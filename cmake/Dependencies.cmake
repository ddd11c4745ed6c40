# Every dependency becomes one imported target; where it came from is listed in the summary.
find_package(Threads REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(nlohmann_json 3 CONFIG REQUIRED)
include(Blake3)

if(QUORVANE_BUILD_TESTS)
    find_package(GTest CONFIG REQUIRED)
endif()
