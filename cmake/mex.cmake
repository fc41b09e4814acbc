# The MEX plug-ins: kestrelH, kestrelHiter, kestrelF, kestrelFiter, the
# optional final refinement kestrelRefine and the entry with options (and
# the fast mode) kestrelEstimate and its form for many sets kestrelBatch, the
# argument reader of the MATLAB-style functions kestrelMatlabStyle, built from the same sources, for Octave (.mex, against octave-dev's mex.h) and,
# where a MATLAB installation is found, for MATLAB (.mexa64 / .mexglx).

set(KESTREL_PLUGINS H Hiter F Fiter Refine Estimate Batch MatlabStyle)
set(KESTREL_MEX_DIR ${PROJECT_BINARY_DIR}/mex CACHE INTERNAL "Folder of the built MEX files")

function(kestrel_add_plugin target suffix plugin incdir)
  add_library(${target} MODULE gateway/mex_plugin.cpp)
  target_include_directories(${target} PRIVATE ${incdir})
  target_compile_definitions(${target} PRIVATE KESTREL_PLUGIN=${plugin} ${ARGN})
  target_compile_options(${target} PRIVATE ${KESTREL_WARN})
  target_link_libraries(${target} PRIVATE kestrel_gateway)
  # The plug-in keeps its own LAPACK: bound inside it and not exported, so the
  # host's BLAS neither replaces it nor is replaced by it.
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,--exclude-libs,ALL)
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME kestrel${plugin} SUFFIX ${suffix}
    LIBRARY_OUTPUT_DIRECTORY ${KESTREL_MEX_DIR}
    CXX_VISIBILITY_PRESET hidden)
endfunction()

if(KESTREL_OCTAVE)
  find_program(MKOCTFILE mkoctfile)
  if(MKOCTFILE)
    execute_process(COMMAND ${MKOCTFILE} -p OCTINCLUDEDIR OUTPUT_VARIABLE OCT_INC OUTPUT_STRIP_TRAILING_WHITESPACE)
    foreach(p ${KESTREL_PLUGINS})
      kestrel_add_plugin(kestrel${p}_octave ".mex" ${p} ${OCT_INC})
    endforeach()
    message(STATUS "kestrel: Octave MEX plug-ins from ${OCT_INC}")
  else()
    message(WARNING "kestrel: mkoctfile not found (install octave-dev); no Octave plug-ins")
  endif()
endif()

if(KESTREL_MATLAB)
  find_package(Matlab QUIET COMPONENTS MX_LIBRARY)
  if(Matlab_FOUND)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(mexext ".mexglx")
    else()
      set(mexext ".mexa64")
    endif()
    # Ctrl-C: utIsInterruptPending lives in libut, beside libmex.
    get_filename_component(matlab_libdir ${Matlab_MEX_LIBRARY} DIRECTORY)
    find_library(KESTREL_MATLAB_UT NAMES ut libut PATHS ${matlab_libdir} NO_DEFAULT_PATH)
    set(matlab_defs MATLAB_MEX_FILE)
    if(KESTREL_MATLAB_UT)
      list(APPEND matlab_defs KESTREL_MATLAB_UT)
    else()
      message(STATUS "kestrel: MATLAB's libut not found; the MATLAB plug-ins do not stop on Ctrl-C")
    endif()
    foreach(p ${KESTREL_PLUGINS})
      kestrel_add_plugin(kestrel${p}_matlab ${mexext} ${p} ${Matlab_INCLUDE_DIRS} ${matlab_defs})
      target_link_libraries(kestrel${p}_matlab PRIVATE ${Matlab_MEX_LIBRARY} ${Matlab_MX_LIBRARY})
      if(KESTREL_MATLAB_UT)
        target_link_libraries(kestrel${p}_matlab PRIVATE ${KESTREL_MATLAB_UT})
      endif()
    endforeach()
    message(STATUS "kestrel: MATLAB MEX plug-ins (${mexext}) from ${Matlab_ROOT_DIR}")
  else()
    message(STATUS "kestrel: no MATLAB installation found; MATLAB plug-ins not built")
  endif()
endif()
include(cmake/help.cmake)  # help files beside the MEX files; the install folder
