# Makes the pictures into OUT and compares each with docs/images/.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${SOURCE}/tools/docs-images ${BUILD} ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tools/docs-images failed")
endif()
foreach(name demo.png recoloured.png demo.gfo3_00_000.png demo.gfo3_00.webp demo.gfo3_01.webp)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${name} ${SOURCE}/docs/images/${name}
    RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "docs/images/${name} is not what the build makes: run tools/docs-images")
  endif()
endforeach()
