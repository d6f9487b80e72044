# One static library per source folder: every .cpp in the folder belongs to it.
function(tp_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${empty} "")
    set(sources ${empty})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} ${ARG_LIBS} Threads::Threads)
endfunction()

# Every *Tests.cpp in a test folder becomes one test program linked to the folder's library.
# A test file whose text holds the line "// Runs under ThreadSanitizer" is also built in the
# ThreadSanitizer tree; the others are left out of it.
function(tp_add_test_folder area)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Tests.cpp)
  foreach(file ${tests})
    get_filename_component(stem ${file} NAME_WE)
    file(STRINGS ${file} tsan_marker REGEX "^// Runs under ThreadSanitizer")
    if(TP_TSAN_ONLY AND NOT tsan_marker)
      continue()
    endif()
    set(target test_${area}_${stem})
    add_executable(${target} ${file})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} tp_testsupport)
    set(labels ${area})
    if(tsan_marker)
      # One label, not a list: gtest_discover_tests flattens list values into the property
      # arguments, which left these tests with no "concurrent" label. `-L concurrent` and
      # `-L <area>` both match it (labels are matched as regular expressions).
      set(labels ${area}-concurrent)
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS "${labels}" TIMEOUT 300
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endforeach()
endfunction()
