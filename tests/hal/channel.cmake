# The SocketCAN channel: pure decoding on bytes here; the channel itself in the
# fault-injection binary and in the kernel guest.
ruvo_add_unit_tests(ruvo_channel_decode_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_frame_test.cpp ${CMAKE_CURRENT_LIST_DIR}/rx_decode_test.cpp)
target_include_directories(ruvo_channel_decode_tests PRIVATE ${PROJECT_SOURCE_DIR})

# The channel on the host with the system calls it makes wrapped at link time:
# full queues, interrupted calls, short writes, failing receive and wait calls.
ruvo_add_unit_tests(ruvo_channel_fault_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/channel_fault_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_can_socket.cpp
  LABELS threads)
target_include_directories(ruvo_channel_fault_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(ruvo_channel_fault_tests PRIVATE
  -Wl,--wrap=socket,--wrap=setsockopt,--wrap=bind,--wrap=if_nametoindex,--wrap=eventfd
  -Wl,--wrap=write,--wrap=recvmmsg,--wrap=poll,--wrap=nanosleep)
