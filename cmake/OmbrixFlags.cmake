# Warnings and sanitizers for every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wshadow=local)
else()
  add_compile_options(-Wshadow-uncaptured-local)
endif()
if(OMBRIX_WERROR)
  add_compile_options(-Werror)
endif()

if(OMBRIX_SANITIZE)
  add_compile_options(-fsanitize=${OMBRIX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${OMBRIX_SANITIZE})
endif()

if(OMBRIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OMBRIX_FUZZ needs clang (use the asan or fuzz preset)")
  endif()
  # Coverage instrumentation for libFuzzer in every library; harmless for the tests.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
