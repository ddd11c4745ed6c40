# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=ns -DSYMBOL=name -P EmbedFile.cmake
# Writes the bytes of INPUT as `ns::name_data` and `ns::name_size` (an array, not a string
# literal, whose length some compilers limit).
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _length)
math(EXPR _size "${_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n\n"
     "namespace ${NAMESPACE} {\nextern const unsigned char ${SYMBOL}_data[] = {\n${_bytes}\n};\n"
     "extern const std::size_t ${SYMBOL}_size = ${_size};\n} // namespace ${NAMESPACE}\n")
