# Runs an ar MRI script: cmake -DAR=<ar> -DSCRIPT=<file> -P armerge.cmake
execute_process(COMMAND ${AR} -M INPUT_FILE ${SCRIPT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "merging archives failed: ${rc}")
endif()
