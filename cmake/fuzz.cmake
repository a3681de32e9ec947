# The fuzzing build: the core library gets coverage instrumentation for
# libFuzzer (all but what fuzz-coverage-ignorelist.txt names: the targets'
# own code and the standard library's) and the address and
# undefined-behaviour sanitizers, and any undefined behaviour stops the run
# so the fuzzer keeps the input. The targets themselves are in
# fuzz/CMakeLists.txt.
if(NOT LAUNCHER_SANITIZE)
  set(LAUNCHER_SANITIZE address,undefined)
endif()
add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined
  -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/fuzz-coverage-ignorelist.txt)
# The properties reader reads in chunks of 16 bytes here instead of 8192, so
# that inputs of a few hundred bytes cross chunk boundaries at every kind of
# byte (a CR before its LF, a continuing backslash) and the fuzzer can stay
# with short inputs, which it runs many times faster.
add_compile_definitions(LAUNCHER_PROPERTIES_READ_BUF_SIZE=16)
