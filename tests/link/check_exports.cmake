# Fails unless the shared library's dynamic symbol table defines exactly the 21 functions
# of vexcom.h. Run as: cmake -DLIBRARY=<libvexcom.so> -DNM=<nm> -P check_exports.cmake
set(expected
    comm_close comm_is_open comm_open comm_open_str comm_reset comm_set_connection_type
    comm_set_modem_dial_string get_message get_message_size get_raw_char get_statistics
    get_status link_timer put_message put_raw_bytes put_raw_char put_raw_string
    raw_char_waiting read_buffer vantor_attention windll_link_timer)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found)
set(not_functions)
foreach(line ${lines})
    if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
        set(kind ${CMAKE_MATCH_1})
        set(name ${CMAKE_MATCH_2})
        list(APPEND found ${name})
        if(NOT kind STREQUAL "T")
            list(APPEND not_functions ${name})
        endif()
    endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
    message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
endif()
if(not_functions)
    message(FATAL_ERROR "exported but not functions: ${not_functions}")
endif()
list(LENGTH found count)
message(STATUS "${count} exports, all functions, exactly those of vexcom.h")
