# Makes OUT, the folder of gzipped manual pages: those GENERATOR writes from the command tree
# and the hand-written EXTRA ones. Pages of commands that are gone go with the folder.
# cmake -DGENERATOR=prog -DDATE=2025-01-31 -DEXTRA="a.1;b.1" -DGZIP=gzip -DOUT=dir
#   -P man_pages.cmake
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${GENERATOR} ${OUT} ${DATE} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed: ${status}")
endif()
foreach(page IN LISTS EXTRA)
  file(COPY ${page} DESTINATION ${OUT})
endforeach()
file(GLOB pages ${OUT}/*.1)
# -n: no name or time in the header, so the same page compresses to the same bytes.
execute_process(COMMAND ${GZIP} -9n ${pages} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${GZIP} failed: ${status}")
endif()
