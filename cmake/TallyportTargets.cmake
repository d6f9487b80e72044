# One static library per source folder: every .cpp in the folder belongs to it.
# With TP_UNITY_BUILD, the files of a library or program compile in batches of TP_UNITY_BATCH_SIZE,
# so its files must also agree on their file-level names: a helper of the same name in two files'
# anonymous namespaces is one overload set in a batch (a call may then take the other file's), a
# file-level name is shadowed by a local of the same name in another file, a `using namespace`
# outside a function reaches the files after it in its namespace (a file that needs one is left out
# of the batches with SKIP_UNITY_BUILD_INCLUSION), and a test whose fixture is in an anonymous
# namespace must be in it too (GCC warns of it otherwise in every file of a batch).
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

# The *Tests.cpp of a test folder become one test program, test_<area>, linked to the folder's
# library; CTest still lists every test on its own (gtest_discover_tests). The files whose text
# holds the line "// Runs under ThreadSanitizer" make a second program, test_<area>_concurrent,
# labelled "<area>-concurrent"; the ThreadSanitizer tree builds only that one. Files from one
# folder share a program, so their fixtures and file-level names must not clash (keep helpers in
# anonymous namespaces). tp_test_folder_targets(<area> <variable>) gives the folder's programs,
# for settings that belong to all of them.
function(tp_add_test_folder area)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Tests.cpp)
  set(plain "")
  set(marked "")
  foreach(file ${tests})
    file(STRINGS ${file} tsan_marker REGEX "^// Runs under ThreadSanitizer")
    if(tsan_marker)
      list(APPEND marked ${file})
    else()
      list(APPEND plain ${file})
    endif()
  endforeach()
  if(plain AND NOT TP_TSAN_ONLY)
    tp_add_test_program(test_${area} "${area}" "${plain}" "${ARG_LIBS}")
  endif()
  if(marked)
    # One label, not a list: gtest_discover_tests flattens list values into the property
    # arguments, which left these tests with no "concurrent" label. `-L concurrent` and
    # `-L <area>` both match it (labels are matched as regular expressions).
    tp_add_test_program(test_${area}_concurrent "${area}-concurrent" "${marked}" "${ARG_LIBS}")
  endif()
endfunction()

function(tp_add_test_program target labels sources libs)
  add_executable(${target} ${sources})
  tp_use_test_batches(${target})
  target_link_libraries(${target} PRIVATE ${libs} tp_testsupport)
  tp_use_test_headers(${target})
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${labels}" TIMEOUT 300
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# A test program's files compile TP_UNITY_TEST_BATCH_SIZE at a time (with TP_UNITY_BUILD): most of
# a test file's code is the same GoogleTest, JSON and fixture code as its neighbours', which a batch
# generates once: eight files to a batch rather than four took a tenth less processor time (the
# job tests' files 91 s in three batches, 82 s in two; the records tests' 116 s and 102 s).
function(tp_use_test_batches target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${TP_UNITY_TEST_BATCH_SIZE})
endfunction()

function(tp_test_folder_targets area variable)
  set(found "")
  foreach(target test_${area} test_${area}_concurrent)
    if(TARGET ${target})
      list(APPEND found ${target})
    endif()
  endforeach()
  set(${variable} ${found} PARENT_SCOPE)
endfunction()

# Heavy third-party headers compiled once per target rather than once per file.
set(tp_qt_headers <QApplication> <QWidget> <QObject> <QPointer> <QString> <QLabel> <QPushButton> <QLineEdit>
    <QVBoxLayout> <QHBoxLayout> <QPainter>)

# The test programs: GoogleTest, JSON and the standard headers every test uses; the windows'
# tests add Qt's. A program of one or two files gains nothing from it.
function(tp_use_test_headers target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(NOT TP_PRECOMPILED_HEADERS OR count LESS 3)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <filesystem> <functional> <map> <memory> <string> <vector>)
  if(ARGN STREQUAL "QT")
    target_precompile_headers(${target} PRIVATE ${tp_qt_headers})
  endif()
endfunction()

# The window libraries.
function(tp_use_qt_headers target)
  if(TP_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${tp_qt_headers})
  endif()
endfunction()
