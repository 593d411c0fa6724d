# The sanitiser's corpus rendered in Debian's chromium (playwright-core from the page's packages).
if(TARGET lunaro_ui_assets AND LUNARO_NODE)
  add_executable(sanitize_corpus ${CMAKE_CURRENT_SOURCE_DIR}/reading/sanitize_corpus.cpp)
  target_link_libraries(sanitize_corpus PRIVATE lunaro_all)
  add_test(NAME reading_sanitize_chromium
    COMMAND ${LUNARO_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/reading/sanitize_chromium.test.mjs)
  set_tests_properties(reading_sanitize_chromium PROPERTIES LABELS "reading;ui" TIMEOUT 300 RESOURCE_GROUPS "browser:1"
    ENVIRONMENT "LUNARO_SOURCE_DIR=${CMAKE_SOURCE_DIR};LUNARO_SANITIZE_TOOL=$<TARGET_FILE:sanitize_corpus>")
endif()
