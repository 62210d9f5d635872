# What `cmake --install` puts under a prefix, in the usual layout:
#   bin/                 the programs and the simulators that stand in for hardware
#   lib/                 libKadc.so with the module driver libraries beside it (KADC
#                        loads libKnetE611.so and libKnetE622.so from its own folder),
#                        and libvelkor_mapping_guard.so, which they and the programs
#                        share (one guard of shared-memory mappings per process)
#   lib/velkor/ftdi/     the FTDI libraries on real chips (libftdi1), reached from the
#                        programs through bin/ftdi, where they look for them
#   share/velkor/        data files: the simulated line descriptions and an example
#                        KADC configuration
#   share/doc/velkor/    README.md and the pages of docs/ it links to
# Every rule is here, naming targets of the parts, so that the parts' own files stay
# about building. Included from the root after every part. Targets of parts that
# are not there are skipped.
include(GNUInstallDirs)

set(VELKOR_INSTALL_PROGRAMS
    KivNxxxServiceWork
    KivServer
    kivserver-monitor
    KivDeviceManager
    quakeloom
    quakeloom-example
    nxxx-search
    nxxx-line-sim
    knetmod-sim
    kdcp-converter-sim
    snmp-agent-sim
    knet-peer
    opc-client
    nxxx-server
    nxxx-devices)
set(VELKOR_INSTALL_LIBRARIES Kadc KnetE611 KnetE622 velkor_mapping_guard)

# The installed programs and libraries are stripped: debug information is most
# of their size, and the build tree keeps it (`cmake --install` runs this before
# the rules below, as `--strip` would).
install(CODE "set(CMAKE_INSTALL_DO_STRIP 1)")

# Installed programs find the installed libraries relative to themselves, so the
# prefix can be moved (a staging folder, ~/.local, /opt/velkor).
file(RELATIVE_PATH _velkor_bin_to_lib
     ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(_velkor_present "")
set(VELKOR_INSTALLED_PROGRAMS "")  # those of this build, for the install test
foreach(t IN LISTS VELKOR_INSTALL_PROGRAMS)
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/${_velkor_bin_to_lib}")
    install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND _velkor_present ${t})
    list(APPEND VELKOR_INSTALLED_PROGRAMS ${t})
  endif()
endforeach()
foreach(t IN LISTS VELKOR_INSTALL_LIBRARIES)
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${t} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    list(APPEND _velkor_present ${t})
  endif()
endforeach()

# The FTDI libraries are opened under three file names from `ftdi` beside the
# program; the names are links to the one library, as in the build tree.
if(TARGET velkor_ftdi_hw)
  set(_velkor_ftdi_dir ${CMAKE_INSTALL_LIBDIR}/velkor/ftdi)
  install(TARGETS velkor_ftdi_hw LIBRARY DESTINATION ${_velkor_ftdi_dir})
  file(RELATIVE_PATH _velkor_bin_to_ftdi
       ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${_velkor_ftdi_dir})
  install(CODE "
    set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    foreach(_name libftd2xx.so libFTChipID.so libMPSSE.so)
      file(CREATE_LINK $<TARGET_FILE_NAME:velkor_ftdi_hw> \"\${_root}/${_velkor_ftdi_dir}/\${_name}\"
           SYMBOLIC)
    endforeach()
    file(CREATE_LINK ${_velkor_bin_to_ftdi} \"\${_root}/${CMAKE_INSTALL_BINDIR}/ftdi\" SYMBOLIC)
    message(STATUS \"Installing: \${_root}/${CMAKE_INSTALL_BINDIR}/ftdi -> ${_velkor_bin_to_ftdi}\")")
  list(APPEND _velkor_present velkor_ftdi_hw)
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/sim/examples/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/velkor/examples FILES_MATCHING PATTERN "*.xml")
install(FILES ${PROJECT_SOURCE_DIR}/examples/kadc.ini
        DESTINATION ${CMAKE_INSTALL_DATADIR}/velkor/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velkor)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velkor/docs FILES_MATCHING PATTERN "*.md")

# `programs`: everything the install takes, and nothing else (no tests, no
# benchmarks), for `make programs`.
add_custom_target(programs)
if(_velkor_present)
  add_dependencies(programs ${_velkor_present})
endif()
