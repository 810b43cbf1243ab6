cmake_minimum_required(VERSION 3.25)
# Fails unless librunview-platform (LIB) exports exactly the platform's C functions and the host
# entry points the programs use: an internal helper or a template instance of the standard
# library in its dynamic symbols would become part of its ABI.
set(c_abi cmd_paraminfo_to_rxhandle cmd_prt_arg_make cmd_tuple cmd_prt cmd_prt_send
    cmd_req_cmdId_getnext mts_bind mts_unbind mts_errno_get cmi_req_resp cmi_remote_req_resp
    syserr2str tosk_print_mts_error_message sysmgrcmn_vdc_id_get vdc_is_created
    sysmgr_cli_srv_uuid_pid_get get_service_pid get_pid_mem_usage get_max_allowed_vdc
    pdb_get_max_slot pfm_get_all_modules_in_chassis libutils_vchassis_tor pfm_misc_get_cpu_util)
set(host output_open output_close output_set_sink default_socket_path transport_set_socket_path
    transport_socket_path transport_set_deadline_ms transport_set_embedded transport_probe
    transport_get_role set_current_vdc output_set_write_hook output_pending_text transport_faults
    transport_faults_reset last_cpu_history transport_probe_agent transport_last_refusal
    services_list service_control agent_details_get cores_list exit_log_list transport_share_queue)

execute_process(COMMAND nm -D -C --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(seen "")
foreach(line ${lines})
  if(NOT line MATCHES "^[0-9a-f]+ [A-Za-z] (.+)$")
    continue()
  endif()
  set(sym "${CMAKE_MATCH_1}")
  if(sym IN_LIST c_abi)
    list(APPEND seen ${sym})
  elseif(sym MATCHES "^rvp::([a-z_]+)(\\[abi:cxx11\\])?\\(" AND CMAKE_MATCH_1 IN_LIST host)
    list(APPEND seen ${CMAKE_MATCH_1})
  else()
    message(FATAL_ERROR "unexpected export: ${sym}")
  endif()
endforeach()
foreach(sym ${c_abi} ${host})
  if(NOT sym IN_LIST seen)
    message(FATAL_ERROR "not exported: ${sym}")
  endif()
endforeach()
list(LENGTH seen count)
message(STATUS "${count} functions exported")
