# Run at every build (cmake -DSOURCE_DIR=... -DVERSION=... -DOUTPUT=... -P version.cmake): writes
# the header the programs print with --version, the project's version and, when the sources are a
# git checkout of their own, the commit they were built from ("-dirty" when files differ from
# it). The file is rewritten only when its text changes, so an unchanged tree rebuilds nothing.
set(revision "")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # A tarball unpacked inside some other repository is not a checkout of runview.
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" src)
  endif()
  if(rc EQUAL 0 AND top STREQUAL src)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE revision RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(revision "")
    else()
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                      OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND NOT changes STREQUAL "")
        string(APPEND revision "-dirty")
      endif()
    endif()
  endif()
endif()

if(revision STREQUAL "")
  set(text "${VERSION}")
else()
  set(text "${VERSION} (git ${revision})")
endif()
set(content "/* Written at build time by packaging/version.cmake. */
#pragma once
#define RUNVIEW_VERSION \"${VERSION}\"
#define RUNVIEW_REVISION \"${revision}\"
/* What --version prints after the program's name. */
#define RUNVIEW_VERSION_TEXT \"${text}\"
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
