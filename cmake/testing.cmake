# velmora_add_test(<target> LABELS <label>... [TIMEOUT s] [ENVIRONMENT k=v...] [ARGS ...])
# Labels in use: unit, integration, ui, keychain, interop, e2e, fuzz, root.
# Targets labelled unit join velmora_unit_tests (the sanitizer build builds those), and targets
# labelled fuzz join velmora_fuzz_tests (the clang/libFuzzer build).
add_custom_target(velmora_unit_tests)
add_custom_target(velmora_fuzz_tests)
function(velmora_add_test target)
  # NETNS: the test starts the real tunnel helper and core, so it runs in a network and mount
  # namespace of its own and whatever they change on the system stays there.
  cmake_parse_arguments(T "NETNS" "TIMEOUT;NAME" "LABELS;ENVIRONMENT;ARGS" ${ARGN})
  if(NOT T_NAME)
    set(T_NAME ${target})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_NETNS)
    add_test(NAME ${T_NAME}
      COMMAND ${PROJECT_SOURCE_DIR}/tests/support/netns/in_netns $<TARGET_FILE:${target}> ${T_ARGS})
  else()
    add_test(NAME ${T_NAME} COMMAND ${target} ${T_ARGS})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMORA_BUILD_DIR=${CMAKE_BINARY_DIR};${T_ENVIRONMENT}")
  if("unit" IN_LIST T_LABELS)
    add_dependencies(velmora_unit_tests ${target})
  endif()
  if("fuzz" IN_LIST T_LABELS)
    add_dependencies(velmora_fuzz_tests ${target})
  endif()
endfunction()
