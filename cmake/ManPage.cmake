# A man page compressed as Debian installs man pages: qm5_man_page(NAME
# SOURCE) builds NAME.1.gz from SOURCE (a path relative to the calling
# folder) with every build and installs it in section 1.
function(qm5_man_page name source)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/${name}.1.gz)
    add_custom_command(OUTPUT ${output}
        COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh ${CMAKE_CURRENT_SOURCE_DIR}/${source} ${output}
        DEPENDS ${source}
        VERBATIM)
    add_custom_target(${name}_man ALL DEPENDS ${output})
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
