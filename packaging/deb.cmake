# The Debian packages, made by `cpack -G DEB` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (scripts/package.sh): one per component of the install rules.
#   librunview1            librunview.so.1, the command library
#   librunview-platform1   librunview-platform.so.1, the platform it runs on
#   librunview-dev         headers, the .so links, the CMake package, the pkg-config files
#   runview-shell          rvsh, its man page and bash completion
#   runview-agent          rvagent, its systemd unit, configuration and man pages
set(RUNVIEW_PACKAGE_MAINTAINER "runview maintainers <maintainers@runview.invalid>"
    CACHE STRING "The Maintainer field of the Debian packages")

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/conffiles.in
               ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME runview)
set(CPACK_PACKAGE_VENDOR "the runview developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "process and resource commands of a modular switch's shell")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Install rules with absolute destinations (/etc, /lib/systemd/system) and the .pc files written
# at install time both need the real prefix with a staging DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib platform dev shell agent)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${RUNVIEW_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE runview)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies on other packages from the binaries (dpkg-shlibdeps); on each other from the
# component dependencies below, at this exact version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds our own libraries, which no installed package holds yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(rv_pairs ${RV_COMPONENT_PACKAGES})
while(rv_pairs)
  list(POP_FRONT rv_pairs component package)
  string(TOUPPER ${component} c)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${package})
endwhile()

set(CPACK_COMPONENT_LIB_DEPENDS platform)
set(CPACK_COMPONENT_DEV_DEPENDS lib platform)
set(CPACK_COMPONENT_SHELL_DEPENDS lib platform)

set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PLATFORM_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_SHELL_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_AGENT_PACKAGE_SECTION admin)
# The libraries' shlibs files, so packages built against them depend on this version or later
# (only the library packages hold shared objects), and the loader's cache renewed through the
# ldconfig trigger. CPack also writes postinst and postrm scripts that call ldconfig, which
# lintian warns about; they do no harm next to the trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/debian/triggers)
set(CPACK_DEBIAN_PLATFORM_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/debian/triggers)
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_SHELL_PACKAGE_SUGGESTS "runview-agent, bash-completion")
# show tech-support loads libarchive when it makes an archive (no other command starts with it),
# so dpkg-shlibdeps cannot see it: named here.
set(CPACK_DEBIAN_SHELL_PACKAGE_DEPENDS "libarchive13")
# rvagent's metrics endpoint links libmicrohttpd and libcrypt (dpkg-shlibdeps puts them into
# Depends); what scrapes it is a suggestion.
set(CPACK_DEBIAN_AGENT_PACKAGE_SUGGESTS "prometheus")

set(CPACK_COMPONENT_LIB_DESCRIPTION
"command library of a switch shell's process and resource commands
librunview.so.1 holds the handlers of the process and resource commands of
a modular switch's shell: show processes (cpu, memory, log, history), clear
processes log and show system resources, with their text and tagged fields.
A shell calls one handler per command; the handler asks the node agent
through the platform library.")
set(CPACK_COMPONENT_PLATFORM_DESCRIPTION
"platform library the runview command library runs on
librunview-platform.so.1 provides the functions the runview command library
calls: the shell's output channel, the message transport to the local node
agent over a Unix socket, and the system manager and platform manager
clients.")
set(CPACK_COMPONENT_DEV_DESCRIPTION
"development files of the runview libraries
Headers of the runview command library and of its platform (the C
functions, the failure codes, the host entry points of the output channel
and the transport), the linker names, a CMake package (find_package(runview
CONFIG): runview::runview, runview::platform) and pkg-config files
(runview.pc, runview-platform.pc).")
set(CPACK_COMPONENT_SHELL_DESCRIPTION
"runview shell for the process and resource commands of this host
rvsh runs show processes, show processes cpu, memory and log, show system
resources and their relatives, as one command or interactively with line
editing, help, abbreviations and completion, and renders them as text,
through line filters or as JSON. Without a running node agent it runs the
agent inside itself.")
set(CPACK_COMPONENT_AGENT_DESCRIPTION
"runview node agent, with its systemd unit and configuration
rvagent answers the runview commands for its host from /proc, samples the
host every second for the CPU history and utilisation figures, supervises
the services of its configuration and keeps their exit log, and routes
requests between the hosts of a chassis over ZeroMQ with CURVE keys.")

include(CPack)
