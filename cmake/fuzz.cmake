# The fuzzing build: the core library gets coverage instrumentation for
# libFuzzer and the address and undefined-behaviour sanitizers, and any
# undefined behaviour stops the run so the fuzzer keeps the input. The
# targets themselves are in fuzz/CMakeLists.txt.
if(NOT LAUNCHER_SANITIZE)
  set(LAUNCHER_SANITIZE address,undefined)
endif()
add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined)
