# The SocketCAN channel: pure decoding on bytes here; the channel itself in the
# fault-injection binary and in the kernel guest.
ruvo_add_unit_tests(ruvo_channel_decode_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_frame_test.cpp ${CMAKE_CURRENT_LIST_DIR}/rx_decode_test.cpp)
target_include_directories(ruvo_channel_decode_tests PRIVATE ${PROJECT_SOURCE_DIR})

# The channel on the host with the system calls it makes wrapped at link time:
# full queues, interrupted calls, short writes, failing receive and wait calls,
# and a CAN controller answered in route netlink's bytes.
ruvo_add_unit_tests(ruvo_channel_fault_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/channel_fault_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_can_socket.cpp
          ${CMAKE_CURRENT_LIST_DIR}/controller_open_test.cpp)
target_include_directories(ruvo_channel_fault_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(ruvo_channel_fault_tests PRIVATE
  -Wl,--wrap=socket,--wrap=setsockopt,--wrap=bind,--wrap=if_nametoindex,--wrap=eventfd
  -Wl,--wrap=write,--wrap=recvmmsg,--wrap=poll,--wrap=nanosleep
  -Wl,--wrap=sendto,--wrap=recvmsg)

# Against a real kernel, in the test guest: one boot for all cases.
add_executable(ruvo_channel_kernel_tests ${CMAKE_CURRENT_LIST_DIR}/channel_kernel_test.cpp)
target_include_directories(ruvo_channel_kernel_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(ruvo_channel_kernel_tests PRIVATE ruvo_hal GTest::gtest GTest::gtest_main)
# The user-mode guest cannot run sanitizer builds; QEMU can. Otherwise UML
# where it boots, for speed.
if(RUVO_SANITIZE)
  set(channel_guest qemu)
else()
  set(channel_guest auto)
endif()
ruvo_add_kernel_test(NAME kernel.channel BACKEND ${channel_guest} TIMEOUT 300
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/channel_kernel_test.sh $<TARGET_FILE:ruvo_channel_kernel_tests>)
