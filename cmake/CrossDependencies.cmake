# Dependencies of a cross build, which the target system's folders do not hold.
#
# JSON: header-only, so Debian's headers serve every target. Only its own folder is put on the
# include path: the whole of /usr/include would hand the cross compiler this machine's C
# library headers.
set(_json_include ${CMAKE_BINARY_DIR}/cross-include)
if(NOT EXISTS ${_json_include}/nlohmann)
    if(NOT EXISTS /usr/include/nlohmann/json.hpp)
        message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev")
    endif()
    file(MAKE_DIRECTORY ${_json_include})
    file(CREATE_LINK /usr/include/nlohmann ${_json_include}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_json_include}
    INTERFACE_INCLUDE_DIRECTORIES ${_json_include})

# GoogleTest: built for the target from Debian's sources (package googletest).
if(ORVEL_BUILD_TESTS)
    set(_gtest_src /usr/src/googletest)
    if(NOT EXISTS ${_gtest_src}/CMakeLists.txt)
        message(FATAL_ERROR "${_gtest_src} not found: install googletest")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(${_gtest_src} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    foreach(_lib gtest gtest_main gmock gmock_main)
        if(NOT TARGET GTest::${_lib})
            add_library(GTest::${_lib} ALIAS ${_lib})
        endif()
    endforeach()
endif()
