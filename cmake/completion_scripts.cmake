# Writes what `PROGRAM completion SHELL` prints, for each shell, under the name that shell's
# completion loader looks for, in OUT.
# cmake -DPROGRAM=quillora -DOUT=dir -P completion_scripts.cmake
file(MAKE_DIRECTORY ${OUT})
foreach(shell_file IN ITEMS "bash=quillora" "zsh=_quillora" "fish=quillora.fish")
  string(REPLACE "=" ";" pair ${shell_file})
  list(GET pair 0 shell)
  list(GET pair 1 name)
  execute_process(COMMAND ${PROGRAM} completion ${shell} OUTPUT_FILE ${OUT}/${name}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} completion ${shell} failed: ${status}")
  endif()
endforeach()
