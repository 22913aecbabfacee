# lum_library(target [DEPS targets...] [EXCLUDE files...])
# One static library per subsystem folder, from every .cpp in it (main.cpp and
# the files listed after EXCLUDE left out), linked with the given targets. The
# project's src/ is the include root, also when another tree (fuzz/) adds the
# subsystem folders.
get_filename_component(LUM_SRC_DIR "${CMAKE_CURRENT_LIST_DIR}/../src" ABSOLUTE)

function(lum_library target)
  cmake_parse_arguments(L "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _src EXCLUDE REGEX "/main\\.cpp$")
  foreach(_x ${L_EXCLUDE})
    list(REMOVE_ITEM _src ${CMAKE_CURRENT_SOURCE_DIR}/${_x})
  endforeach()
  add_library(${target} STATIC ${_src})
  target_include_directories(${target} PUBLIC ${LUM_SRC_DIR})
  target_link_libraries(${target} PUBLIC ${L_DEPS})
endfunction()
