# Run by `cmake --install` (and by cpack): writes rvagent.service for the prefix being installed
# into, which may differ from the one the build was configured with, so that its ExecStart names
# the agent and the configuration where they land.
foreach(dir_var RV_UNIT_SBINDIR RV_UNIT_CONFIG_DIR RV_UNIT_DEST)
  if(NOT IS_ABSOLUTE "${${dir_var}}")
    set(${dir_var} "${CMAKE_INSTALL_PREFIX}/${${dir_var}}")
  endif()
endforeach()
set(RVAGENT_PATH "${RV_UNIT_SBINDIR}/rvagent")
set(RVAGENT_CONFIG "${RV_UNIT_CONFIG_DIR}/rvagent.toml")
configure_file(${RV_UNIT_TEMPLATE} ${RV_UNIT_STAGE}/rvagent.service @ONLY)
file(INSTALL ${RV_UNIT_STAGE}/rvagent.service DESTINATION "${RV_UNIT_DEST}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
