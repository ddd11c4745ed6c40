# quorvane_embed(<out_var> <input> <namespace> <symbol>): a generated source holding the bytes of
# <input> as <namespace>::<symbol>_data / _size. Call in the folder of the target that compiles it.
function(quorvane_embed out_var input namespace symbol)
    set(_output ${QUORVANE_GENERATED_DIR}/embedded/${symbol}.cpp)
    add_custom_command(
        OUTPUT ${_output}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${_output} -DNAMESPACE=${namespace}
                -DSYMBOL=${symbol} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
        DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
        COMMENT "Embedding ${input}")
    set(${out_var} ${_output} PARENT_SCOPE)
endfunction()
