ruvo_add_unit_tests(ruvo_netlink_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/netlink_message_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netlink_fuzz_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netlink_host_test.cpp)
