# The user guide as a PDF, one recipe for every tree that ships it: the Linux package
# (packaging/) and the Windows installer and zip (packaging/windows/). Markdown to HTML
# (pandoc), HTML to PDF (weasyprint); both are programs of the build machine, so a cross
# build finds them too.
include_guard(DIRECTORY)

# The file name the window looks for, beside itself on Windows and in the guide folder on
# Linux (app/ui/orvel_updater_dlg.h spells it for the window).
set(ORVEL_GUIDE_NAME "User Guide - TQR-VLX File Transfer Utility R1.13.pdf")

# orvel_user_guide_pdf(PDF)
# A rule that writes the guide to PDF (a full path; its folder is made); a target that lists
# PDF among its dependencies has it built.
function(orvel_user_guide_pdf pdf)
    foreach(tool pandoc weasyprint)
        string(TOUPPER ${tool} var)
        find_program(${var} ${tool})
        if(NOT ${var})
            message(FATAL_ERROR "the user guide needs ${tool}: run scripts/install-deps.sh")
        endif()
    endforeach()
    set(guide_dir ${PROJECT_SOURCE_DIR}/docs/guide)
    set(html ${CMAKE_CURRENT_BINARY_DIR}/user-guide.html)
    file(GLOB images CONFIGURE_DEPENDS ${guide_dir}/*.png)
    add_custom_command(OUTPUT ${html}
        COMMAND ${PANDOC} --standalone --toc --toc-depth=2 --metadata toc-title=Contents
                --from markdown --to html5 --css guide.css
                --metadata lang=en-GB --output ${html} ${guide_dir}/user-guide.md
        DEPENDS ${guide_dir}/user-guide.md
        VERBATIM)
    # The base is the source folder: the HTML names the style sheet and the pictures there.
    cmake_path(GET pdf PARENT_PATH pdf_dir)
    add_custom_command(OUTPUT ${pdf}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${pdf_dir}
        COMMAND ${WEASYPRINT} --quiet --base-url ${guide_dir}/ ${html} ${pdf}
        DEPENDS ${html} ${guide_dir}/guide.css ${images}
        COMMENT "User guide (PDF)"
        VERBATIM)
endfunction()
