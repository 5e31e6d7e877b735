# The SocketCAN channel: pure decoding on bytes here; the channel itself in the
# fault-injection binary and in the kernel guest.
ruvo_add_unit_tests(ruvo_channel_decode_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_frame_test.cpp ${CMAKE_CURRENT_LIST_DIR}/rx_decode_test.cpp)
target_include_directories(ruvo_channel_decode_tests PRIVATE ${PROJECT_SOURCE_DIR})
