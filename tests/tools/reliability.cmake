# The programs under load and under link faults, in the QEMU guest (two CPUs;
# the user-mode guest manages about a tenth of the frame rate), and their
# command lines with bad values, on the host.
option(RUVO_SOAK "Kernel load and fault tests with their full counts (long)" OFF)

ruvo_add_unit_tests(ruvo_bad_command_line_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/bad_command_line_test.cpp)
target_compile_definitions(ruvo_bad_command_line_tests PRIVATE
  RUVO_CANSEND="$<TARGET_FILE:ruvo-cansend>" RUVO_CANDUMP="$<TARGET_FILE:ruvo-candump>")
add_dependencies(ruvo_bad_command_line_tests ruvo-cansend ruvo-candump)

if(RUVO_SOAK)
  set(load_timeout 900)
  set(load_env RUVO_SOAK=1)
else()
  set(load_timeout 420)
  set(load_env RUVO_SOAK=0)
endif()
# A sanitizer build closes several times slower, and on a loaded host that
# time grows with the load, which no bare process shows (seen: a median of
# 300 ms beyond the bare one while a build loaded every core). It keeps loose
# bounds; the release build's tight one is the check on the wait step. (The
# signal check also turns the leak check at exit off, which alone takes
# hundreds of milliseconds under load in the emulated guest.)
if(RUVO_SANITIZE)
  list(APPEND load_env RUVO_SIGNAL_EXIT_MS=500 RUVO_SIGNAL_OUTLIER_MS=1500)
endif()
ruvo_add_kernel_test(NAME programs.load BACKEND qemu SMP 2 TIMEOUT ${load_timeout} LABELS reliability
  ENVIRONMENT ${load_env}
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/programs_load_kernel.sh $<TARGET_FILE:ruvo-cansend> $<TARGET_FILE:ruvo-candump>)
ruvo_add_kernel_test(NAME programs.faults BACKEND qemu SMP 2 TIMEOUT 300 LABELS reliability
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/programs_faults_kernel.sh $<TARGET_FILE:ruvo-cansend> $<TARGET_FILE:ruvo-candump>)
