cmake_minimum_required(VERSION 3.25)
# Fails unless the latest entry of the Debian changelog is this version: the packages' changelog
# must describe the packages it ships in.
file(STRINGS ${CHANGELOG} first LIMIT_COUNT 1)
if(NOT first MATCHES "^runview \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CHANGELOG}: first line \"${first}\" is not an entry of runview")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG}: the latest entry is ${CMAKE_MATCH_1}, the project is ${VERSION}")
endif()
