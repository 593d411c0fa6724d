# The image route's fetch beside a hosts file of its own, where a made-up name resolves to this
# machine (tests/servers/private-hosts.sh): the name is refused at the connection.
if(TARGET test_host_remote_images)
  add_test(NAME test_host_remote_images_private_name
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/servers/private-hosts.sh "127.0.0.1 pixel.example.test" --
            $<TARGET_FILE:test_host_remote_images> --gtest_filter=RemoteImages.ANameResolvingToThisMachineIsRefusedAtTheConnection)
  set_tests_properties(test_host_remote_images_private_name PROPERTIES LABELS host TIMEOUT 300
    ENVIRONMENT "LUNARO_TEST_LOCAL_NAME=pixel.example.test")
endif()

# The hostile mails of tests/ui/hostile-images.mjs in chromium against `lunaro --no-window`, on a
# network of their own where this machine holds public addresses (tests/servers/public-network.sh;
# skipped where no network namespace can be made), beside the same hosts file with a name for
# those addresses too.
set(LUNARO_IMAGE_TEST_HOSTS "127.0.0.1 pixel.example.test" "6.6.6.6 desktop.example.test" "2001:4860::6 desktop.example.test")
if(TARGET lunaro AND TARGET lunaro_ui_assets)
  add_test(NAME ui_remote_images
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/servers/public-network.sh
            ${CMAKE_CURRENT_SOURCE_DIR}/servers/private-hosts.sh ${LUNARO_IMAGE_TEST_HOSTS} --
            ${CMAKE_CURRENT_SOURCE_DIR}/servers/dbus-session.sh ${LUNARO_NODE} --test --test-reporter=spec
            ${CMAKE_CURRENT_SOURCE_DIR}/ui/remote-images.test.mjs)
  set_tests_properties(ui_remote_images PROPERTIES LABELS ui TIMEOUT 600 COST 30 RESOURCE_GROUPS "browser:1" SKIP_RETURN_CODE 77
    ENVIRONMENT "LUNARO_SOURCE_DIR=${CMAKE_SOURCE_DIR};LUNARO_BINARY_DIR=${CMAKE_BINARY_DIR};LUNARO_EXE=$<TARGET_FILE:lunaro>")
endif()

# The same mails in the WebKitGTK window under a virtual X server, on the same network.
if(TARGET lunaro AND TARGET lunaro_ui_assets)
  add_test(NAME ui_window_images
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/servers/public-network.sh
            ${CMAKE_CURRENT_SOURCE_DIR}/servers/private-hosts.sh ${LUNARO_IMAGE_TEST_HOSTS} --
            ${CMAKE_CURRENT_SOURCE_DIR}/servers/dbus-session.sh ${CMAKE_CURRENT_SOURCE_DIR}/ui/window-images.sh
            $<TARGET_FILE:lunaro> ${LUNARO_NODE} ${CMAKE_BINARY_DIR}/window-images)
  set_tests_properties(ui_window_images PROPERTIES LABELS ui TIMEOUT 300 COST 30 RESOURCE_GROUPS "browser:1" SKIP_RETURN_CODE 77)
endif()
