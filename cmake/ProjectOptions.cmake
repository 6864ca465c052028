# Warnings and sanitizers for project code. Targets opt in with orvel_project_target().
add_library(orvel_options INTERFACE)
target_compile_options(orvel_options INTERFACE -Wall -Wextra -Werror)

if(ORVEL_SANITIZE)
    string(REPLACE ";" "," _san "${ORVEL_SANITIZE}")
    add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${_san})
endif()

function(orvel_project_target target)
    target_link_libraries(${target} PRIVATE orvel_options)
endfunction()
