cmake_minimum_required(VERSION 3.25)
# Each layer below src/ includes only itself and the layers written before it:
#   common <- runtime <- protocol, media, audio <- platform <- hostkit <- updates
# (apps/ sits above them all.) Run as `cmake -DSOURCE_DIR=… -P check_layers.cmake`;
# it fails naming every include that reaches up.
set(layers common runtime protocol media audio platform hostkit updates)

set(violations "")
set(allowed "")
foreach(layer ${layers})
  list(APPEND allowed ${layer})
  file(GLOB_RECURSE files "${SOURCE_DIR}/src/${layer}/*.h" "${SOURCE_DIR}/src/${layer}/*.cpp")
  foreach(f ${files})
    file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*" "\\1" target "${line}")
      if(target IN_LIST layers AND NOT target IN_LIST allowed)
        file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
        string(APPEND violations "  ${rel}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
# A new top-level folder would escape the rule.
file(GLOB tops LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*")
foreach(t ${tops})
  if(IS_DIRECTORY "${SOURCE_DIR}/src/${t}" AND NOT t IN_LIST layers)
    string(APPEND violations "  src/${t}: a folder that belongs to no layer\n")
  endif()
endforeach()
if(violations)
  message(FATAL_ERROR "Includes that reach up a layer:\n${violations}")
endif()
