# The include order of src/ folders.
add_test(NAME layout_check COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/layout/check_layout_test.py)
set_tests_properties(layout_check PROPERTIES LABELS "layout" TIMEOUT 60)
