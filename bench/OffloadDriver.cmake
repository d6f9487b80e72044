# The headless job driver. Included by bench/ and by the engine tests, which run it as a child
# process; whichever comes first defines it. It always lands in <build>/bench/.
if(NOT TARGET tallyport-offload)
  add_executable(tallyport-offload ${CMAKE_CURRENT_LIST_DIR}/OffloadDriver.cpp)
  target_link_libraries(tallyport-offload PRIVATE tp_engine)
  set_target_properties(tallyport-offload PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
