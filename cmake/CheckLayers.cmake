# Run by the build (cmake -P): every #include of a project header must name a file of the same
# layer or of a layer below, and a Qt header named by its module folder must be of a module the
# layer links. A header that belongs to no layer is refused too, so each file is placed.
#   MANIFEST     lines "layer <name> <layers below,...> <Qt modules,...>" and "file <layer>=<path>"
#   SOURCE_ROOT  the folder the project's includes are relative to
#   STAMP        written when every file passes

cmake_minimum_required(VERSION 3.25)

file(STRINGS "${MANIFEST}" lines)
set(layers "")
foreach(line IN LISTS lines)
  if(line MATCHES "^layer ([^ ]+) ([^ ]*) ([^ ]*)$")
    list(APPEND layers "${CMAKE_MATCH_1}")
    string(REPLACE "," ";" reach_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    string(REPLACE "," ";" modules_${CMAKE_MATCH_1} "${CMAKE_MATCH_3}")
  elseif(line MATCHES "^file ([^=]+)=(.+)$")
    set(path "${CMAKE_MATCH_2}")
    file(RELATIVE_PATH relative "${SOURCE_ROOT}" "${path}")
    set(layer_of_${relative} "${CMAKE_MATCH_1}")
    list(APPEND files "${relative}")
  endif()
endforeach()

set(faults "")
foreach(file IN LISTS files)
  set(layer "${layer_of_${file}}")
  set(allowed ${layer} ${reach_${layer}})
  file(STRINGS "${SOURCE_ROOT}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(include IN LISTS includes)
    if(include MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(target "${CMAKE_MATCH_1}")
      if(target MATCHES "\\.moc$" OR target MATCHES "^moc_")
        continue()
      endif()
      if(NOT DEFINED layer_of_${target})
        list(APPEND faults "${file}: ${target} belongs to no layer")
      elseif(NOT "${layer_of_${target}}" IN_LIST allowed)
        list(APPEND faults
             "${file} (${layer}): ${target} is of the layer ${layer_of_${target}} above it")
      endif()
    elseif(include MATCHES "#[ \t]*include[ \t]*<Qt([A-Za-z]+)/")
      if(NOT CMAKE_MATCH_1 IN_LIST modules_${layer})
        list(APPEND faults "${file} (${layer}): Qt${CMAKE_MATCH_1} is not linked by this layer")
      endif()
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes across the layers:\n  ${text}")
endif()
file(WRITE "${STAMP}" "")
