# Fails when a source of the library (SRC, INCLUDE) uses the log record's word at offset 8
# other than in the one line that brings it to host order with the record's other two words:
# the word is the service's to fill, and nothing the library shows may depend on it.
file(GLOB_RECURSE sources ${SRC}/*.cpp ${SRC}/*.h ${INCLUDE}/*.h)
set(conversions 0)
foreach(source ${sources})
  file(STRINGS ${source} lines REGEX "word8|proc_log_rec[^;]*\\+ *8[^0-9]")
  foreach(line ${lines})
    if(source MATCHES "/process/proc_log_rec\\.cpp$" AND line MATCHES "^ *rec->word8 = get_be32\\(&rec->word8\\);$")
      math(EXPR conversions "${conversions} + 1")
    else()
      message(FATAL_ERROR "${source} uses the log record's word at offset 8: ${line}")
    endif()
  endforeach()
endforeach()
if(NOT conversions EQUAL 1)
  message(FATAL_ERROR "the byte-order fix-up of the log record's word at offset 8 is missing (${conversions})")
endif()
message(STATUS "the word at offset 8 is only converted, never read")
