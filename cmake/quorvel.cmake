# Shared build settings: warnings, sanitizers and the test registration helper.

if(QUORVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUORVEL_FUZZ needs clang: libFuzzer comes with it")
  endif()
  if(NOT QUORVEL_SANITIZE)
    set(QUORVEL_SANITIZE address,undefined)
  endif()
  # Coverage feedback for the fuzzers from every library they reach.
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

if(QUORVEL_SANITIZE)
  add_compile_options(-fsanitize=${QUORVEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUORVEL_SANITIZE})
  if(QUORVEL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's and Link's headers use atomic_thread_fence, which GCC warns about
    # under ThreadSanitizer.
    add_compile_options(-Wno-tsan)
  endif()
endif()

function(quorvel_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QUORVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# quorvel_library(name DIR dir LIBS ...): a static library from dir/src/*.cpp with
# its public headers in dir/include.
function(quorvel_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  quorvel_target_defaults(${name})
endfunction()

# quorvel_tests(name SOURCES ... LIBS ... [LABELS ...] [SERIAL]): one GoogleTest
# executable, each test registered with CTest. SERIAL tests run while no other
# test does (they load the whole machine).
include(GoogleTest)
function(quorvel_tests name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT;LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "quorvel_tests(${name}): no test sources in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quorvel_test_support GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  quorvel_target_defaults(${name})
  set(extra)
  if(ARG_LOCK)
    # Tests holding the same lock never run at the same time (e.g. they share
    # one system resource such as the JACK server registry).
    set(extra RESOURCE_LOCK ${ARG_LOCK})
  endif()
  if(ARG_SERIAL)
    list(APPEND extra RUN_SERIAL TRUE)
  endif()
  # One label only: the property list given here is flattened, so a list of
  # labels would spill into the following properties.
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "quorvel_tests(${name}): give at most one label")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" ${extra})
endfunction()
