# The image route's fetch beside a hosts file of its own, where a made-up name resolves to this
# machine (tests/servers/private-hosts.sh): the name is refused at the connection.
if(TARGET test_host_remote_images)
  add_test(NAME test_host_remote_images_private_name
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/servers/private-hosts.sh "127.0.0.1 pixel.example.test" --
            $<TARGET_FILE:test_host_remote_images> --gtest_filter=RemoteImages.ANameResolvingToThisMachineIsRefusedAtTheConnection)
  set_tests_properties(test_host_remote_images_private_name PROPERTIES LABELS host TIMEOUT 300
    ENVIRONMENT "LUNARO_TEST_LOCAL_NAME=pixel.example.test")
endif()
