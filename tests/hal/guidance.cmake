ruvo_add_unit_tests(ruvo_guidance_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/guidance_test.cpp)
