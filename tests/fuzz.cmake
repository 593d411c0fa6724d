# The fuzz targets (parsing; body structures): each built with clang's libFuzzer when the test runs, then run briefly.
find_program(LUNARO_CLANGXX NAMES clang++ clang++-14)
if(LUNARO_CLANGXX)
  set(LUNARO_FUZZ_SECONDS 30 CACHE STRING "How long the fuzz tests run")
  add_test(NAME fuzz_parse
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run-fuzz.sh ${LUNARO_CLANGXX} ${CMAKE_SOURCE_DIR}
            ${CMAKE_BINARY_DIR}/fuzz/parse ${LUNARO_FUZZ_SECONDS})
  set_tests_properties(fuzz_parse PROPERTIES LABELS fuzz TIMEOUT 900 COST 60)
  add_test(NAME fuzz_bodystructure
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run-bodystructure-fuzz.sh ${LUNARO_CLANGXX} ${CMAKE_SOURCE_DIR}
            ${CMAKE_BINARY_DIR}/fuzz/bodystructure ${LUNARO_FUZZ_SECONDS})
  set_tests_properties(fuzz_bodystructure PROPERTIES LABELS fuzz TIMEOUT 900 COST 60)
endif()
