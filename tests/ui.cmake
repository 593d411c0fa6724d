# The page's unit tests (vitest), the end-to-end tests in Debian's chromium against
# `lunaro --no-window`, and the window smoke test under a virtual X server.
# They are the long ones of a pass: COST starts them first, so that no long one runs alone at its end.
# Each browser test (Chromium or WebKit) takes a slot of the `browser` resource: scripts/test.sh
# hands ctest as many as the machine holds beside the other tests (ctest -R alone ignores it).
if(TARGET lunaro AND TARGET lunaro_ui_assets)
  set(ui_dir ${CMAKE_SOURCE_DIR}/ui)
  set(dbus_session ${CMAKE_CURRENT_SOURCE_DIR}/servers/dbus-session.sh)

  add_test(NAME ui_units
    COMMAND ${LUNARO_NODE} ${ui_dir}/node_modules/vitest/vitest.mjs run
    WORKING_DIRECTORY ${ui_dir})
  set_tests_properties(ui_units PROPERTIES LABELS "ui;nosanitize" TIMEOUT 300 COST 30 ENVIRONMENT "NO_COLOR=1")

  add_test(NAME ui_e2e
    COMMAND ${dbus_session} ${LUNARO_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/ui/e2e.test.mjs)
  set_tests_properties(ui_e2e PROPERTIES LABELS ui TIMEOUT 600 COST 30 RESOURCE_GROUPS "browser:1"
    ENVIRONMENT "LUNARO_SOURCE_DIR=${CMAKE_SOURCE_DIR};LUNARO_EXE=$<TARGET_FILE:lunaro>;LUNARO_UI_DIST=${LUNARO_UI_DIST}")

  add_test(NAME ui_page
    COMMAND ${dbus_session} ${LUNARO_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/ui/page.test.mjs)
  set_tests_properties(ui_page PROPERTIES LABELS ui TIMEOUT 600 COST 30 RESOURCE_GROUPS "browser:1"
    ENVIRONMENT "LUNARO_SOURCE_DIR=${CMAKE_SOURCE_DIR};LUNARO_BINARY_DIR=${CMAKE_BINARY_DIR};LUNARO_EXE=$<TARGET_FILE:lunaro>")

  # Each further view of the page has a file of its own: tests/ui/page-NAME.test.mjs is ui_page_NAME.
  file(GLOB ui_view_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ui/page-*.test.mjs)
  foreach(view_test IN LISTS ui_view_tests)
    get_filename_component(view_name ${view_test} NAME)
    string(REGEX REPLACE "^page-(.*)\\.test\\.mjs$" "\\1" view_name ${view_name})
    string(REPLACE "-" "_" view_name ${view_name})
    add_test(NAME ui_page_${view_name}
      COMMAND ${dbus_session} ${LUNARO_NODE} --test --test-reporter=spec ${view_test})
    set_tests_properties(ui_page_${view_name} PROPERTIES LABELS ui TIMEOUT 600 COST 30 RESOURCE_GROUPS "browser:1"
      ENVIRONMENT "LUNARO_SOURCE_DIR=${CMAKE_SOURCE_DIR};LUNARO_BINARY_DIR=${CMAKE_BINARY_DIR};LUNARO_EXE=$<TARGET_FILE:lunaro>")
  endforeach()

  # A send cut by the end of the program, on a network of its own (tests/servers/public-network.sh;
  # skipped where no network namespace can be made), so that the program started again takes the
  # port the page left open goes back to.
  add_test(NAME ui_send_restart
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/servers/public-network.sh
            ${dbus_session} ${LUNARO_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/ui/send-restart.test.mjs)
  set_tests_properties(ui_send_restart PROPERTIES LABELS ui TIMEOUT 600 COST 30 RESOURCE_GROUPS "browser:1" SKIP_RETURN_CODE 77
    ENVIRONMENT "LUNARO_SOURCE_DIR=${CMAKE_SOURCE_DIR};LUNARO_BINARY_DIR=${CMAKE_BINARY_DIR};LUNARO_EXE=$<TARGET_FILE:lunaro>")

  add_test(NAME ui_window_smoke
    COMMAND ${dbus_session} ${CMAKE_CURRENT_SOURCE_DIR}/ui/window-smoke.sh $<TARGET_FILE:lunaro>
            ${CMAKE_BINARY_DIR}/window-smoke.png)
  set_tests_properties(ui_window_smoke PROPERTIES LABELS ui TIMEOUT 300 COST 30 RESOURCE_GROUPS "browser:1")

  add_test(NAME ui_window_keys
    COMMAND ${dbus_session} ${CMAKE_CURRENT_SOURCE_DIR}/ui/window-keys.sh $<TARGET_FILE:lunaro>
            ${CMAKE_BINARY_DIR}/window-keys.png)
  set_tests_properties(ui_window_keys PROPERTIES LABELS ui TIMEOUT 300 COST 30 RESOURCE_GROUPS "browser:1")

  add_test(NAME ui_window_compose
    COMMAND ${dbus_session} ${CMAKE_CURRENT_SOURCE_DIR}/ui/window-compose.sh $<TARGET_FILE:lunaro>
            ${CMAKE_BINARY_DIR}/window-compose)
  set_tests_properties(ui_window_compose PROPERTIES LABELS ui TIMEOUT 300 COST 30 RESOURCE_GROUPS "browser:1")

  add_test(NAME ui_window_links
    COMMAND ${dbus_session} ${CMAKE_CURRENT_SOURCE_DIR}/ui/window-links.sh $<TARGET_FILE:lunaro>
            ${CMAKE_BINARY_DIR}/window-links)
  set_tests_properties(ui_window_links PROPERTIES LABELS ui TIMEOUT 300 COST 30 RESOURCE_GROUPS "browser:1")
endif()
