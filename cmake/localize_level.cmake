# cmake -DLEVEL=<avx2|avx512> -DOUT=<object> -DLD=<ld> -DNM=<nm> -DOBJCOPY=<objcopy>
#       -DOBJECTS=<a.o|b.o|...> -P localize_level.cmake
#
# Joins the objects of one wide kernel level into one relocatable object and
# makes local every symbol it defines outside the level's namespace
# (orvane::...::lvl_<LEVEL>, orvane/core/isa.h): the standard-library
# templates and inline functions the kernels instantiate were compiled with
# the level's instructions, and the final link would otherwise merge them
# with the baseline's copies and might keep the wide one. The partial link
# dissolves their COMDAT groups (--force-group-allocation), so each level
# keeps private copies. A symbol of another object that the kernels were
# meant to share but define is then missing at the final link: an error, not
# a wrong program.
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
execute_process(COMMAND ${LD} -r --force-group-allocation -o ${OUT}.joined ${OBJECTS} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "partial link of the ${LEVEL} kernels failed")
endif()
# A vector passes between functions in registers as wide as the level's (a
# 256-bit vector in one register at avx2, in two or in memory at the
# baseline), so a kernel must not call a function of another level that
# takes or returns one: GCC's mangled names spell vector types "Dv<n>_".
execute_process(COMMAND ${NM} --undefined-only ${OUT}.joined OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm of the ${LEVEL} kernels failed")
endif()
string(REPLACE "\n" ";" undefined_lines "${undefined}")
foreach(line ${undefined_lines})
  if(line MATCHES "Dv[0-9]+_" AND NOT line MATCHES "lvl_${LEVEL}")
    message(FATAL_ERROR "the ${LEVEL} kernels call a function of another level with a vector argument: ${line}")
  endif()
endforeach()
execute_process(COMMAND ${NM} --defined-only ${OUT}.joined OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm of the ${LEVEL} kernels failed")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(local_names "")
foreach(line ${lines})
  # "<address> <type> <name>"; global types are upper case. (A GNU-unique
  # symbol, "u", objcopy cannot make local: the levels are compiled with
  # -fno-gnu-unique, and one left is an error.)
  if(line MATCHES "^[0-9a-fA-F]* u (.*)$")
    message(FATAL_ERROR "the ${LEVEL} kernels define a GNU-unique symbol, which cannot be made local: ${CMAKE_MATCH_1}")
  endif()
  if(line MATCHES "^[0-9a-fA-F]* ([A-Z]) (.*)$")
    set(name "${CMAKE_MATCH_2}")
    if(NOT name MATCHES "lvl_${LEVEL}")
      string(APPEND local_names "${name}\n")
    endif()
  endif()
endforeach()
if(local_names STREQUAL "")
  file(RENAME ${OUT}.joined ${OUT})
  return()
endif()
file(WRITE ${OUT}.local "${local_names}")
execute_process(COMMAND ${OBJCOPY} --localize-symbols=${OUT}.local ${OUT}.joined ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy of the ${LEVEL} kernels failed")
endif()
file(REMOVE ${OUT}.joined ${OUT}.local)
