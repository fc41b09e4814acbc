# ctest driver of the golden comparison: runs kestrel_digest over the bundled
# pairs and the kept fuzz inputs, then compares its output case by case with
# the committed answers.
#   cmake -DDIGEST=<kestrel_digest> -DSRC=<source dir> -DOUT=<file> -P check_golden.cmake
execute_process(
  COMMAND ${DIGEST} ${SRC}/data ${SRC}/fuzz/corpus ${SRC}/fuzz/regressions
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
