# How test programs and benchmarks are declared, for tests/ and the Windows build's tests/wine.
include_guard(GLOBAL)

# orvel_test_program(NAME SOURCES src... [LIBS lib...] [DEFINES def...])
# A program of the test suite, built with the project's warnings. A program whose path a
# define names as $<TARGET_FILE:name> is built before it, so a test never runs a stale one.
function(orvel_test_program name)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBS;DEFINES")
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    if(ARG_DEFINES)
        target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
        string(REGEX MATCHALL "\\$<TARGET_FILE:[^>]+>" _programs "${ARG_DEFINES}")
        foreach(program IN LISTS _programs)
            string(REGEX REPLACE "^\\$<TARGET_FILE:(.+)>$" "\\1" program "${program}")
            add_dependencies(${name} ${program})
        endforeach()
    endif()
    orvel_project_target(${name})
endfunction()

# orvel_add_test(NAME SOURCES src... [LIBS lib...] [DEFINES def...] [OWN_MAIN] [WHOLE]
#                [DISCOVERY_TIMEOUT s] [PREFIX text] [TIMEOUT s] [ENV VAR=value] [LABEL label]
#                [RESOURCE_LOCK name])
# A GoogleTest program, each of whose tests ctest runs on its own; WHOLE makes the program one
# ctest test instead (for a program whose every start is dear, as under Wine). OWN_MAIN: the
# program has its own main(). ENV and LABEL take one value each: a list would be split on its
# way through test discovery.
function(orvel_add_test name)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "OWN_MAIN;WHOLE"
                          "DISCOVERY_TIMEOUT;PREFIX;TIMEOUT;ENV;LABEL;RESOURCE_LOCK"
                          "SOURCES;LIBS;DEFINES")
    if(ARG_OWN_MAIN)
        set(_gtest GTest::gtest)
    else()
        set(_gtest GTest::gtest_main)
    endif()
    orvel_test_program(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} ${_gtest}
                       DEFINES ${ARG_DEFINES})

    set(_properties)  # each option as the test property it sets
    foreach(pair TIMEOUT:TIMEOUT RESOURCE_LOCK:RESOURCE_LOCK ENV:ENVIRONMENT LABEL:LABELS)
        string(REPLACE ":" ";" pair ${pair})
        list(GET pair 0 option)
        list(GET pair 1 property)
        if(DEFINED ARG_${option})
            list(APPEND _properties ${property} ${ARG_${option}})
        endif()
    endforeach()

    if(ARG_WHOLE)
        add_test(NAME ${name} COMMAND ${name})
        if(_properties)
            set_tests_properties(${name} PROPERTIES ${_properties})
        endif()
        return()
    endif()
    if(NOT DEFINED ARG_DISCOVERY_TIMEOUT)
        set(ARG_DISCOVERY_TIMEOUT 30)
    endif()
    set(_discover DISCOVERY_TIMEOUT ${ARG_DISCOVERY_TIMEOUT})
    if(DEFINED ARG_PREFIX)
        list(APPEND _discover TEST_PREFIX ${ARG_PREFIX})
    endif()
    if(_properties)
        list(APPEND _discover PROPERTIES ${_properties})
    endif()
    gtest_discover_tests(${name} ${_discover})
endfunction()

# orvel_add_benchmark(NAME SOURCES src... [LIBS lib...] [DEFINES def...] [RUN [arg...]])
# A program that prints figures rather than passing or failing. With RUN the suite runs it
# once with those arguments, labelled benchmark so that sanitizer runs can leave it out.
function(orvel_add_benchmark name)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBS;DEFINES;RUN")
    orvel_test_program(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} DEFINES ${ARG_DEFINES})
    if(DEFINED ARG_RUN OR "RUN" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
        add_test(NAME ${name} COMMAND ${name} ${ARG_RUN})
        set_tests_properties(${name} PROPERTIES LABELS benchmark)
    endif()
endfunction()
