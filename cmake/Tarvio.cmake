# Helpers every package uses, so a package's CMakeLists.txt stays a few lines.

set(TARVIO_WARNINGS -Wall -Wextra -Werror)

# -DTARVIO_SANITIZE=address (AddressSanitizer with UndefinedBehaviorSanitizer)
# or =thread instantiates every target; scripts/test --sanitize=... uses it.
set(TARVIO_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
if(TARVIO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The instrumentation makes GCC 12 see uninitialised paths that are not there.
  list(APPEND TARVIO_WARNINGS -Wno-maybe-uninitialized)
elseif(TARVIO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # GCC warns that TSan cannot see std::atomic_thread_fence, which Asio uses
  # in code paths this build does not take for its synchronisation.
  list(APPEND TARVIO_WARNINGS -Wno-tsan)
elseif(NOT TARVIO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARVIO_SANITIZE must be address or thread, not ${TARVIO_SANITIZE}")
endif()

# tarvio_library(NAME <pkg> SOURCES ... [DEPS ...])
# Builds target tarvio_<pkg>; headers are included as "server/internal/<pkg>/x.h".
function(tarvio_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target tarvio_${ARG_NAME})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${TARVIO_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# tarvio_test(NAME <name> SOURCES ... [DEPS ...] [RESOURCE_LOCK <name>])
# A GoogleTest executable registered with CTest; its tests hold RESOURCE_LOCK
# while they run, so that no two tests holding it run at once.
function(tarvio_test)
  cmake_parse_arguments(ARG "" "NAME;RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${ARG_NAME} PRIVATE ${TARVIO_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE
    TARVIO_BUILD_DIR="${CMAKE_BINARY_DIR}"
    TARVIO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Each test is labelled with its folder, so `ctest -L` picks packages.
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(properties TIMEOUT 300 LABELS ${folder})
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# tarvio_program(NAME <name> SOURCES ... [DEPS ...])
function(tarvio_program)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${ARG_NAME} PRIVATE ${TARVIO_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
endfunction()
