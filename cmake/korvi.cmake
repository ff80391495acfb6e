# korvi_library(NAME <name> [SOURCES <files>] [GLOB] [EXCLUDE <regex>] [DEPS <targets>] [PRIVATE_DEPS <targets>])
# Makes the static library korvi_<name>. With GLOB the sources are the folder's *.cc files (minus
# those matching EXCLUDE). Includes start at src/.
function(korvi_library)
  cmake_parse_arguments(ARG "GLOB" "NAME;EXCLUDE" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(sources ${ARG_SOURCES})
  if(ARG_GLOB)
    file(GLOB globbed CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    if(ARG_EXCLUDE)
      list(FILTER globbed EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()
    list(APPEND sources ${globbed})
  endif()
  if(NOT sources)
    # An area whose code has not landed yet: keep the target so dependents still configure.
    add_library(korvi_${ARG_NAME} INTERFACE)
    target_include_directories(korvi_${ARG_NAME} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(korvi_${ARG_NAME} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(korvi_${ARG_NAME} STATIC ${sources})
  target_include_directories(korvi_${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(korvi_${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# The test programs whose threads share state. The target korvi_threaded_tests builds just them,
# for the ThreadSanitizer pass of scripts/test (-DKORVI_TSAN=ON): in a tree where only they are
# built, ctest finds tests in them alone.
set(KORVI_THREADED_TESTS
  test_file_sync_worker_worker_integration_test
  test_file_sync_worker_worker_loop_test
  test_file_sync_engine_run_account_integration_test
  test_platform_watcher_inotify_test
  test_tray_tray_menu_test
  test_shell_fake_shell_test
  test_shell_async_test
  test_shell_single_instance_integration_test)

# korvi_tests([DEPS <targets>] [SOURCES <extra sources>])
# Every *_test.cc in the folder becomes one test program, named after the folder and file. Labels come
# from the file name: *_e2e_test.cc -> e2e, *_integration_test.cc -> integration, else unit.
# Tests run with the source tree in KORVI_SOURCE_DIR and the shared test data in KORVI_TESTDATA_DIR.
function(korvi_tests)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(RELATIVE_PATH area ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" area "${area}")
  foreach(test_file IN LISTS tests)
    get_filename_component(stem ${test_file} NAME_WE)
    set(target test_${area}_${stem})
    if(stem MATCHES "_e2e_test$")
      set(label e2e)
    elseif(stem MATCHES "_integration_test$")
      set(label integration)
    else()
      set(label unit)
    endif()
    add_executable(${target} ${test_file} ${ARG_SOURCES})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target} PRIVATE
      KORVI_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      KORVI_TESTDATA_DIR="${KORVI_TESTDATA_DIR}"
      KORVI_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${label} TIMEOUT 300)
  endforeach()
endfunction()

# The outside conformance data lives beside the repository in shared/testdata.
if(NOT KORVI_TESTDATA_DIR)
  get_filename_component(KORVI_TESTDATA_DIR ${CMAKE_SOURCE_DIR}/../shared/testdata ABSOLUTE)
endif()
set(KORVI_TESTDATA_DIR ${KORVI_TESTDATA_DIR} CACHE PATH "Folder of the shared conformance data")

# korvi_benchmarks([DEPS <targets>])
# Every *_bench.cc in the folder becomes the Google Benchmark program bench_<folder>_<stem>.
# scripts/bench runs them all; with KORVI_BENCH_SHORT=1 in the environment they pick small sizes.
function(korvi_benchmarks)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cc)
  file(RELATIVE_PATH area ${CMAKE_SOURCE_DIR}/bench ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" area "${area}")
  foreach(bench_file IN LISTS benches)
    get_filename_component(stem ${bench_file} NAME_WE)
    set(target bench_${area}_${stem})
    add_executable(${target} ${bench_file} ${ARG_SOURCES})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  endforeach()
endfunction()

# korvi_fuzzers([DEPS <targets>])
# Every *_fuzz.cc in the folder becomes the libFuzzer program fuzz_<stem> (KORVI_FUZZ builds only).
function(korvi_fuzzers)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  foreach(fuzz_file IN LISTS fuzzers)
    get_filename_component(stem ${fuzz_file} NAME_WE)
    set(target fuzz_${stem})
    add_executable(${target} ${fuzz_file})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endforeach()
endfunction()
