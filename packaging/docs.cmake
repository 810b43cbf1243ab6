# Documentation: the man pages (scdoc sources turned into roff at build time), the project's
# documents, and each package's copyright and changelog in its own doc folder.
find_program(SCDOC_EXECUTABLE scdoc REQUIRED)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
find_program(AWK_EXECUTABLE NAMES mawk gawk awk REQUIRED)

# The pages' date is the changelog's latest entry, so a build of the same sources makes the same
# pages (and the same packages).
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog rv_trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE ".*  (.*)$" "\\1" rv_changelog_date "${rv_trailer}")
execute_process(COMMAND date -d "${rv_changelog_date}" +%s OUTPUT_VARIABLE RUNVIEW_SOURCE_DATE_EPOCH
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rv_rc)
if(NOT rv_rc EQUAL 0)
  message(FATAL_ERROR "packaging/debian/changelog: no date in its last line (\"${rv_trailer}\")")
endif()

set(RV_MAN_DIR ${CMAKE_CURRENT_BINARY_DIR}/man)
set(RV_MAN_PAGES "")
foreach(page rvsh.1 rvagent.8 rvagent.toml.5)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/man/${page}.scd)
  configure_file(${src} ${RV_MAN_DIR}/${page}.scd @ONLY)
  add_custom_command(OUTPUT ${RV_MAN_DIR}/${page} ${RV_MAN_DIR}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${RUNVIEW_SOURCE_DATE_EPOCH}
            sh -c "\"$0\" < \"$1.scd\" > \"$1.raw\" && \"$2\" -f \"$3\" \"$1.raw\" > \"$1\" && \"$4\" -9n -c \"$1\" > \"$1.gz\""
            ${SCDOC_EXECUTABLE} ${RV_MAN_DIR}/${page} ${AWK_EXECUTABLE}
            ${CMAKE_CURRENT_SOURCE_DIR}/man/tidy.awk ${GZIP_EXECUTABLE}
    DEPENDS ${RV_MAN_DIR}/${page}.scd ${CMAKE_CURRENT_SOURCE_DIR}/man/tidy.awk
    COMMENT "Man page ${page}" VERBATIM)
  list(APPEND RV_MAN_PAGES ${RV_MAN_DIR}/${page} ${RV_MAN_DIR}/${page}.gz)
endforeach()
add_custom_target(runview_man_pages ALL DEPENDS ${RV_MAN_PAGES})
install(FILES ${RV_MAN_DIR}/rvsh.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT shell)
install(FILES ${RV_MAN_DIR}/rvagent.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT agent)
install(FILES ${RV_MAN_DIR}/rvagent.toml.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT agent)

add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${GZIP_EXECUTABLE}
          ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog VERBATIM)
add_custom_target(runview_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)

# Component -> Debian package name; deb.cmake names the packages from the same list.
set(RV_COMPONENT_PACKAGES
    lib librunview${PROJECT_VERSION_MAJOR}
    platform librunview-platform${PROJECT_VERSION_MAJOR}
    dev librunview-dev
    shell runview-shell
    agent runview-agent)
set(rv_pairs ${RV_COMPONENT_PACKAGES})
while(rv_pairs)
  list(POP_FRONT rv_pairs component package)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endwhile()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/shell.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/runview-shell COMPONENT shell)
install(FILES ${CMAKE_SOURCE_DIR}/docs/agent.md ${CMAKE_SOURCE_DIR}/docs/chassis.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/runview-agent COMPONENT agent)
