# Assembles the Octave package tree and packs it (cmake -P).
#
#   -DSOURCE_DIR=<repository>  -DPACKAGING_DIR=<packaging/>
#   -DMANIFEST=<file listing the C++ sources, one per line, relative to SOURCE_DIR>
#   -DDESCRIPTION=<configured DESCRIPTION>  -DSTAGE=<scratch folder>
#   -DNAME=kestrel-<version>  -DTARBALL=<output .tar.gz>
#
# The tree: DESCRIPTION, COPYING, INDEX, inst/ (the help files, the
# MATLAB-style functions of mfiles/ and their helpers in inst/private/),
# src/ (Makefile, the listed sources and the headers of their folders).

foreach(v SOURCE_DIR PACKAGING_DIR MANIFEST DESCRIPTION STAGE NAME TARBALL)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "make_package.cmake: -D${v}=... missing")
  endif()
endforeach()

set(root ${STAGE}/${NAME})
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${root}/inst ${root}/src)

file(COPY ${DESCRIPTION} DESTINATION ${root})
file(COPY ${PACKAGING_DIR}/INDEX DESTINATION ${root})
configure_file(${SOURCE_DIR}/LICENSE ${root}/COPYING COPYONLY)
configure_file(${PACKAGING_DIR}/Makefile.pkg ${root}/src/Makefile COPYONLY)
file(GLOB help_files ${SOURCE_DIR}/help/kestrel*.m)
file(COPY ${help_files} DESTINATION ${root}/inst)
file(GLOB m_files ${SOURCE_DIR}/mfiles/*.m)
file(COPY ${m_files} DESTINATION ${root}/inst)
file(GLOB m_private_files ${SOURCE_DIR}/mfiles/private/*.m)
file(COPY ${m_private_files} DESTINATION ${root}/inst/private)

file(STRINGS ${MANIFEST} sources)
set(dirs)
foreach(s ${sources})
  get_filename_component(d ${s} DIRECTORY)
  list(APPEND dirs ${d})
  configure_file(${SOURCE_DIR}/${s} ${root}/src/${s} COPYONLY)
endforeach()
list(REMOVE_DUPLICATES dirs)
foreach(d ${dirs})
  file(GLOB headers ${SOURCE_DIR}/${d}/*.h)
  file(COPY ${headers} DESTINATION ${root}/src/${d})
endforeach()

get_filename_component(out_dir ${TARBALL} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${TARBALL} ${NAME}
  WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_package.cmake: tar failed (${rc})")
endif()
message(STATUS "kestrel: Octave package ${TARBALL}")
