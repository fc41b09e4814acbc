# Help files beside the MEX files, and the install folder.
#
# help/<plug-in>.m holds the help text of each plug-in. Octave and MATLAB
# read the help of a MEX file from the .m file of the same name in its
# folder, while the MEX file is what runs; so the build copies the help
# files into the folder of the MEX files, and the install puts both into
# one folder, <prefix>/${KESTREL_INSTALL_DIR}, for addpath.
#
# mfiles/ holds the MATLAB-style functions kestrel_homography,
# kestrel_fundamental and kestrel_essential, M-code that runs, with their shared helpers in
# mfiles/private/. They go beside the MEX files too (build and install), so
# that one addpath gives both.

set(KESTREL_INSTALL_DIR kestrel CACHE STRING "Folder under the install prefix for the MEX and help files")

set(KESTREL_HELP_FILES)
foreach(p ${KESTREL_PLUGINS})
  list(APPEND KESTREL_HELP_FILES ${PROJECT_SOURCE_DIR}/help/kestrel${p}.m)
endforeach()

set(help_copies)
foreach(f ${KESTREL_HELP_FILES})
  get_filename_component(name ${f} NAME)
  add_custom_command(OUTPUT ${KESTREL_MEX_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${KESTREL_MEX_DIR}/${name}
    DEPENDS ${f}
    COMMENT "kestrel: help file ${name} beside the MEX files")
  list(APPEND help_copies ${KESTREL_MEX_DIR}/${name})
endforeach()

set(KESTREL_M_FILES)
foreach(f kestrel_homography.m kestrel_fundamental.m kestrel_essential.m)
  list(APPEND KESTREL_M_FILES ${PROJECT_SOURCE_DIR}/mfiles/${f})
endforeach()
file(GLOB KESTREL_M_PRIVATE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/mfiles/private/*.m)
foreach(f ${KESTREL_M_FILES} ${KESTREL_M_PRIVATE_FILES})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/mfiles ${f})
  add_custom_command(OUTPUT ${KESTREL_MEX_DIR}/${rel}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${KESTREL_MEX_DIR}/${rel}
    DEPENDS ${f}
    COMMENT "kestrel: ${rel} beside the MEX files")
  list(APPEND help_copies ${KESTREL_MEX_DIR}/${rel})
endforeach()
add_custom_target(kestrel_help ALL DEPENDS ${help_copies})

foreach(p ${KESTREL_PLUGINS})
  foreach(host octave matlab)
    if(TARGET kestrel${p}_${host})
      install(TARGETS kestrel${p}_${host} LIBRARY DESTINATION ${KESTREL_INSTALL_DIR})
    endif()
  endforeach()
endforeach()
install(FILES ${KESTREL_HELP_FILES} ${KESTREL_M_FILES} DESTINATION ${KESTREL_INSTALL_DIR})
install(FILES ${KESTREL_M_PRIVATE_FILES} DESTINATION ${KESTREL_INSTALL_DIR}/private)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${KESTREL_INSTALL_DIR})
