# Shared options, the printing sink, and the two programs' command lines.
ruvo_add_unit_tests(ruvo_programs_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/channel_options_test.cpp ${CMAKE_CURRENT_LIST_DIR}/print_sink_test.cpp
  LIBS ruvo_options ruvo_print_sink)

# The built programs, run on the host: everything they must decide before a CAN
# interface is touched (the host has none).
ruvo_add_unit_tests(ruvo_program_cli_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_cli_test.cpp)
target_compile_definitions(ruvo_program_cli_tests PRIVATE
  RUVO_CANSEND="$<TARGET_FILE:ruvo-cansend>" RUVO_CANDUMP="$<TARGET_FILE:ruvo-candump>")
add_dependencies(ruvo_program_cli_tests ruvo-cansend ruvo-candump)

# Both programs end to end against the guest's kernel, with an independent peer.
ruvo_add_kernel_test(NAME programs.kernel TIMEOUT 400
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/programs_kernel.sh
          $<TARGET_FILE:ruvo-cansend> $<TARGET_FILE:ruvo-candump> ${CMAKE_CURRENT_LIST_DIR}/can_peer.py)

# Both programs on two emulated SJA1000 CAN controllers (QEMU only).
ruvo_add_kernel_test(NAME programs.controller_kernel KVASER 2 TIMEOUT 400
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/programs_controller_kernel.sh
          $<TARGET_FILE:ruvo-cansend> $<TARGET_FILE:ruvo-candump> ${CMAKE_CURRENT_LIST_DIR}/can_peer.py)
