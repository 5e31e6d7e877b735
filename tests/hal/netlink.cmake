ruvo_add_unit_tests(ruvo_netlink_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/netlink_message_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netlink_fuzz_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netlink_host_test.cpp)

# Run inside the kernel guest by netlink_kernel_check.sh.
add_executable(ruvo_netlink_kernel_check ${CMAKE_CURRENT_LIST_DIR}/netlink_kernel_check.cpp)
target_link_libraries(ruvo_netlink_kernel_check PRIVATE ruvo_hal Threads::Threads)
ruvo_add_kernel_test(NAME kernel.netlink TIMEOUT 120
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/netlink_kernel_check.sh $<TARGET_FILE:ruvo_netlink_kernel_check>)
