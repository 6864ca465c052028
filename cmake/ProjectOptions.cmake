# Warnings and sanitizers for project code. Targets opt in with orvel_project_target().
add_library(orvel_options INTERFACE)
# Compilers only: the resource compiler takes no such options.
target_compile_options(orvel_options INTERFACE $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Werror>)
# Includes name their folder: "serial/serial_port.h" from the project's root, and
# "basestation/send.h" for the folders under app/.
add_library(orvel_options_includes INTERFACE)
target_include_directories(orvel_options_includes INTERFACE ${PROJECT_SOURCE_DIR}
                           ${PROJECT_SOURCE_DIR}/app ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(orvel_options INTERFACE orvel_options_includes)

if(ORVEL_SANITIZE)
    string(REPLACE ";" "," _san "${ORVEL_SANITIZE}")
    add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${_san})
endif()

function(orvel_project_target target)
    target_link_libraries(${target} PRIVATE orvel_options)
endfunction()

if(WIN32)
    # Windows 7 and later; UTF-16 system calls throughout (names cross as UTF-8 inside).
    add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
    # The compiler's runtime (libstdc++, libgcc, winpthread) linked in, so orvel-cli.exe and
    # vexcom.dll need nothing beside them but the system's own libraries.
    add_link_options(-static -static-libgcc -static-libstdc++)
endif()
