# ctest driver of the golden comparison: runs kestrel_digest over the bundled
# pairs and the kept fuzz inputs, then compares its output case by case with
# the committed answers.
#   cmake -DDIGEST=<kestrel_digest> -DSRC=<source dir> -DOUT=<file> [-DTHREADS=<n>] -P check_golden.cmake
# With THREADS, the digest first makes sure that its calls run at n threads
# (the test sets KESTREL_THREADS=n in their environment).
set(expect "")
if(DEFINED THREADS)
  set(expect --expect-threads ${THREADS})
endif()
execute_process(
  COMMAND ${DIGEST} ${expect} ${SRC}/data ${SRC}/fuzz/corpus ${SRC}/fuzz/regressions
  OUTPUT_FILE ${OUT}
  RESULT_VARIABLE run_rc)
if(NOT run_rc EQUAL 0)
  message(FATAL_ERROR "kestrel_digest failed (${run_rc})")
endif()
execute_process(
  COMMAND ${DIGEST} --check ${SRC}/fuzz/golden.txt ${OUT}
  RESULT_VARIABLE check_rc)
if(NOT check_rc EQUAL 0)
  message(FATAL_ERROR "the answers differ from fuzz/golden.txt")
endif()
