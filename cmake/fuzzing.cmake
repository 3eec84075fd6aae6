# The fuzz build (VELTRANE_FUZZ): everything is compiled with libFuzzer's
# coverage hooks and AddressSanitizer/UndefinedBehaviorSanitizer, so a fault
# anywhere under a target's entry point is found, not only in the target.
if(NOT VELTRANE_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz targets need clang with libFuzzer: configure with -DCMAKE_CXX_COMPILER=clang++ "
                      "-DCMAKE_C_COMPILER=clang (scripts/fuzz.sh does)")
endif()
# Without the indirect-call type check: clang 14 cannot emit coroutines with
# it and the coverage hooks together ("cannot represent a difference across
# sections").
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
