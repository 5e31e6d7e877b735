# A channel opened and closed many times in one process, in the test guest:
# no descriptor, thread or memory may pile up. RUVO_SOAK counts ten times more.
add_executable(ruvo_channel_churn_check ${CMAKE_CURRENT_LIST_DIR}/channel_churn_check.cpp)
target_include_directories(ruvo_channel_churn_check PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(ruvo_channel_churn_check PRIVATE ruvo_hal)
option(RUVO_SOAK "Kernel load and fault tests with their full counts (long)" OFF)
if(RUVO_SOAK)
  set(churn_cycles 10000)
else()
  set(churn_cycles 1000)
endif()
ruvo_add_kernel_test(NAME kernel.channel_churn VCAN vcan0 TIMEOUT 180 LABELS reliability
  COMMAND ruvo_channel_churn_check vcan0 ${churn_cycles})
