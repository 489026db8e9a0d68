# The core's sources built once more into a library of their own, instrumented
# for coverage, so the program's own library stays as the main build makes it.
# Included from the top directory: the generated sources are made there.
set(FUZZ_SANITIZE address,undefined)
set(FUZZ_FLAGS -fsanitize=${FUZZ_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1)

# The same sources, include folders, definitions and libraries as lumevra_core.
get_target_property(fuzz_core_sources lumevra_core SOURCES)
get_target_property(fuzz_core_includes lumevra_core INCLUDE_DIRECTORIES)
get_target_property(fuzz_core_definitions lumevra_core COMPILE_DEFINITIONS)
get_target_property(fuzz_core_libraries lumevra_core LINK_LIBRARIES)
add_library(lumevra_fuzz_core STATIC ${fuzz_core_sources})
target_include_directories(lumevra_fuzz_core PUBLIC ${fuzz_core_includes})
target_compile_definitions(lumevra_fuzz_core PRIVATE ${fuzz_core_definitions})
target_link_libraries(lumevra_fuzz_core PUBLIC ${fuzz_core_libraries})
target_compile_options(lumevra_fuzz_core PRIVATE -fsanitize=fuzzer-no-link ${FUZZ_FLAGS})
