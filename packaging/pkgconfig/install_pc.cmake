# Run by `cmake --install` (and by cpack): writes runview.pc and runview-platform.pc for the
# prefix being installed into, which may differ from the one the build was configured with.
foreach(dir_var RV_PC_LIBDIR RV_PC_INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${${dir_var}}")
    set(${dir_var} "\${prefix}/${${dir_var}}")
  endif()
endforeach()
set(RV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(name runview runview-platform)
  configure_file(${RV_PC_TEMPLATES}/${name}.pc.in ${RV_PC_STAGE}/${name}.pc @ONLY)
  file(INSTALL ${RV_PC_STAGE}/${name}.pc DESTINATION "${CMAKE_INSTALL_PREFIX}/${RV_PC_DEST}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
